// The event registry on a small class in one process: a resource that reports its last values
// and is removed at once (as a daemon's refresh reports a node's power status and then removes
// the node, whose stored values go first) gives its watchers every reported change, in order,
// with the requested values it had then, and then its undefine event, however the registry's
// worker and the reporting thread interleave, also when the worker comes to the reports only
// after the removal; a report made after the removal gives none. A registration with immediate
// evaluation evaluates every resource there as it starts, also one still being made then.
#include "event_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"
#include "mc/mc.h"
#include "rmf/announcements.h"
#include "rmf/rmf.h"

namespace {

using namespace ostrel_rmf;
using nimba::wbx::EventMsg;
using nimba::wbx::EventRegistry;

const RMPersAttrDefs kPersRes[] = {
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, RM_ATTR_DEFINE_OPTIONAL, 0x2, 0},
    {"Rack", QZ_CHAR_PTR, 0, nullptr, 0, RM_ATTR_DEFINE_OPTIONAL, 0x2, 0}};
constexpr int32_t kHostname = 0, kRack = 1;
const RMDynAttrDefs kDynRes[] = {{"PowerStatus", QZ_UINT32, nullptr, 2, 1, 0x2, 0}};

std::string keyOf(const qz_resource_handle_t& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// Holds the handler that passes it while it is shut, so that a test knows the registry's worker
// is busy and queues what it does meanwhile.
class Gate {
  public:
    void shut() {
        nimba::MutexLock lock(mu_);
        shut_ = true;
        waiting_ = false;
    }
    void pass() {
        nimba::MutexLock lock(mu_);
        if (!shut_) return;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(mu_, [&]() REQUIRES(mu_) { return !shut_; });
    }
    // Whether a handler came to the gate (a bound only for a registry that never does).
    bool waitForHandler() {
        nimba::MutexLock lock(mu_);
        return changed_.wait_for(mu_, std::chrono::seconds(60),
                                 [&]() REQUIRES(mu_) { return waiting_; });
    }
    void open() {
        nimba::MutexLock lock(mu_);
        shut_ = false;
        changed_.notify_all();
    }

  private:
    nimba::Mutex mu_;
    nimba::CondVar changed_;
    bool shut_ GUARDED_BY(mu_) = false;
    bool waiting_ GUARDED_BY(mu_) = false;
};

// One resource with its stored Hostname and Rack, reported while their notification is enabled,
// as the daemons' classes do; every handler it serves notes the thread it ran on.
class Node : public RMRcp {
  public:
    Node(RMRccp* rccp, const qz_resource_handle_t& h, const std::string& host,
         const std::string& rack, std::vector<std::thread::id>* handlerThreads, nimba::Mutex* mu,
         Gate* gate)
        : RMRcp(h, rccp, 1), threads_(handlerThreads), mu_(mu), gate_(gate) {
        stored_[kHostname] = host;
        stored_[kRack] = rack;
    }

    void getAttributeValues(RMAttributeValueResponse* r, const int32_t* ids, uint32_t n) override {
        ran();
        if (gate_ != nullptr) gate_->pass();
        answer(r, ids, n);
        r->done();
    }
    void startMonitoringResourceAttrs(RMAttributeValueResponse* r, const rm_monitoring_data_t*,
                                      uint32_t) override {
        ran();
        r->done();
    }
    void stopMonitoringResourceAttrs(RMAttributeIdResponse* r, const int32_t*, uint32_t) override {
        ran();
        r->done();
    }
    void reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                  RMAttributeValueResponse* r) override {
        ran();
        if (r == nullptr) return;
        for (uint32_t i = 0; i < n; ++i) {
            if (ids[i] != 0) continue;
            rm_attribute_value_t v{0, QZ_UINT32, {}};
            v.rm_value.val_uint32 = power_;
            r->values(&v, 1);
        }
    }
    // Answers the current values of what it enables.
    void enablePersResourceAttrsNotification(RMAttributeValueResponse* r, const int32_t* ids,
                                             uint32_t n) override {
        ran();
        {
            nimba::MutexLock lock(valuesMu_);
            notified_.insert(ids, ids + n);
        }
        answer(r, ids, n);
        r->done();
    }
    void disablePersResourceAttrsNotification(RMAttributeIdResponse* r, const int32_t* ids,
                                              uint32_t n) override {
        ran();
        nimba::MutexLock lock(valuesMu_);
        for (uint32_t i = 0; i < n; ++i) notified_.erase(ids[i]);
        r->done();
    }

    void report(uint32_t power) {
        power_ = power;
        rm_attribute_value_t v{0, QZ_UINT32, {}};
        v.rm_value.val_uint32 = power;
        notifyDynamicResourceAttrsModified(&v, 1);
    }
    void setRack(const std::string& rack) {
        nimba::MutexLock lock(valuesMu_);
        stored_[kRack] = rack;
        if (!notified_.count(kRack)) return;
        rm_attribute_value_t v{kRack, QZ_CHAR_PTR, {}};
        v.rm_value.ptr_char = const_cast<char*>(stored_[kRack].c_str());
        notifyPersistentResourceAttrsModified(&v, 1);
    }
    // Its stored values go, as a daemon deletes a node's row before its resource control point:
    // a read answers none from here on.
    void forget() {
        nimba::MutexLock lock(valuesMu_);
        stored_.clear();
    }

  private:
    void ran() {
        nimba::MutexLock lock(*mu_);
        threads_->push_back(std::this_thread::get_id());
    }
    void answer(RMAttributeValueResponse* r, const int32_t* ids, uint32_t n) {
        nimba::MutexLock lock(valuesMu_);
        for (uint32_t i = 0; i < n; ++i) {
            auto it = stored_.find(ids[i]);
            if (it == stored_.end()) continue;
            rm_attribute_value_t v{ids[i], QZ_CHAR_PTR, {}};
            v.rm_value.ptr_char = const_cast<char*>(it->second.c_str());
            r->values(&v, 1);
        }
    }
    std::vector<std::thread::id>* threads_;
    nimba::Mutex* mu_;
    Gate* gate_;
    std::atomic<uint32_t> power_{9};
    nimba::Mutex valuesMu_;
    std::map<int32_t, std::string> stored_ GUARDED_BY(valuesMu_);
    std::set<int32_t> notified_ GUARDED_BY(valuesMu_);
};

