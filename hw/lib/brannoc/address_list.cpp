// Resolving a control point's name into its address list (see address_list.h).
#include "address_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "cu/cu.h"

namespace brannoc {

namespace {

// The first IPv4 address of a name, dotted; false when it does not resolve.
bool lookUp(const std::string& item, std::string* dotted) {
    hostent* entry = nullptr;
    if (cu_gethostbyname_1(item.c_str(), &entry) != CU_OK || entry == nullptr) return false;
    // inet_ntop reads exactly four bytes for AF_INET, so the family, the length and the presence
    // of a first address are checked before it is called.
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        return false;
    }
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text) == nullptr) return false;
    *dotted = text;
    return true;
}

}  // namespace

bool resolveAddressList(const char* name, std::string* list) {
    list->clear();
    if (name == nullptr) return false;
    // The added comma ends the last item like the others, so find always succeeds: "a, b" becomes
    // "a, b,", giving "a" and then "b".
    const std::string text = std::string(name) + ",";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        while (pos < text.size() && text[pos] == ' ') ++pos;
        if (item.size() > kMaxAddressItem) continue;
        std::string address;
        in_addr parsed{};
        // The parser also takes short forms such as "10.1"; these are kept as written and not
        // expanded.
        if (inet_aton(item.c_str(), &parsed) != 0) {
            address = item;
        } else if (!lookUp(item, &address)) {
            // Skipping is safe for the loop because pos was already moved past this item.
            continue;
        }
        if (!list->empty()) *list += ',';
        *list += address;
    }
    return !list->empty();
}

}  // namespace brannoc
