// The process frame that both resource-manager daemons stand on: the daemon object, the
// resource manager control point with its registry tree and its table of class factories, and
// the start-up / serve / stop sequence of main. Everything that differs between the daemons is
// a field of DaemonProfile (names, trace component, helper label, start-up error id, trace
// ids, classes, whether the console test runs and the logging environment is closed, and a
// step between registration and the request loop).
//
// main, in order: the trace component; the daemon object; the control point (which makes the
// registry tree); the console test; the logging environment (a failure is traced and start-up
// goes on without audit logging); the class control points in the profile's start order; the
// link to WBX and the start of the control point; the request loop; then serving stops, the
// daemon's own stop step runs, the control point is destroyed (every request, schedule and
// dispatch thread has ended then), the logging
// environment closed and the daemon object destroyed. An exception during start-up prints
// "Cannot start resource manager <name> due to exception <text>, see trace file" (plus the
// error code and the record's message where the exception has them) on standard error and
// answers a failure status without entering the request loop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/thread_annotations.h"
#include "rmf/daemon.h"
#include "rmf/rccp.h"
#include "rmf/registry.h"
#include "rmf/rmcp.h"

namespace tolmrm {

class DaemonRmcp;

// Makes the class control point of a class: allocates it and constructs it with the same
// three arguments. An exception of the constructor passes on (nothing stays allocated).
using ClassFactory = ostrel_rmf::RMRccp* (*)(const char* className, rm_object_type objectType,
                                             DaemonRmcp* rmcp);

// One class of a daemon, written once: its name, its factory, and the text of the exception
// main throws when the class cannot be made at start.
struct ClassRow {
    const char* className;
    ClassFactory factory;
    const char* startText;  // "new TolmCtrl"
};

// Trace ids of the frame (component of the profile; Info unless said).
struct FrameTraceIds {
    int beforeLoop;       // before the request loop
    int afterLoop;        // after it, value: the exit status
    int daemonCtorEntry;  // daemon object constructor
    int daemonCtorExit;
    int rmcpCtorEntry;  // control point constructor
    int rmcpCtorExit;
    int rmcpDtorEntry;  // control point destructor
    int rmcpDtorExit;
    int createEntry;  // createRCCP
    int createExit;
    int asyncError;  // asyncError (Errors), value: the error code
};

struct DaemonProfile {
    const char* rmName;            // "XELO.TOLMRM"
    const char* traceComponent;    // "_TLD"; also the logging component id
    const char* traceLevels;       // "*:Errors=255,_RMF:Info=2,_TLD:Info=1"
    const char* traceSpec;         // "*:*=255"
    const char* helperLabel;       // "Common": the helpers' source label in log entries
    int startupErrorId;            // kErrDomainFailure: the error id of a failed logging start
    const char* registryTreePath;  // "/var/qz/KX/registry/local_tree"
    FrameTraceIds traceIds;
    // The class table, searched by createRCCP in this order for an exact name.
    std::span<const ClassRow* const> resourceClasses;
    // The classes main makes, in this order: a class whose constructor looks another up comes
    // after it.
    std::span<const ClassRow* const> creationOrder;
    bool consoleTestAtStart;  // main runs isOnAnKVZ() for its trace line
    bool closeLogAtStop;      // main closes the logging environment after the loop
};

// Steps main takes from outside the frame, so that tests and both daemons plug in what they
// need: the link to WBX (before start), a step after start (the hardware daemon's initial
// poll), and a step at stop once no request is served any more and before the class control
// points are destroyed (the hardware daemon ends its polls and plug-ins there while every
// class is whole; it also runs after a failed start that made classes). Any may be empty.
struct DaemonHooks {
    std::function<void(DaemonRmcp&)> attach;
    std::function<void(DaemonRmcp&)> afterStart;
    std::function<void(DaemonRmcp&)> beforeCleanup;
};

// The daemon object: the framework's daemon with the profile's trace ids around its
// construction. No state of its own.
class DaemonObject : public ostrel_rmf::RMDaemon {
  public:
    DaemonObject(const DaemonProfile& profile, const char* name, unsigned options, unsigned limits,
                 const char* traceLevels, const char* traceSpec);
};

// The resource manager control point of a daemon: owns the registry tree, makes class control
// points from the profile's factory table, and stops the daemon on a severe asynchronous
// error.
class DaemonRmcp : public ostrel_rmf::RMRmcp {
  public:
    // Base (name, version, no class list, 0, 1); makes the registry tree on the profile's
    // path.
    DaemonRmcp(const DaemonProfile& profile, const char* name, unsigned version);
    // Runs shutDown() when it has not run. A control point that served requests is shut down
    // before it is destroyed, so that no request thread runs while its destructors do.
    ~DaemonRmcp() override;

    // The control point's stop, once: the profile's destructor-entry trace id, serving stops,
    // the daemon's stop step (when given) runs while every class is whole, cleanup() destroys
    // the classes and the tree, then the destructor-exit trace id. Later calls do nothing.
    void shutDown(const std::function<void(DaemonRmcp&)>& beforeCleanup);

    ostrel_rmf::RMTree* getTree() override;
    // The class control point of className (exact, case-sensitive match in the factory
    // table), or NULL with a caller-owned record in *err: RM_COMMON_ERR_BAD_CLASS / 2655-003 for a
    // class that is not in the table, kErrClassInitFailed / 2655-004 when its constructor throws.
    // Neither is traced or logged here.
    ostrel_rmf::RMRccp* createRCCP(const char* className, cu_error_t** err) override;
    // Traces the error code; a severe error stops the daemon with a failure status through the
    // request loop, so that the class control points are destroyed (and their registry tables
    // written) before the process ends.
    void asyncError(rm_async_error_level level, int errorCode, cu_error_t* err) override;

    // The base's cleanup, then the registry tree is deleted. Idempotent.
    void cleanup();

    // The class control point of className, or NULL when it is not made (yet). This is how
    // the classes find each other. A lookup from the constructor of a class that createRCCP
    // is making, of a class of the table that is not made yet, means the creation order has
    // that class too late: it is traced and kept in lateLookups().
    ostrel_rmf::RMRccp* findClass(const char* className);
    struct LateLookup {
        std::string maker;   // the class whose constructor looked
        std::string wanted;  // the class it did not find
    };
    std::vector<LateLookup> lateLookups() const;

    const DaemonProfile& profile() const { return profile_; }

  private:
    const DaemonProfile& profile_;
    std::unique_ptr<ostrel_rmf::RMTree> tree_;
    bool shutDown_ = false;  // main's thread only (after serving, or in the destructor)
    mutable nimba::Mutex lateLookupsMutex_;
    std::vector<LateLookup> lateLookups_ GUARDED_BY(lateLookupsMutex_);
};

// The exit status of a daemon whose start failed, or which a severe error stopped.
constexpr int kDaemonFailureStatus = 1;

// main's whole sequence for a profile; answers the exit status. makeDaemon and makeRmcp build
// the daemon's own classes (TOLMRMDaemon, TOLMRMRmcp, ...).
int runDaemon(const DaemonProfile& profile, const DaemonHooks& hooks,
              const std::function<std::unique_ptr<DaemonObject>()>& makeDaemon,
              const std::function<std::unique_ptr<DaemonRmcp>()>& makeRmcp);

}  // namespace tolmrm
