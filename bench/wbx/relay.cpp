// The bare two-hop relay the WBX benchmark measures itself against: clients -> relay -> server
// and back over Unix sockets, with nothing in between but the framing, so that the benchmark's
// ratio says how close a WBX round trip comes to what the machine's sockets and wake-ups allow.
//
//   wbx_relay relay FRONT BACK   listens on FRONT for clients, forwards every frame to the
//                                server listening on BACK, and each answer to the client whose
//                                request it answers (ids rewritten on the way, as wbxd does)
//   wbx_relay server BACK SIZE   answers every frame with one frame of SIZE bytes (length
//                                prefix included) carrying the request's id
//
// A frame is a u32 little-endian body length and a body that starts with a u32 id. Each side is
// one thread waiting in epoll, as wbxd is: reads take in whatever has arrived, complete frames
// are handled at once and output goes out in one write per peer and wake-up.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

uint32_t u32At(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void putU32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "wbx_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int listenOn(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) die("socket path too long");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (::listen(fd, 128) != 0) die("listen");
    return fd;
}

// One peer: what arrived and is not yet a whole frame, and what waits to be written.
struct Peer {
    int fd = -1;
    std::string in;
    std::string out;
};

class Loop {
  public:
    Loop() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (ep_ < 0) die("epoll_create1");
    }
    void add(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e) != 0) die("epoll_ctl");
    }
    void want(int fd, bool out) {
        epoll_event e{};
        e.events = EPOLLIN | (out ? uint32_t(EPOLLOUT) : 0u);
        e.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &e);
    }
    int wait(epoll_event* events, int n) {
        for (;;) {
            int got = ::epoll_wait(ep_, events, n, -1);
            if (got >= 0 || errno != EINTR) return got;
        }
    }

  private:
    int ep_;
};

// Reads what has arrived; false at the end of the stream.
bool readSome(Peer& p) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n > 0) {
            p.in.append(buf, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

// Writes what it can of p.out; asks for writability while something is left.
void flush(Loop& loop, Peer& p) {
    while (!p.out.empty()) {
        ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            p.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    loop.want(p.fd, !p.out.empty());
}

// Hands each whole frame at the start of p.in to f(frame), then drops them from p.in.
template <typename F>
void frames(Peer& p, F&& f) {
    size_t pos = 0;
    while (p.in.size() - pos >= 8) {
        uint32_t len = u32At(p.in.data() + pos);
        if (p.in.size() - pos < 4 + size_t(len)) break;
        f(p.in.data() + pos, 4 + size_t(len));
        pos += 4 + size_t(len);
    }
    p.in.erase(0, pos);
}

int server(const std::string& back, size_t size) {
    if (size < 8) size = 8;
    int lfd = listenOn(back);
    Loop loop;
    loop.add(lfd);
    std::unordered_map<int, Peer> peers;
    std::string answer(size, '\0');
    putU32(answer.data(), static_cast<uint32_t>(size - 4));
    epoll_event events[64];
    for (;;) {
        int n = loop.wait(events, 64);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    loop.add(c);
                    peers[c].fd = c;
                }
                continue;
            }
            Peer& p = peers[fd];
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !readSome(p)) {
                ::close(fd);
                peers.erase(fd);
                continue;
            }
            frames(p, [&](const char* f, size_t) {
                std::memcpy(answer.data() + 4, f + 4, 4);  // the request's id
                p.out += answer;
            });
            flush(loop, p);
        }
    }
}

int relay(const std::string& front, const std::string& back) {
    int lfd = listenOn(front);
    int sfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, back.c_str(), back.size() + 1);
    // The server may have bound its socket and not yet listen: a few tries.
    int tries = 0;
    while (sfd >= 0 && ::connect(sfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (++tries == 200) die("connect to the server");
        ::usleep(10000);
    }
    if (sfd < 0) die("socket");
    Loop loop;
    loop.add(lfd);
    loop.add(sfd);
    std::unordered_map<int, Peer> peers;
    Peer& srv = peers[sfd];
    srv.fd = sfd;
    struct Route {
        int fd;
        uint32_t id;
    };
    std::unordered_map<uint32_t, Route> pending;
    uint32_t next = 1;
    std::vector<int> touched;
    epoll_event events[64];
    for (;;) {
        int n = loop.wait(events, 64);
        touched.clear();
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    loop.add(c);
                    peers[c].fd = c;
                }
                continue;
            }
            Peer& p = peers[fd];
            if (events[i].events & EPOLLOUT) touched.push_back(fd);
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            if (!readSome(p)) {
                if (fd == sfd) return 0;
                ::close(fd);
                peers.erase(fd);
                continue;
            }
            if (fd == sfd) {
                frames(p, [&](const char* f, size_t len) {
                    auto it = pending.find(u32At(f + 4));
                    if (it == pending.end()) return;
                    auto c = peers.find(it->second.fd);
                    if (c != peers.end()) {
                        size_t at = c->second.out.size();
                        c->second.out.append(f, len);
                        putU32(c->second.out.data() + at + 4, it->second.id);
                        touched.push_back(it->second.fd);
                    }
                    pending.erase(it);
                });
            } else {
                frames(p, [&](const char* f, size_t len) {
                    uint32_t id = next++;
                    pending[id] = Route{fd, u32At(f + 4)};
                    size_t at = srv.out.size();
                    srv.out.append(f, len);
                    putU32(srv.out.data() + at + 4, id);
                });
                touched.push_back(sfd);
            }
        }
        for (int fd : touched) {
            auto it = peers.find(fd);
            if (it != peers.end()) flush(loop, it->second);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "relay") == 0) return relay(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "server") == 0) {
        return server(argv[2], std::strtoul(argv[3], nullptr, 10));
    }
    std::fprintf(stderr, "usage: wbx_relay relay FRONT BACK | wbx_relay server BACK SIZE\n");
    return 2;
}
