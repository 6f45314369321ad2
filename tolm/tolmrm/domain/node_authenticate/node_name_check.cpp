// The host-name check of the trusted host list and the access-control file (see
// node_name_check.h).
#include "domain/node_authenticate/node_name_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cu/cu.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "frame/host_names.h"

namespace {

// The server's own name and its interfaces often yield the same address, which is kept once.
// Values stay in network byte order, so they are compared raw, without conversion.
void addUnique(std::vector<uint32_t>& addrs, uint32_t a) {
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
}

// A null h_name must not reach the std::string constructor. Duplicates are harmless here, as
// check() stops at the first match.
void addName(std::vector<std::string>& names, const char* name) {
    if (name != nullptr && *name != '\0') names.emplace_back(name);
}

}  // namespace

// The loopback address and "localhost" go in first, so they are held even when the host name or
// the interface list cannot be read.
NodeNameCheck::NodeNameCheck() {
    addUnique(serverAddrs_, htonl(INADDR_LOOPBACK));
    addName(serverNames_, "localhost");

    char self[256] = "";
    // The buffer starts zeroed and its last byte is never offered to gethostname, so a truncated
    // name is still terminated.
    if (gethostname(self, sizeof self - 1) == 0 && self[0] != '\0') {
        addName(serverNames_, self);
        hostent* entry = nullptr;
        if (cu_gethostbyname_1(self, &entry) == CU_OK && entry != nullptr) {
            addName(serverNames_, entry->h_name);
            for (char** alias = entry->h_aliases; alias != nullptr && *alias != nullptr; ++alias)
                addName(serverNames_, *alias);
            for (char** a = entry->h_addr_list; a != nullptr && *a != nullptr; ++a) {
                uint32_t addr;
                std::memcpy(&addr, *a, sizeof addr);
                addUnique(serverAddrs_, addr);
            }
        }
    }

    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
            // An interface may carry no address at all, and the cast below is valid only for
            // AF_INET.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            addUnique(serverAddrs_,
                      reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        }
        freeifaddrs(interfaces);
    }
}

bool NodeNameCheck::isNodeEntryName(const char* name) {
    return tolmrm::isNodeHostName(name) && std::strlen(name) <= node_authenticate::kMaxNodeHostname;
}

// The tests that need no look-up run first, so a malformed, overlong or own name is refused
// without asking the resolver.
NodeNameCheck::Verdict NodeNameCheck::check(const char* name) const {
    if (!tolmrm::isNodeHostName(name)) return Verdict::NotANodeHostName;
    if (std::strlen(name) > node_authenticate::kMaxNodeHostname) return Verdict::TooLong;
    // Whole names are compared: with only "srv1.example" listed, "srv1" passes here and is left to
    // the address test below.
    for (const std::string& own : serverNames_)
        if (strcasecmp(own.c_str(), name) == 0) return Verdict::ServerName;
    hostent* entry = nullptr;
    if (cu_gethostbyname_1(name, &entry) != CU_OK) return Verdict::LookupFailed;
    if (entry == nullptr) return Verdict::Accepted;  // a name nothing resolves
    for (char** a = entry->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        uint32_t addr;
        std::memcpy(&addr, *a, sizeof addr);
        if (std::find(serverAddrs_.begin(), serverAddrs_.end(), addr) != serverAddrs_.end())
            return Verdict::ServerAddress;
    }
    return Verdict::Accepted;
}

// Returns string literals, so callers such as _nameRefusal may pass the pointer on and must not
// free it.
const char* NodeNameCheck::verdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::Accepted:
            return "accepted";
        case Verdict::NotANodeHostName:
            return "not a host name a node may have";
        case Verdict::TooLong:
            return "longer than 123 characters";
        case Verdict::ServerName:
            return "a name of this server";
        case Verdict::ServerAddress:
            return "resolves to an address of this server";
        case Verdict::LookupFailed:
            return "its look-up failed";
    }
    // Reached only by a value outside the enumerators.
    return "refused";
}