class NodeClass : public RMRccp {
  public:
    explicit NodeClass(RMRmcp* rmcp) : RMRccp("Nimba.Node", 0, rmcp) {
        RMClassDefinitions d;
        d.persResAttrs = kPersRes;
        d.persResAttrCount = 2;
        d.dynResAttrs = kDynRes;
        d.dynResAttrCount = 1;
        setClassDefinitions(d);
    }
};

// What the link's sink does: every notification goes to the registry.
class ToRegistry : public RMEventSink {
  public:
    explicit ToRegistry(EventRegistry* r) : r_(r) {}
    void persistentClassAttrsModified(RMRccp* c, const rm_attribute_value_t* l,
                                      uint32_t n) override {
        r_->persistentClass(c, l, n);
    }
    void dynamicClassAttrsModified(RMRccp* c, const rm_attribute_value_t* l, uint32_t n) override {
        r_->dynamicClass(c, l, n);
    }
    void persistentResourceAttrsModified(RMRcp* p, const rm_attribute_value_t* l,
                                         uint32_t n) override {
        r_->persistentResource(p, l, n);
    }
    void dynamicResourceAttrsModified(RMRcp* p, const rm_attribute_value_t* l,
                                      uint32_t n) override {
        r_->dynamicResource(p, l, n);
    }
    void resourcesUndefined(RMRccp* c, const qz_resource_handle_t* h, uint32_t n) override {
        r_->undefined(c, h, n);
    }
    void resourceMade(RMRccp* c, const qz_resource_handle_t& h) override { r_->made(c, h); }
    void resourceRemoved(RMRccp* c, const qz_resource_handle_t& h) override { r_->removed(c, h); }

