// A hardware daemon in one test process: the daemon's control point with XELO.HwCtrlPoint made
// through createRCCP, a fake node class under the name XELO.NodeHwCtrl (the node lookup the
// control points use), a manual clock for the schedule, thread creation that a test can make
// fail, the test plug-ins in the root, and a recorder of notifications.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/testing/tolmrm_test_support.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/veskrm_daemon.h"
#include "rmf/rccp.h"
#include "rmf/schedule.h"
#include "test_plugins.h"

namespace hwctrl_test {

// Thread creation that fails while failures > 0 (each failure counts one down), without the
// one-second pauses.
class TestThreads : public hwctrl::ThreadStarter {
  public:
    int create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) override;
    void pauseBetweenAttempts() override {}
    void failNext(int n);
    int creations() const;

  private:
    mutable nimba::Mutex mutex_;
    int failures_ GUARDED_BY(mutex_) = 0;
    int creations_ GUARDED_BY(mutex_) = 0;
};

// The node class as the control points see it: nodes by host name, with their id at their
// control point and MTMS, the states set on them and the reservations they hold.
class FakeNodes : public ostrel_rmf::RMRccp, public hwctrl::NodeLookup {
  public:
    explicit FakeNodes(ostrel_rmf::RMRmcp* rmcp);
    ~FakeNodes() override;

    // A node of control point cp (id: its HWControlNodeId, "" for none; mtms: its MTMS text).
    void add(const std::string& host, const std::string& cp, const std::string& id,
             const std::string& mtms = "");
    void remove(const std::string& host);
    // The node's PowerStatus (127 when it joined; -1 for an unknown host).
    int status(const std::string& host) const;
    void setStatus(const std::string& host, uint32_t state);
    // Every state set on the node, in order.
    std::vector<uint32_t> updates(const std::string& host) const;
    // Reservations handed out and not yet released.
    int outstanding() const;

    hwctrl::HwNode* hostnameExists(const char* hostname, cu_error_t** err) override;
    hwctrl::HwNode* nodeExists(const char* cp, const char* id, cu_error_t** err) override;

  private:
    class Node;
    // Also guards each node's status and updates.
    mutable nimba::Mutex mutex_;
    std::map<std::string, std::shared_ptr<Node>> nodes_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<Node>> graveyard_ GUARDED_BY(mutex_);  // removed nodes
    int outstanding_ GUARDED_BY(mutex_) = 0;
};

class HwDaemon {
  public:
    // Installs the test plug-ins, the seams and the trace, and makes the classes.
    HwDaemon();
    // Stops the polls and plug-ins in order, then destroys the control point.
    ~HwDaemon();

    // createOrUpdateHwCtrlPointRsrc for a node that the fake node class knows (added first).
    int join(const std::string& host, const std::string& cp, const std::string& method,
             const std::string& id);
    int leave(const std::string& host, const std::string& cp, const std::string& method);
    // The control point of (cp, method), not reserved (NULL when there is none).
    HwCtrlPointRcp* point(const std::string& cp, const std::string& method);
    // Moves the clock and waits until the schedule has acted and no detached poll runs.
    void advance(int64_t seconds);
    // Waits until no detached poll runs.
    void settle();
    std::string trace() const;
    std::vector<std::string> notifications() const { return log->items(); }

    std::shared_ptr<ostrel_rmf::RMManualClock> clock;
    TestThreads threads;
    std::shared_ptr<tolmrm_test::SequenceLog> log;
    std::unique_ptr<VESKRMRmcp> rmcp;
    HwCtrlPointRccp* points = nullptr;
    FakeNodes* nodes = nullptr;  // owned by the framework
};

}  // namespace hwctrl_test
