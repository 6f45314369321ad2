// One simulated managed node: its host name, its loopback address, its key files, the server's
// key it learned from the answer to its management request (with which it checks the server's
// proofs), the fault its WBX listener shows, and its XELO.ManagementServer entry.
//
// Threads: the listener's I/O thread, the control threads and the request threads share a node;
// mutex_ guards what changes.
#pragma once

#include <netinet/in.h>

#include <string>

#include "cu/thread_annotations.h"
#include "management_entry.h"

namespace simnodes {

enum class Fault {
    None,    // answers at once
    Slow,    // every answer waits delayMs first
    Silent,  // reads requests and answers none
};

class Node {
  public:
    Node(std::string name, in_addr address, std::string keyDir);

    const std::string& name() const { return name_; }
    in_addr address() const { return address_; }
    std::string addressText() const;
    std::string privateKeyFile() const { return keyDir_ + "/qz_has.qkf"; }
    std::string publicKeyFile() const { return keyDir_ + "/qz_has.pkf"; }
    std::string listFile() const { return keyDir_ + "/qz_has.thl"; }

    void setFault(Fault fault, int delayMs) EXCLUDES(mutex_);
    Fault fault(int* delayMs) const EXCLUDES(mutex_);
    // The server's public host token from the last successful management answer ("" before).
    void setServerToken(std::string token) EXCLUDES(mutex_);
    std::string serverToken() const EXCLUDES(mutex_);
    // The node's XELO.ManagementServer resource.
    ManagementEntry& entry() { return entry_; }

  private:
    const std::string name_;
    const in_addr address_;
    const std::string keyDir_;
    mutable nimba::Mutex mutex_;
    Fault fault_ GUARDED_BY(mutex_) = Fault::None;
    int delayMs_ GUARDED_BY(mutex_) = 0;
    std::string serverToken_ GUARDED_BY(mutex_);
    ManagementEntry entry_;
};

}  // namespace simnodes