  private:
    EventRegistry* r_;
};

class Watch {
  public:
    Watch()
        : registry_(
              rmcp_,
              [this](uint32_t, EventMsg&& ev) {
                  nimba::MutexLock lock(mu_);
                  sendThreads_.push_back(std::this_thread::get_id());
                  events_[keyOf(ev.handle)].push_back(describe(ev));
              },
              "node1") {
        nodes_ = new NodeClass(&rmcp_);
        rmcp_.setEventSink(std::make_shared<ToRegistry>(&registry_));
    }
    ~Watch() { rmcp_.setEventSink(nullptr); }

    nimba::wbx::ErrorInfo watch(const char* expression, const char* select, uint32_t options = 0) {
        nimba::wbx::Request q;
        q.op = nimba::wbx::Op::RegEvent;
        q.className = "Nimba.Node";
        q.expression = expression;
        if (select != nullptr) q.select = select;
        q.names = {"Hostname", "Rack"};
        q.regId = 1;
        q.options = options;
        nimba::wbx::ErrorInfo e = registry_.add(q);
        if (e.errnum == 0) registry_.start(q.regId);
        return e;
    }
    Node* make(const std::string& host, const std::string& rack, Gate* gate = nullptr) {
        return new Node(nodes_, nodes_->makeResourceHandles(0, 1, 1), host, rack,
                        &handlerThreads_, &mu_, gate);
    }
    // Removes node as a daemon's refresh does: out of the lookups, then the undefine notice.
    void remove(Node* node) {
        const qz_resource_handle_t h = *node->getResourceHandle();
        node->deleteRcp();
        nodes_->notifyResourcesUndefined(&h, 1);
    }
    void drain() { registry_.drain(); }
    std::vector<std::string> eventsOf(const qz_resource_handle_t& h) {
        nimba::MutexLock lock(mu_);
        return events_[keyOf(h)];
    }
    // Every thread a handler ran on or an event was sent from.
    std::vector<std::thread::id> threads() {
        nimba::MutexLock lock(mu_);
        std::vector<std::thread::id> all = handlerThreads_;
        all.insert(all.end(), sendThreads_.begin(), sendThreads_.end());
        return all;
    }

  private:
    // "undefined" or the expression's value, then the Hostname and the Rack the event carries
    // ("-": none).
    static std::string describe(const EventMsg& ev) {
        std::string s = (ev.flags & MC_EVENT_UNASSIGN_UNDEF) != 0 ? "undefined"
                        : ev.attrs.at(0).value.type() == QZ_UINT32
                            ? std::to_string(ev.attrs[0].value.value().val_uint32)
                            : "-";
        for (size_t i = 1; i <= 2; ++i) {
            const auto& v = ev.attrs.at(i).value;
            s += std::string(" ") + (v.type() == QZ_CHAR_PTR ? v.value().ptr_char : "-");
        }
        return s;
    }

    RMRmcp rmcp_{"Nimba.NodeRM", 1, nullptr, 0, 1};
    NodeClass* nodes_ = nullptr;  // owned by rmcp_
    nimba::Mutex mu_;
    std::map<std::string, std::vector<std::string>> events_ GUARDED_BY(mu_);
    std::vector<std::thread::id> handlerThreads_ GUARDED_BY(mu_);
    std::vector<std::thread::id> sendThreads_ GUARDED_BY(mu_);
    EventRegistry registry_;  // destroyed first: its worker calls into the nodes and events_
};

