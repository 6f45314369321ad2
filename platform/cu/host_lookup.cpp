// Host look-ups (IPv4). A dotted-quad name stands for itself. Otherwise <root>/etc/hosts is
// asked first when it exists (kept in memory and read again when it changes, hosts_file.h),
// so simulated nodes can have names on loopback addresses; then the system resolver
// (getaddrinfo / getnameinfo), which is never asked for a name under "invalid". The answer is
// a hostent kept per thread, so look-ups on different threads never share storage.
// nimba::cu::HostLookup (cu/host_lookup.h) answers a batch of look-ups from one check of the hosts
// file.
#include "cu/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cu/cu.h"
#include "hosts_file.h"

namespace {

using nimba::cu_detail::HostAnswer;
using nimba::cu_detail::HostsFile;
using Addr = nimba::cu_detail::Ipv4;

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

// A name in the top-level domain "invalid" ("invalid" itself or under it, any case, with or
// without the final dot), which no resolver may answer (RFC 6761): it is not sent to one, so a
// name that must not resolve never waits for a DNS time-out.
bool isInvalidDomain(const char* name) {
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') --n;
    static const char kTld[] = "invalid";
    const size_t t = sizeof kTld - 1;
    return n >= t && strncasecmp(name + n - t, kTld, t) == 0 && (n == t || name[n - t - 1] == '.');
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

// The look-ups against one table of the hosts file (NULL: no file); the same conventions as
// the C calls, whose checks of the arguments come first.
int byNameIn(const HostsFile::Table* hosts, const char* name, struct hostent** entry) {
    *entry = nullptr;
    if (name[0] == '\0') return CU_OK;
    HostAnswer ans;
    in_addr a{};
    bool found = false;
    if (inet_pton(AF_INET, name, &a) == 1) {
        ans.name = name;
        Addr ad;
        memcpy(ad.data(), &a, 4);
        ans.addrs.push_back(ad);
        found = true;
    } else if (hosts != nullptr && hosts->byName(name, &ans)) {
        found = true;
    } else if (!isInvalidDomain(name)) {
        int rc = fromResolverByName(name, &ans, &found);
        if (rc != CU_OK) return rc;
    }
    if (found) *entry = tHostStore.publish(std::move(ans));
    return CU_OK;
}

int byAddrIn(const HostsFile::Table* hosts, const void* addr, struct hostent** entry) {
    Addr ad;
    memcpy(ad.data(), addr, 4);
    HostAnswer ans;
    bool found = hosts != nullptr && hosts->byAddr(ad, &ans);
    if (!found) {
        int rc = fromResolverByAddr(ad, &ans, &found);
        if (rc != CU_OK) return rc;
    }
    if (found) *entry = tHostStore.publish(std::move(ans));
    return CU_OK;
}

// Runs a look-up, mapping what it throws to the codes of the C calls.
template <typename F>
int guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    } catch (const std::system_error&) {  // the hosts file's mutex
        return CU_EINTERNAL;
    }
}

bool isDottedQuad(const char* name) {
    in_addr a{};
    return inet_pton(AF_INET, name, &a) == 1;
}

}  // namespace

extern "C" int cu_gethostbyname_1(const char* name, struct hostent** entry) {
    if (name == nullptr || entry == nullptr) return CU_EINVAL;
    *entry = nullptr;
    if (name[0] == '\0') return CU_OK;
    return guarded([&] {
        // A dotted quad stands for itself: the file is not even checked.
        std::shared_ptr<const HostsFile::Table> hosts;
        if (!isDottedQuad(name)) hosts = HostsFile::current();
        return byNameIn(hosts.get(), name, entry);
    });
}

extern "C" int cu_gethostbyaddr_1(const void* addr, int len, int type, struct hostent** entry) {
    if (entry != nullptr) *entry = nullptr;
    if (addr == nullptr || entry == nullptr || len != 4 || type != AF_INET) return CU_EINVAL;
    return guarded([&] { return byAddrIn(HostsFile::current().get(), addr, entry); });
}

namespace nimba::cu {

HostLookup::HostLookup() {
    try {
        hosts_ = HostsFile::current();
        taken_ = true;
    } catch (const std::exception&) {
        taken_ = false;  // every look-up asks for the file itself, and answers its failure
    }
}

HostLookup::~HostLookup() = default;

int HostLookup::byName(const char* name, struct hostent** entry) const {
    if (!taken_) return cu_gethostbyname_1(name, entry);
    if (name == nullptr || entry == nullptr) return CU_EINVAL;
    return guarded(
        [&] { return byNameIn(static_cast<const HostsFile::Table*>(hosts_.get()), name, entry); });
}

int HostLookup::byAddr(const void* addr, int len, int type, struct hostent** entry) const {
    if (!taken_) return cu_gethostbyaddr_1(addr, len, type, entry);
    if (entry != nullptr) *entry = nullptr;
    if (addr == nullptr || entry == nullptr || len != 4 || type != AF_INET) return CU_EINVAL;
    return guarded(
        [&] { return byAddrIn(static_cast<const HostsFile::Table*>(hosts_.get()), addr, entry); });
}

}  // namespace nimba::cu
