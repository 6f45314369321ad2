// The bounds on accepted connections (see admission.h).
#include "admission.h"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

namespace nimba::wbxd {

namespace {

// Descriptors open in this process now (the directory's own one not counted).
size_t openDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // Takes off the descriptor opendir itself holds: 0, 1, 2 and that one count as 4 and give 3.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

Admission::Admission(Limits limits)
    : limits_(limits), fdLimit_(std::numeric_limits<size_t>::max()) {}

void Admission::setDescriptors(size_t limit, size_t base) {
    fdLimit_ = limit;
    fdBase_ = base;
}

void Admission::measureDescriptors() {
    rlimit rl{};
    size_t limit = std::numeric_limits<size_t>::max();
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = static_cast<size_t>(rl.rlim_cur);
    }
    // Connections already added at this point would count twice, once in the base and once in
    // conns_.
    setDescriptors(limit, openDescriptors());
}

// Changes no counter; the caller records a kept connection with add.
Admission::Verdict Admission::judge(const Peer& p) const {
    if (p.tcp) {
        if (tcp_ >= limits_.maxTcp) return Verdict::TcpFull;
        if (!p.authenticated && tcpUnauth_ >= limits_.maxTcpUnauth) return Verdict::TcpUnauthFull;
    }
    if (!p.privileged) {
        // In use with this connection: the base, the connections kept, and this one.
        size_t used = fdBase_ + conns_ + 1;
        // The first test keeps the unsigned subtraction from wrapping. With a limit of 1024, a
        // reserve of 64 and a base of 20, a peer is admitted while 939 connections are kept (960
        // used) and refused at 940.
        if (fdLimit_ < limits_.reservedDescriptors ||
            used > fdLimit_ - limits_.reservedDescriptors) {
            return Verdict::NoDescriptors;
        }
    }
    return Verdict::Admit;
}

void Admission::add(const Peer& p) {
    ++conns_;
    if (p.tcp) {
        ++tcp_;
        if (!p.authenticated) ++tcpUnauth_;
    }
}

// Needs the same tcp and authenticated values that add was given, or the counts drift apart. The
// checks stop a count from wrapping below zero.
void Admission::remove(const Peer& p) {
    if (conns_ > 0) --conns_;
    if (p.tcp) {
        if (tcp_ > 0) --tcp_;
        if (!p.authenticated && tcpUnauth_ > 0) --tcpUnauth_;
    }
}

}  // namespace nimba::wbxd
