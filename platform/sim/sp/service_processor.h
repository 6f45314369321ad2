// One simulated control point: its nodes and their power states, the credentials it checks,
// the fault and delay it was told to show, and its event subscriptions. The protocol around
// it is sp_session.*, the network sp_server.*.
//
// Nodes are found by their node id first, then by their MTMS text. A subscription registers
// nodes under either identifier; when a node's state changes (through a session or from
// outside, by the control command), every subscription that registered it gets one event per
// identifier it registered, carrying that identifier.
//
// Threads: every member may be called from any thread. mutex_ guards the nodes, settings and
// subscriptions; a subscription's own lock is taken inside it (lock order: mutex_, then a
// Subscription's). The fault observer is called without mutex_ held.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cu/thread_annotations.h"
#include "line_socket.h"

namespace simsp {

// What a control point does to its connections besides answering.
enum class Fault {
    None,     // answers as it should (setting it after another fault: the control point is back)
    Refuse,   // connections are refused; open ones are closed
    Timeout,  // connections are accepted, requests read and never answered, no event sent
    Garbage,  // every answer and event is a line that is not the protocol
    Drop      // open connections are closed; a new one is closed at its first request
};
const char* faultName(Fault fault);
bool parseFault(const std::string& name, Fault* fault);

struct NodeState {
    std::string id;
    std::string mtms;  // empty: the node has none
    bool on = false;
};

struct Counters {
    uint64_t connections = 0;  // accepted
    uint64_t logins = 0;       // accepted logins
    uint64_t refusedLogins = 0;
    uint64_t requests = 0;  // request lines read
};

// One event subscription: the identifiers it registered and the event lines waiting to go
// out on its connection.
class Subscription {
  public:
    explicit Subscription(uint64_t token) : token_(token) {}
    uint64_t token() const { return token_; }
    // Signalled while events wait.
    int wakeFd() const { return wakeup_.fd(); }
    void push(std::string line) EXCLUDES(mutex_);
    std::vector<std::string> take() EXCLUDES(mutex_);

  private:
    const uint64_t token_;
    Wakeup wakeup_;
    nimba::Mutex mutex_;
    std::deque<std::string> waiting_ GUARDED_BY(mutex_);
};

class ServiceProcessor {
  public:
    ServiceProcessor(std::string name, in_addr address, std::vector<NodeState> nodes);

    const std::string& name() const { return name_; }
    in_addr address() const { return address_; }
    std::string addressText() const;

    // Sessions.
    bool login(const std::string& user, const std::string& password) EXCLUDES(mutex_);
    // The state of the node with this identifier, none when there is no such node.
    std::optional<bool> state(const std::string& ident) EXCLUDES(mutex_);
    // Sets a node's state; false when there is no such node. A change sends events.
    bool setPower(const std::string& ident, bool on) EXCLUDES(mutex_);
    // Turns a node off (when on) and on again, sending an event for each change.
    bool reboot(const std::string& ident) EXCLUDES(mutex_);
    std::shared_ptr<Subscription> subscribe() EXCLUDES(mutex_);
    void unsubscribe(uint64_t token) EXCLUDES(mutex_);
    // true: registered; false: no such subscription or no such node.
    bool registerNode(uint64_t token, const std::string& ident) EXCLUDES(mutex_);

    // Settings the control command changes.
    Fault fault() const EXCLUDES(mutex_);
    void setFault(Fault fault) EXCLUDES(mutex_, faultChangeMutex_);
    int delayMs() const EXCLUDES(mutex_);
    void setDelayMs(int ms) EXCLUDES(mutex_);
    // No credentials: every login is accepted.
    void setCredentials(std::optional<std::pair<std::string, std::string>> credentials)
        EXCLUDES(mutex_);
    // Called after every change of the fault (the server stops or starts listening, and
    // closes connections).
    void setFaultObserver(std::function<void(Fault)> observer) EXCLUDES(mutex_);

    void countConnection() EXCLUDES(mutex_);
    void countRequest() EXCLUDES(mutex_);
    Counters counters() const EXCLUDES(mutex_);
    size_t subscriberCount() const EXCLUDES(mutex_);
    std::vector<std::string> nodeIds() const EXCLUDES(mutex_);

  private:
    NodeState* find(const std::string& ident) REQUIRES(mutex_);
    void changed(const NodeState& node) REQUIRES(mutex_);

    const std::string name_;
    const in_addr address_;
    // Serialises fault changes, so that observers see them in the order they were made
    // (lock order: faultChangeMutex_, then mutex_).
    nimba::Mutex faultChangeMutex_;
    mutable nimba::Mutex mutex_;
    std::vector<NodeState> nodes_ GUARDED_BY(mutex_);
    std::optional<std::pair<std::string, std::string>> credentials_ GUARDED_BY(mutex_);
    Fault fault_ GUARDED_BY(mutex_) = Fault::None;
    int delayMs_ GUARDED_BY(mutex_) = 0;
    std::function<void(Fault)> observer_ GUARDED_BY(mutex_);
    Counters counters_ GUARDED_BY(mutex_);
    uint64_t nextToken_ GUARDED_BY(mutex_) = 1;
    // Per subscription: the subscription and the identifiers it registered.
    std::map<uint64_t, std::pair<std::shared_ptr<Subscription>, std::set<std::string>>>
        subscriptions_ GUARDED_BY(mutex_);
};

}  // namespace simsp
