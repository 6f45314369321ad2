// The checks of host proofs, off wbxd's I/O thread (see sec/host_proof.h for the proof).
//
// A TCP client proves a host name by signing its connection's challenge; checking that proof
// means resolving the name the client signed for this end, reading the host's token from the
// trusted host list ("/var/qz/cfg/qz_has.thl", read slot by slot through the host
// authentication library) and checking the signature. None of it may stall the I/O thread, so
// a small pool of workers does it and hands each result back through `done`, on a worker thread;
// the server posts it to its I/O thread.
//
// The host authentication library is not safe between threads of one process (its record
// locks exclude other processes only, its code-set handles are opened without a lock):
// libraryMutex_ is held around every call into it, and nothing else is done under it.
//
// Locks: mutex_ guards the queue and the stop flag; libraryMutex_ the library. They are never
// held together.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"

namespace nimba::wbxd {

class HostVerifier {
  public:
    struct Job {
        uint64_t connection = 0;
        uint32_t requestId = 0;
        std::string host;        // the host name the client proves
        std::string serverName;  // the name the client signed for this end
        std::string challenge;
        std::string signature;
        in_addr localAddress{};  // this end of the connection
        std::string localName;   // this host's own name
    };
    struct Result {
        bool proven = false;
        std::string why;  // when not proven
    };
    using Done = std::function<void(const Job&, const Result&)>;

    // Starts `workers` threads (at least one).
    HostVerifier(size_t workers, Done done);
    ~HostVerifier();  // stop()
    HostVerifier(const HostVerifier&) = delete;
    HostVerifier& operator=(const HostVerifier&) = delete;

    // Queues a check; false when more than maxQueued wait already (the caller refuses it).
    bool submit(Job job) EXCLUDES(mutex_);
    // Drops what waits, lets running checks end and joins the workers; `done` is not called
    // for dropped jobs. Idempotent.
    void stop() EXCLUDES(mutex_);

    // The check itself (the workers' body; the tests call it directly).
    Result check(const Job& job) EXCLUDES(libraryMutex_);

    static constexpr size_t kMaxQueued = 8192;

  private:
    void work() EXCLUDES(mutex_);
    Done done_;
    Mutex mutex_;
    CondVar changed_;
    std::deque<Job> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    Mutex libraryMutex_;  // held around every call into the host authentication library
    std::vector<std::thread> workers_;
};

}  // namespace nimba::wbxd
