// A hardware daemon in one test process (see hwctrl_test_env.h).
#include "hwctrl_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "frame/daemon_helpers.h"

namespace hwctrl_test {

// The injected failure is decided under the mutex, but the lock's block ends before the real
// thread is started, so the mutex is never held across the base class call. After failNext(1) the
// first call answers EAGAIN and the second goes through. creations_ counts the calls passed on,
// whether or not the base class then succeeds.
int TestThreads::create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
    {
        nimba::MutexLock lock(mutex_);
        if (failures_ > 0) {
            --failures_;
            return EAGAIN;
        }
        ++creations_;
    }
    return ThreadStarter::create(t, a, f, arg);
}

// Replaces what is left of an earlier count instead of adding to it, so failNext(0) ends the
// failures.
void TestThreads::failNext(int n) {
    nimba::MutexLock lock(mutex_);
    failures_ = n;
}

int TestThreads::creations() const {
    nimba::MutexLock lock(mutex_);
    return creations_;
}

// One fake node; a reservation is counted in its class.
class FakeNodes::Node : public hwctrl::HwNode {
  public:
    Node(FakeNodes* owner, std::string host, std::string cp, std::string id, std::string mtms)
        : owner_(owner),
          host_(std::move(host)),
          cp_(std::move(cp)),
          id_(std::move(id)),
          mtms_(std::move(mtms)) {}
    char* getCurStrAttrValue(int id) override {
        if (id == hwctrl::kNodeHostnameId) return strdup(host_.c_str());
        // An empty id answers NULL rather than "", which is what sends commandForNode on to the
        // MTMS text. Each string handed out is a strdup copy that the caller must free.
        if (id == hwctrl::kNodeHWControlNodeIdId)
            return id_.empty() ? nullptr : strdup(id_.c_str());
        return nullptr;
    }
    char* getMTMS() override { return mtms_.empty() ? nullptr : strdup(mtms_.c_str()); }
    // Records every state, repeated ones too, but answers 1 only on a change. A new node stands at
    // 127, so a first update to 127 answers 0 and one to 1 answers 1.
    int updatePowerStatus(uint32_t state) override {
        nimba::MutexLock lock(owner_->mutex_);
        updates_.push_back(state);
        const bool changed = status_ != static_cast<int>(state);
        status_ = static_cast<int>(state);
        return changed ? 1 : 0;
    }
    // Only lowers the class's count. The node itself stays owned by nodes_ or graveyard_.
    void release() override {
        nimba::MutexLock lock(owner_->mutex_);
        --owner_->outstanding_;
    }

    FakeNodes* owner_;
    const std::string host_, cp_, id_, mtms_;
    int status_ = 127;  // guarded by the owner's mutex, as is updates_
    std::vector<uint32_t> updates_;
};

FakeNodes::FakeNodes(ostrel_rmf::RMRmcp* rmcp)
    : ostrel_rmf::RMRccp(hwctrl::kNodeHwCtrlClassName, RM_OBJECT_TYPE_CLASS, rmcp) {}

FakeNodes::~FakeNodes() = default;

void FakeNodes::add(const std::string& host, const std::string& cp, const std::string& id,
                    const std::string& mtms) {
    nimba::MutexLock lock(mutex_);
    nodes_[host] = std::make_shared<Node>(this, host, cp, id, mtms);
}

void FakeNodes::remove(const std::string& host) {
    nimba::MutexLock lock(mutex_);
    auto it = nodes_.find(host);
    if (it == nodes_.end()) return;
    graveyard_.push_back(it->second);  // a holder may still use it
    nodes_.erase(it);
}

int FakeNodes::status(const std::string& host) const {
    nimba::MutexLock lock(mutex_);
    auto it = nodes_.find(host);
    return it == nodes_.end() ? -1 : it->second->status_;
}

// Sets the status without adding to updates_, so a test can prepare a state and still see only the
// states set through updatePowerStatus.
void FakeNodes::setStatus(const std::string& host, uint32_t state) {
    nimba::MutexLock lock(mutex_);
    auto it = nodes_.find(host);
    if (it != nodes_.end()) it->second->status_ = static_cast<int>(state);
}

std::vector<uint32_t> FakeNodes::updates(const std::string& host) const {
    nimba::MutexLock lock(mutex_);
    auto it = nodes_.find(host);
    return it == nodes_.end() ? std::vector<uint32_t>{} : it->second->updates_;
}

int FakeNodes::outstanding() const {
    nimba::MutexLock lock(mutex_);
    return outstanding_;
}

