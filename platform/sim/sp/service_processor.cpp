// One simulated control point's state (see service_processor.h).
#include "service_processor.h"

#include <arpa/inet.h>

#include "sp_words.h"

namespace simsp {

namespace {
// Keeps one control point's nodes, credentials, fault and counters behind mutex_, so several
// threads can use them. A power change runs from setPower() or reboot() through changed(), which
// pushes an EVENT line to the subscriptions registered for that node; the subscriber collects its
// lines with take(). find() and changed() do no locking and need a caller that holds mutex_. A
// fault change is also passed on to an observer, outside that lock.
const char* stateText(bool on) { return on ? "on" : "off"; }
}  // namespace

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Refuse:
            return "refuse";
        case Fault::Timeout:
            return "timeout";
        case Fault::Garbage:
            return "garbage";
        case Fault::Drop:
            return "drop";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

bool parseFault(const std::string& name, Fault* fault) {
    // Compares with faultName(), so the two directions cannot disagree; a new fault must also be
    // added to this list, or its name is refused.
    for (Fault f : {Fault::None, Fault::Refuse, Fault::Timeout, Fault::Garbage, Fault::Drop}) {
        if (name == faultName(f)) {
            *fault = f;
            return true;
        }
    }
    return false;
}

void Subscription::push(std::string line) {
    {
        nimba::MutexLock lock(mutex_);
        waiting_.push_back(std::move(line));
    }
    // Signalled after the line is queued, so a woken reader finds it, and after the lock is
    // released, so take() need not wait for this thread.
    wakeup_.signal();
}

std::vector<std::string> Subscription::take() {
    nimba::MutexLock lock(mutex_);
    // Cleared under the lock that guards the queue: a line pushed later signals again and is not
    // missed. A signal may still arrive for a line already taken, so an empty result is normal.
    wakeup_.clear();
    std::vector<std::string> out(waiting_.begin(), waiting_.end());
    waiting_.clear();
    return out;
}

ServiceProcessor::ServiceProcessor(std::string name, in_addr address, std::vector<NodeState> nodes)
    : name_(std::move(name)), address_(address), nodes_(std::move(nodes)) {}

std::string ServiceProcessor::addressText() const {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address_, text, sizeof text);
    return text;
}

// Every id is tried before any mtms, so an id wins when another node has the same text as its
// mtms. A node with an empty mtms is found by its id only.
NodeState* ServiceProcessor::find(const std::string& ident) {
    for (NodeState& n : nodes_)
        if (n.id == ident) return &n;
    for (NodeState& n : nodes_)
        if (!n.mtms.empty() && n.mtms == ident) return &n;
    return nullptr;
}

void ServiceProcessor::changed(const NodeState& node) {
    for (auto& [token, entry] : subscriptions_) {
        // The event carries the word used at registration, not the node's id: a subscriber
        // registered under both id and mtms gets two lines for one change.
        for (const std::string& ident : entry.second) {
            if (find(ident) == &node)
                entry.first->push(joinLine({"EVENT", ident, stateText(node.on)}));
        }
    }
}

bool ServiceProcessor::login(const std::string& user, const std::string& password) {
    nimba::MutexLock lock(mutex_);
    // Without stored credentials every login succeeds and is counted as one.
    bool ok = !credentials_ || (credentials_->first == user && credentials_->second == password);
    ++(ok ? counters_.logins : counters_.refusedLogins);
    return ok;
}

std::optional<bool> ServiceProcessor::state(const std::string& ident) {
    nimba::MutexLock lock(mutex_);
    NodeState* n = find(ident);
    if (n == nullptr) return std::nullopt;
    return n->on;
}

bool ServiceProcessor::setPower(const std::string& ident, bool on) {
    nimba::MutexLock lock(mutex_);
    NodeState* n = find(ident);
    if (n == nullptr) return false;
    // Setting the state a node already has succeeds without an event.
    if (n->on != on) {
        n->on = on;
        changed(*n);
    }
    return true;
}

bool ServiceProcessor::reboot(const std::string& ident) {
    nimba::MutexLock lock(mutex_);
    NodeState* n = find(ident);
    if (n == nullptr) return false;
    // A node that is on gives two events, off and then on; one that is off gives only on. The lock
    // is held throughout, so state() never shows the off in between.
    if (n->on) {
        n->on = false;
        changed(*n);
    }
    n->on = true;
    changed(*n);
    return true;
}

std::shared_ptr<Subscription> ServiceProcessor::subscribe() {
    nimba::MutexLock lock(mutex_);
    auto sub = std::make_shared<Subscription>(nextToken_++);
    // Starts with no registered nodes, so no event arrives before registerNode() is called with
    // this token.
    subscriptions_[sub->token()] = {sub, {}};
    return sub;
}

void ServiceProcessor::unsubscribe(uint64_t token) {
    nimba::MutexLock lock(mutex_);
    subscriptions_.erase(token);
}

bool ServiceProcessor::registerNode(uint64_t token, const std::string& ident) {
    nimba::MutexLock lock(mutex_);
    auto it = subscriptions_.find(token);
    // Refuses a token that was unsubscribed as well as an unknown node.
    if (it == subscriptions_.end() || find(ident) == nullptr) return false;
    it->second.second.insert(ident);
    return true;
}

Fault ServiceProcessor::fault() const {
    nimba::MutexLock lock(mutex_);
    return fault_;
}

void ServiceProcessor::setFault(Fault fault) {
    // Held until the observer returns, so that concurrent changes reach it in the order in which
    // they were stored.
    nimba::MutexLock change(faultChangeMutex_);
    std::function<void(Fault)> observer;
    {
        nimba::MutexLock lock(mutex_);
        fault_ = fault;
        // Copied so that it can be called after mutex_ is released; the observer may then use
        // methods that lock mutex_, such as fault().
        observer = observer_;
    }
    if (observer) observer(fault);
}

int ServiceProcessor::delayMs() const {
    nimba::MutexLock lock(mutex_);
    return delayMs_;
}

void ServiceProcessor::setDelayMs(int ms) {
    nimba::MutexLock lock(mutex_);
    delayMs_ = ms;
}

void ServiceProcessor::setCredentials(
    std::optional<std::pair<std::string, std::string>> credentials) {
    nimba::MutexLock lock(mutex_);
    credentials_ = std::move(credentials);
}

void ServiceProcessor::setFaultObserver(std::function<void(Fault)> observer) {
    nimba::MutexLock lock(mutex_);
    observer_ = std::move(observer);
}

void ServiceProcessor::countConnection() {
    nimba::MutexLock lock(mutex_);
    ++counters_.connections;
}

void ServiceProcessor::countRequest() {
    nimba::MutexLock lock(mutex_);
    ++counters_.requests;
}

Counters ServiceProcessor::counters() const {
    nimba::MutexLock lock(mutex_);
    return counters_;
}

size_t ServiceProcessor::subscriberCount() const {
    nimba::MutexLock lock(mutex_);
    return subscriptions_.size();
}

std::vector<std::string> ServiceProcessor::nodeIds() const {
    nimba::MutexLock lock(mutex_);
    std::vector<std::string> ids;
    // Lists ids only, in the order of nodes_, although find() accepts an mtms too.
    for (const NodeState& n : nodes_) ids.push_back(n.id);
    return ids;
}

}  // namespace simsp