TEST(EventRegistry, ChangesReportedRightBeforeTheRemovalReachTheWatcherInOrder) {
    struct Case {
        const char* name;
        const char* select;
        // The registration has taken the resource in (its first report was evaluated) before
        // the rest come; otherwise the worker may meet it only once it is removed.
        bool takenInFirst;
        // The worker is held in a handler of another resource from then until the removal is
        // queued, so that it evaluates every later report of the resource once it is gone.
        bool holdWorker;
        // The requested values every event carries are known (read then, or kept since).
        bool valuesKnown;
    };
    const Case cases[] = {
        {"a watched resource", "Hostname ?= \"n*\"", true, false, true},
        {"a watched resource evaluated after its removal", "Hostname ?= \"n*\"", true, true, true},
        {"a resource new to the registration", nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        ASSERT_EQ(w.watch("PowerStatus != PowerStatus@P", c.select).errnum, 0);
        Gate gate;
        Node* held = w.make("n-gate", "-", &gate);
        uint32_t heldPower = 100;
        held->report(heldPower);
        w.drain();
        struct Made {
            qz_resource_handle_t handle;
            std::string host, rack;
        };
        std::vector<Made> made;
        // Often, so that the worker meets the reports before, during and after the removal.
        for (int i = 0; i < 300; ++i) {
            const std::string host = "n" + std::to_string(i), rack = "r" + std::to_string(i);
            Node* node = w.make(host, "old-" + rack);
            made.push_back({*node->getResourceHandle(), host, rack});
            node->report(1);
            if (c.takenInFirst) w.drain();
            if (c.holdWorker) {
                gate.shut();
                held->report(++heldPower);  // its event reads it: the worker waits at the gate
                ASSERT_TRUE(gate.waitForHandler());
            }
            node->setRack(rack);
            node->report(2);
            node->report(0);
            node->forget();
            node->reserve();  // kept whole for a report after its removal
            w.remove(node);
            node->report(5);
            node->unreserve();
            gate.open();
        }
        w.drain();
        for (const Made& m : made) {
            std::vector<std::string> seen = w.eventsOf(m.handle);
            if (!c.valuesKnown) {
                for (std::string& e : seen) e = e.substr(0, e.find(' '));
                ASSERT_EQ(seen, (std::vector<std::string>{"1", "2", "0", "undefined"})) << m.host;
            } else {
                const std::string now = " " + m.host + " " + m.rack;
                ASSERT_EQ(seen, (std::vector<std::string>{"1 " + m.host + " old-" + m.rack,
                                                          "2" + now, "0" + now,
                                                          "undefined" + now}));
            }
        }
        for (std::thread::id t : w.threads()) EXPECT_NE(t, std::this_thread::get_id());
    }
}

// A resource whose define was answered a moment ago may still be being made as an immediate
// registration starts: its first scan passes it over, and it is evaluated at once when it is
// announced, as the resources the scan took in were; one made after the registration is not.
TEST(EventRegistry, ImmediateEvaluationCoversAResourceStillBeingMadeAsItStarts) {
    enum class Made { AnnouncedBefore, AnnouncedAfter, After };
    struct Case {
        const char* name;
        Made made;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"announced before the registration", Made::AnnouncedBefore, {"9 n1 r1", "1 n1 r1"}},
        {"still being made as it starts", Made::AnnouncedAfter, {"9 n1 r1", "1 n1 r1"}},
        {"made after the registration", Made::After, {"1 n1 r1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watch w;
        Node* node = nullptr;
        if (c.made != Made::After) node = w.make("n1", "r1");
        if (c.made == Made::AnnouncedBefore) ostrel_rmf::detail::settleAnnouncements();
        ASSERT_EQ(w.watch("PowerStatus != PowerStatus@P", nullptr, MC_REG_OPTS_IMMED_EVAL).errnum,
                  0);
        if (node == nullptr) node = w.make("n1", "r1");
        ostrel_rmf::detail::settleAnnouncements();
        w.drain();
        node->report(1);
        w.drain();
        EXPECT_EQ(w.eventsOf(*node->getResourceHandle()), c.events);
    }
}

}  // namespace