hwctrl::HwNode* FakeNodes::hostnameExists(const char* hostname, cu_error_t** err) {
    if (err != nullptr) *err = nullptr;
    nimba::MutexLock lock(mutex_);
    auto it = hostname != nullptr ? nodes_.find(hostname) : nodes_.end();
    if (it == nodes_.end()) return nullptr;
    // Counted under the same lock as the lookup. The raw pointer outlives a later remove() because
    // the graveyard keeps the node.
    ++outstanding_;
    return it->second.get();
}

hwctrl::HwNode* FakeNodes::nodeExists(const char* cp, const char* id, cu_error_t** err) {
    if (err != nullptr) *err = nullptr;
    if (cp == nullptr || id == nullptr) {
        ADD_FAILURE() << "a node lookup with a NULL name";
        return nullptr;
    }
    nimba::MutexLock lock(mutex_);
    for (auto& [host, node] : nodes_) {
        if (node->cp_ != cp) continue;
        // Whole texts are compared, so "7*m" does not find a node whose MTMS is "7*m*s". The empty
        // checks keep an id of "" from matching a node that lacks an id or MTMS.
        if ((!node->id_.empty() && node->id_ == id) ||
            (!node->mtms_.empty() && node->mtms_ == id)) {
            ++outstanding_;
            return node.get();
        }
    }
    return nullptr;
}

HwDaemon::HwDaemon() : clock(std::make_shared<ostrel_rmf::RMManualClock>()) {
    installTestPlugins();
    tolmrm_test::ensureTrace("_HCD");
    setHelperSourceLabel("HwCtrlCommon");
    // Set before createRCCP, so that the control point class is made with the manual clock and the
    // test's thread starter already in place.
    hwctrl::setHwCtrlSeams({.clock = clock, .threads = &threads});
    log = std::make_shared<tolmrm_test::SequenceLog>();
    rmcp = std::make_unique<VESKRMRmcp>("XELO.VESKRM", 1);
    rmcp->setEventSink(std::make_shared<tolmrm_test::RecordingEventSink>(log));
    cu_error_t* err = nullptr;
    points = dynamic_cast<HwCtrlPointRccp*>(rmcp->createRCCP("XELO.HwCtrlPoint", &err));
    EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
    cu_rel_error_1(err);
    nodes = new FakeNodes(rmcp.get());
}

// Polling stops while the node class still exists, since a running poll looks nodes up there. The
// reset in the body destroys the daemon before the threads member, whose address was given to the
// seams.
HwDaemon::~HwDaemon() {
    if (points != nullptr) points->stopPolling();
    rmcp->cleanup();
    rmcp.reset();
}

int HwDaemon::join(const std::string& host, const std::string& cp, const std::string& method,
                   const std::string& id) {
    // A node the test added beforehand, for example one with an MTMS text, is kept as it is; only
    // an unknown host (status -1) is added here.
    if (nodes->status(host) < 0) nodes->add(host, cp, id);
    cu_error_t* err = nullptr;
    int rc = points->createOrUpdateHwCtrlPointRsrc(cp.c_str(), method.c_str(), host.c_str(), &err);
    EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
    cu_rel_error_1(err);
    return rc;
}

int HwDaemon::leave(const std::string& host, const std::string& cp, const std::string& method) {
    cu_error_t* err = nullptr;
    int rc = points->removeNodeFromHwCtrlPoint(cp.c_str(), method.c_str(), host.c_str(), &err);
    EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
    cu_rel_error_1(err);
    return rc;
}

// The pointer returned holds no reservation, so it must not be used after the control point's last
// node has left.
HwCtrlPointRcp* HwDaemon::point(const std::string& cp, const std::string& method) {
    cu_error_t* err = nullptr;
    HwCtrlPointRcp* p = points->hwCtrlPointExists(cp.c_str(), method.c_str(), &err);
    cu_rel_error_1(err);
    if (p != nullptr) p->unreserve();  // the test holds the daemon, which holds the object
    return p;
}

void HwDaemon::advance(int64_t seconds) {
    // The clock counts in milliseconds: advance(45) moves it by 45000.
    clock->advance(seconds * 1000);
    points->schedule().waitIdle();
    points->waitForDetachedPolls();
    // Waited for a second time because a detached poll may queue further work on the schedule
    // before it ends.
    points->schedule().waitIdle();
}

void HwDaemon::settle() {
    points->waitForDetachedPolls();
    points->schedule().waitIdle();
}

std::string HwDaemon::trace() const { return tolmrm_test::traceText("_HCD"); }

}  // namespace hwctrl_test
