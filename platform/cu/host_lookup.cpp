// Host look-ups (IPv4). A dotted-quad name stands for itself. Otherwise <root>/etc/hosts is
// read first when it exists (hosts(5): an address, the canonical name, aliases; '#' starts a
// comment; names compare without regard to case), so simulated nodes can have names on
// loopback addresses; then the system resolver (getaddrinfo / getnameinfo). The answer is a
// hostent kept per thread, so look-ups on different threads never share storage.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"

namespace {

using Addr = std::array<char, 4>;

struct HostAnswer {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Addr> addrs;
};

// The thread's hostent and the storage it points into.
struct HostStore {
    HostAnswer answer;
    std::vector<char*> aliasPtrs;
    std::vector<char*> addrPtrs;
    hostent entry{};

    hostent* publish(HostAnswer a) {
        answer = std::move(a);
        aliasPtrs.clear();
        for (std::string& s : answer.aliases) aliasPtrs.push_back(s.data());
        aliasPtrs.push_back(nullptr);
        addrPtrs.clear();
        for (Addr& ad : answer.addrs) addrPtrs.push_back(ad.data());
        addrPtrs.push_back(nullptr);
        entry.h_name = answer.name.data();
        entry.h_aliases = aliasPtrs.data();
        entry.h_addrtype = AF_INET;
        entry.h_length = 4;
        entry.h_addr_list = addrPtrs.data();
        return &entry;
    }
};
thread_local HostStore tHostStore;

struct HostsLine {
    Addr addr;
    std::vector<std::string> names;  // canonical name first
};

std::vector<HostsLine> readHostsFile() {
    std::vector<HostsLine> out;
    std::ifstream in(nimba::rooted("/etc/hosts"));
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string address;
        if (!(words >> address)) continue;
        HostsLine h;
        in_addr a{};
        if (inet_pton(AF_INET, address.c_str(), &a) != 1) continue;  // IPv6 lines are skipped
        memcpy(h.addr.data(), &a, 4);
        std::string name;
        while (words >> name) h.names.push_back(name);
        if (!h.names.empty()) out.push_back(std::move(h));
    }
    return out;
}

bool fromHostsByName(const char* name, HostAnswer* ans) {
    bool found = false;
    for (const HostsLine& h : readHostsFile()) {
        bool match = false;
        for (const std::string& n : h.names)
            if (strcasecmp(n.c_str(), name) == 0) match = true;
        if (!match) continue;
        if (!found) {
            ans->name = h.names[0];
            ans->aliases.assign(h.names.begin() + 1, h.names.end());
            found = true;
        }
        bool dup = false;
        for (const Addr& a : ans->addrs) dup = dup || a == h.addr;
        if (!dup) ans->addrs.push_back(h.addr);
    }
    return found;
}

bool fromHostsByAddr(const Addr& addr, HostAnswer* ans) {
    for (const HostsLine& h : readHostsFile()) {
        if (h.addr != addr) continue;
        ans->name = h.names[0];
        ans->aliases.assign(h.names.begin() + 1, h.names.end());
        ans->addrs.push_back(addr);
        return true;
    }
    return false;
}

// 0 with found set or not, or a CU_E* code.
int fromResolverByName(const char* name, HostAnswer* ans, bool* found) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    switch (rc) {
        case 0:
            break;
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
        case EAI_FAIL:
            *found = false;
            return CU_OK;
        case EAI_MEMORY:
            return CU_ENOMEM;
        default:  // EAI_AGAIN, EAI_SYSTEM: the look-up itself failed
            return CU_EINTERNAL;
    }
    ans->name = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : name;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        Addr a;
        memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
        bool dup = false;
        for (const Addr& b : ans->addrs) dup = dup || a == b;
        if (!dup) ans->addrs.push_back(a);
    }
    freeaddrinfo(res);
    *found = !ans->addrs.empty();
    return CU_OK;
}

int fromResolverByAddr(const Addr& addr, HostAnswer* ans, bool* found) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    memcpy(&sa.sin_addr, addr.data(), 4);
    char host[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    switch (rc) {
        case 0:
            break;
        case EAI_NONAME:
        case EAI_FAIL:
            *found = false;
            return CU_OK;
        case EAI_MEMORY:
            return CU_ENOMEM;
        default:
            return CU_EINTERNAL;
    }
    ans->name = host;
    ans->addrs.push_back(addr);
    *found = true;
    return CU_OK;
}

}  // namespace

extern "C" int cu_gethostbyname_1(const char* name, struct hostent** entry) {
    if (name == nullptr || entry == nullptr) return CU_EINVAL;
    *entry = nullptr;
    if (name[0] == '\0') return CU_OK;
    try {
        HostAnswer ans;
        in_addr a{};
        bool found = false;
        if (inet_pton(AF_INET, name, &a) == 1) {
            ans.name = name;
            Addr ad;
            memcpy(ad.data(), &a, 4);
            ans.addrs.push_back(ad);
            found = true;
        } else if (fromHostsByName(name, &ans)) {
            found = true;
        } else {
            int rc = fromResolverByName(name, &ans, &found);
            if (rc != CU_OK) return rc;
        }
        if (found) *entry = tHostStore.publish(std::move(ans));
        return CU_OK;
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    }
}

extern "C" int cu_gethostbyaddr_1(const void* addr, int len, int type, struct hostent** entry) {
    if (entry != nullptr) *entry = nullptr;
    if (addr == nullptr || entry == nullptr || len != 4 || type != AF_INET) return CU_EINVAL;
    try {
        Addr ad;
        memcpy(ad.data(), addr, 4);
        HostAnswer ans;
        bool found = fromHostsByAddr(ad, &ans);
        if (!found) {
            int rc = fromResolverByAddr(ad, &ans, &found);
            if (rc != CU_OK) return rc;
        }
        if (found) *entry = tHostStore.publish(std::move(ans));
        return CU_OK;
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    }
}
