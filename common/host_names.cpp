// Host-name helpers (see host_names.h). The source address is learnt by connecting a UDP
// socket (nothing is sent) and reading its local address; the kernel's routing decides it.
// resolver_lock serialises, within the process, turning that address into text and its
// reverse look-up.
#include "host_names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include "cu/cu.h"
#include "cu/thread_annotations.h"

namespace NIMBA_COMMON {

namespace {

// One resolver call at a time (the look-ups answer static records).
nimba::Mutex resolver_lock;

constexpr int kLookupTries = 10;
constexpr size_t kNameMax = 100;

// Closes a descriptor when it goes out of scope.
class SocketGuard {
  public:
    explicit SocketGuard(int fd) : fd_(fd) {}
    ~SocketGuard() {
        if (fd_ >= 0) close(fd_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A new result block, or NULL. Its text is written with setResultText.
qz_array* newResult() {
    auto* block = static_cast<unsigned char*>(calloc(1, HOSTNAME_RESULT_SIZE));
    if (block == nullptr) return nullptr;
    auto* result = reinterpret_cast<qz_array*>(block);
    result->element_count = 1;
    result->elements[0].ptr_char = reinterpret_cast<char*>(block + HOSTNAME_TEXT_OFFSET);
    return result;
}

// Copies at most max characters of text into the block's text area (already zeroed).
void setResultText(qz_array* result, const char* text, size_t max) {
    if (text != nullptr) memcpy(result->elements[0].ptr_char, text, strnlen(text, max));
}

// An entry usable as an IPv4 address: one with at least one 4-byte address.
bool hasIPv4Address(const hostent* e) {
    return e != nullptr && e->h_addrtype == AF_INET && e->h_length == 4 &&
           e->h_addr_list != nullptr && e->h_addr_list[0] != nullptr;
}

}  // namespace

int fetchConnectivityNames(const char* target, qz_array** out, uint64_t flags) {
    if (flags > 15 || out == nullptr) return 1;
    if (target == nullptr) return 3;

    in_addr address{};
    if (inet_pton(AF_INET, target, &address) != 1) {
        int lastRc = 0;
        const hostent* entry = nullptr;
        for (int i = 0; i < kLookupTries && entry == nullptr; ++i) {
            hostent* e = nullptr;
            lastRc = cu_gethostbyname_1(target, &e);
            if (lastRc == 0 && hasIPv4Address(e)) entry = e;
        }
        if (entry == nullptr) return lastRc != 0 ? 2 : 3;
        memcpy(&address, entry->h_addr_list[0], sizeof address);
    }

    SocketGuard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return 4;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(CONNECTIVITY_PORT);
    peer.sin_addr = address;
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return 5;
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        local.sin_family != AF_INET)
        return 6;

    qz_array* result = newResult();
    if (result == nullptr) return 7;
    {
        nimba::MutexLock hold(resolver_lock);
        char dotted[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
        if (flags & CONNECTIVITY_HOSTNAME) {
            hostent* e = nullptr;
            if (cu_gethostbyaddr_1(&local.sin_addr, 4, AF_INET, &e) == 0 && e != nullptr)
                setResultText(result, e->h_name, kNameMax);
        } else {
            setResultText(result, dotted, INET_ADDRSTRLEN - 1);
        }
    }
    *out = result;
    return 0;
}

int fetchLocalHostPrimaryHostnames(qz_array** out, uint64_t flags) {
    if (flags & LOCALHOST_SKIP) return 666;
    if (out == nullptr) return 1;
    char name[kNameMax + 1] = {0};
    if (gethostname(name, kNameMax) != 0) return 1;
    name[kNameMax] = '\0';
    hostent* e = nullptr;
    if (cu_gethostbyname_1(name, &e) != 0 || e == nullptr || e->h_name == nullptr) return 2;
    qz_array* result = newResult();
    if (result == nullptr) return 3;
    setResultText(result, e->h_name, kNameMax);
    *out = result;
    return 0;
}

}  // namespace NIMBA_COMMON
