// One simulated managed node (see node.h).
#include "node.h"

#include <arpa/inet.h>

namespace simnodes {

// Fixes a node's name, address and key directory at construction, so these are read without a
// lock; the fault and the server's token change later and go through mutex_.
Node::Node(std::string name, in_addr address, std::string keyDir)
    : name_(std::move(name)), address_(address), keyDir_(std::move(keyDir)) {}

std::string Node::addressText() const {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address_, text, sizeof text);
    return text;
}

void Node::setFault(Fault fault, int delayMs) {
    nimba::MutexLock lock(mutex_);
    fault_ = fault;
    delayMs_ = delayMs;
}

Fault Node::fault(int* delayMs) const {
    nimba::MutexLock lock(mutex_);
    // Copied under the same lock as the fault, so the caller gets a matching pair.
    if (delayMs != nullptr) *delayMs = delayMs_;
    return fault_;
}

void Node::setServerToken(std::string token) {
    nimba::MutexLock lock(mutex_);
    serverToken_ = std::move(token);
}

std::string Node::serverToken() const {
    nimba::MutexLock lock(mutex_);
    return serverToken_;
}

}  // namespace simnodes
