// Which connections wbxd keeps after accepting them. Three bounds:
//
//   - TCP connections open at once (WBX_MAX_TCP), and among them unauthenticated ones
//     (WBX_MAX_TCP_UNAUTH): a node asking to be managed is unauthenticated until it is managed,
//     so the defaults leave room for a thousand of them at once.
//   - Descriptors: the process's limit (RLIMIT_NOFILE) less a reserve that only privileged
//     local peers may use (root and wbxd's own user: administrators and the resource-manager
//     daemons), so that a flood of other peers cannot lock them out. The reserve also covers the
//     files wbxd opens for a moment (the access-control file, the user database).
//
// Only connections wbxd accepts are counted: connections it opens itself count against no bound.
// The count of descriptors is the ones open apart from connections (measured once the
// listeners are bound) plus one per connection kept.
//
// Not thread-safe: wbxd uses it from its one I/O thread.
#pragma once

#include <cstddef>

namespace nimba::wbxd {

class Admission {
  public:
    struct Limits {
        size_t maxTcp = 8192;
        size_t maxTcpUnauth = 2048;
        size_t reservedDescriptors = 64;
    };
    // What is known of a peer when it connects.
    struct Peer {
        bool tcp = false;
        bool authenticated = false;
        bool privileged = false;  // a local peer that is root or wbxd's own user
    };
    enum class Verdict { Admit, TcpFull, TcpUnauthFull, NoDescriptors };

    explicit Admission(Limits limits);

    // The descriptor limit and the descriptors open apart from connections.
    void setDescriptors(size_t limit, size_t base);
    // The same, from the process: RLIMIT_NOFILE and the descriptors open now.
    void measureDescriptors();

    // Whether to keep a connection just accepted (its own descriptor is open already).
    Verdict judge(const Peer& p) const;
    // A connection kept, and one that has closed.
    void add(const Peer& p);
    void remove(const Peer& p);

    const Limits& limits() const { return limits_; }
    size_t descriptorLimit() const { return fdLimit_; }
    size_t tcpConnections() const { return tcp_; }
    size_t unauthenticatedTcpConnections() const { return tcpUnauth_; }

  private:
    Limits limits_;
    size_t fdLimit_;
    size_t fdBase_ = 0;
    size_t conns_ = 0;
    size_t tcp_ = 0;
    size_t tcpUnauth_ = 0;
};

}  // namespace nimba::wbxd
