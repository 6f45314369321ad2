// The shared process frame of the daemons (see daemon_frame.h): main's sequence, the daemon
// object and the resource manager control point with its class factory table.
#include "frame/daemon_frame.h"

#include <stdio.h>
#include <string.h>

#include <exception>

#include "frame/daemon_helpers.h"
#include "rmf/exceptions.h"
#include "tr/trace_manager.h"

namespace tolmrm {

namespace {
constexpr const char* kMainLabel = "TOLMRM main";

cu_error_t* packageMessage(int errorId, int index, const char* argument) {
    cu_error_t* err = nullptr;
    cu_pkg_error_1(&err, errorId, nullptr, TOLMRM_MESSAGE_CATALOG, TOLMRM_MESSAGE_SET, index,
                   tolmrmMessageText(index), argument);
    return err;
}

// Closes the logging environment after every thread that could log has ended: the shared
// handle is cleared first, so that nothing can reach a closed environment.
void closeLogging() {
    qz_jotl_ptr env = jotlHandle;
    jotlHandle = nullptr;
    if (env != nullptr) jotl_fini(env);
}

// The logging environment; a failure is traced under "TOLMRM main" and start-up goes on.
void openLogging(const DaemonProfile& profile) {
    int rc = jotl_init(&jotlHandle, profile.traceComponent, "nimba.server", TOLMRM_MESSAGE_CATALOG,
                       TOLMRM_MESSAGE_SET);
    if (rc == 0) return;
    cu_error_t* libraryError = jotl_get_error(jotlHandle);  // the environment's, not ours
    char* libraryText = nullptr;
    if (libraryError != nullptr) cu_get_errmsg_1(libraryError, &libraryText);
    nimba::ErrorPtr err;
    if (libraryText != nullptr) {
        cu_pkg_error_1(nimba::ErrorOut(err), profile.startupErrorId, nullptr,
                       TOLMRM_MESSAGE_CATALOG, TOLMRM_MESSAGE_SET, kMsgLogInitFailedText,
                       tolmrmMessageText(kMsgLogInitFailedText), rc, libraryText);
        cu_rel_errmsg_1(libraryText);
    } else {
        cu_pkg_error_1(nimba::ErrorOut(err), profile.startupErrorId, nullptr,
                       TOLMRM_MESSAGE_CATALOG, TOLMRM_MESSAGE_SET, kMsgLogInitFailed,
                       tolmrmMessageText(kMsgLogInitFailed), rc);
    }
    traceError(kMainLabel, __FILE__, __LINE__, err.get());
    if (jotlHandle != nullptr) closeLogging();  // a failed start leaves no environment behind
}

// The class createRCCP is making on this thread, and the control point making it.
thread_local const DaemonRmcp* tMakingRmcp = nullptr;
thread_local const char* tMakingClass = nullptr;

// Marks the class being made on this thread for the length of its construction.
class MakingClass {
  public:
    MakingClass(const DaemonRmcp* rmcp, const char* className)
        : rmcp_(tMakingRmcp), className_(tMakingClass) {
        tMakingRmcp = rmcp;
        tMakingClass = className;
    }
    ~MakingClass() {
        tMakingRmcp = rmcp_;
        tMakingClass = className_;
    }
    MakingClass(const MakingClass&) = delete;
    MakingClass& operator=(const MakingClass&) = delete;

  private:
    const DaemonRmcp* rmcp_;
    const char* className_;
};

void reportStartFailure(const DaemonProfile& profile, const std::exception& e) {
    fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
            profile.rmName, e.what());
    if (const auto* ce = dynamic_cast<const ostrel_base::CException*>(&e))
        fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (const auto* ee = dynamic_cast<const ostrel_base::CErrorException*>(&e)) {
        if (ee->getError() != nullptr) {
            char* text = nullptr;
            cu_get_errmsg_1(ee->getError(), &text);
            fprintf(stderr, "  Message=%s\n", text != nullptr ? text : "");
            cu_rel_errmsg_1(text);
        }
    }
    fflush(stderr);
}
}  // namespace

DaemonObject::DaemonObject(const DaemonProfile& profile, const char* name, unsigned options,
                           unsigned limits, const char* traceLevels, const char* traceSpec)
    : ostrel_rmf::RMDaemon(name, options, limits, traceLevels, traceSpec, 0) {
    // The base applied the trace levels; entry and exit are recorded once they are in force.
    traceId(TraceInfo, profile.traceIds.daemonCtorEntry);
    traceId(TraceInfo, profile.traceIds.daemonCtorExit);
}

DaemonRmcp::DaemonRmcp(const DaemonProfile& profile, const char* name, unsigned version)
    : ostrel_rmf::RMRmcp(name, version, nullptr, 0, 1), profile_(profile) {
    traceId(TraceInfo, profile_.traceIds.rmcpCtorEntry);
    tree_ = std::make_unique<ostrel_rmf::RMTree>(profile_.registryTreePath);
    traceId(TraceInfo, profile_.traceIds.rmcpCtorExit);
}

DaemonRmcp::~DaemonRmcp() { shutDown(nullptr); }

void DaemonRmcp::shutDown(const std::function<void(DaemonRmcp&)>& beforeCleanup) {
    if (shutDown_) return;
    shutDown_ = true;
    traceId(TraceInfo, profile_.traceIds.rmcpDtorEntry);
    stopServing();
    if (beforeCleanup) {
        try {
            beforeCleanup(*this);
        } catch (const std::exception& e) {
            tolmrminfo_trace("main: the stop step failed: %s", e.what());
        }
    }
    cleanup();
    traceId(TraceInfo, profile_.traceIds.rmcpDtorExit);
}

void DaemonRmcp::cleanup() {
    ostrel_rmf::RMRmcp::cleanup();
    tree_.reset();
}

ostrel_rmf::RMTree* DaemonRmcp::getTree() { return tree_.get(); }

ostrel_rmf::RMRccp* DaemonRmcp::createRCCP(const char* className, cu_error_t** err) {
    traceId(TraceInfo, profile_.traceIds.createEntry);
    if (err != nullptr) *err = nullptr;
    const char* name = className != nullptr ? className : "";
    for (const ClassRow* row : profile_.resourceClasses) {
        if (strcmp(row->className, name) != 0) continue;
        ostrel_rmf::RMRccp* rccp = nullptr;
        try {
            MakingClass making(this, row->className);
            rccp = row->factory(name, RM_OBJECT_TYPE_CLASS, this);
        } catch (...) {
            // Any failure of the class's constructor is answered by the record below; the
            // caller traces it.
            rccp = nullptr;
            if (err != nullptr)
                *err = packageMessage(kErrClassInitFailed, kMsgClassInitFailed, name);
        }
        traceId(TraceInfo, profile_.traceIds.createExit);
        return rccp;
    }
    if (err != nullptr) *err = packageMessage(RM_COMMON_ERR_BAD_CLASS, kMsgClassUnknown, name);
    traceId(TraceInfo, profile_.traceIds.createExit);
    return nullptr;
}

ostrel_rmf::RMRccp* DaemonRmcp::findClass(const char* className) {
    ostrel_rmf::RMRccp* rccp = findRccpByName(className);
    if (rccp != nullptr || tMakingRmcp != this || className == nullptr) return rccp;
    for (const ClassRow* row : profile_.resourceClasses) {
        if (strcmp(row->className, className) != 0) continue;
        tolmrminfo_trace("%s looked up %s before it was made", tMakingClass, className);
        nimba::MutexLock lock(lateLookupsMutex_);
        lateLookups_.push_back({tMakingClass, className});
        break;
    }
    return nullptr;
}

std::vector<DaemonRmcp::LateLookup> DaemonRmcp::lateLookups() const {
    nimba::MutexLock lock(lateLookupsMutex_);
    return lateLookups_;
}

void DaemonRmcp::asyncError(rm_async_error_level level, int errorCode, cu_error_t*) {
    traceIdValue(TraceErrors, profile_.traceIds.asyncError, static_cast<uint32_t>(errorCode));
    if (level == RM_ASYNC_ERROR_SEVERE) ostrel_rmf::RMDaemon::stop(kDaemonFailureStatus);
}

int runDaemon(const DaemonProfile& profile, const DaemonHooks& hooks,
              const std::function<std::unique_ptr<DaemonObject>()>& makeDaemon,
              const std::function<std::unique_ptr<DaemonRmcp>()>& makeRmcp) {
    setHelperSourceLabel(profile.helperLabel);
    std::unique_ptr<DaemonObject> daemon;
    std::unique_ptr<DaemonRmcp> rmcp;
    try {
        if (pTrace == nullptr) {
            pTrace = ostrel_base::CTraceManager::newComponent(profile.traceComponent,
                                                              traceCategories, 2);
            if (pTrace == nullptr) throw ostrel_rmf::RMNoTrace();
        }
        daemon = makeDaemon();
        rmcp = makeRmcp();
        if (profile.consoleTestAtStart) isOnAnKVZ();
        openLogging(profile);
        for (const ClassRow* cls : profile.creationOrder) {
            nimba::ErrorPtr err;
            ostrel_rmf::RMRccp* rccp = rmcp->createRCCP(cls->className, nimba::ErrorOut(err));
            if (rccp == nullptr) {
                traceError(kMainLabel, __FILE__, __LINE__, err.get());
                throw ostrel_rmf::RMOperError("main", __LINE__, __FILE__, cls->startText);
            }
        }
        if (hooks.attach) hooks.attach(*rmcp);
        rmcp->start();
        if (hooks.afterStart) hooks.afterStart(*rmcp);
    } catch (const std::exception& e) {
        reportStartFailure(profile, e);
        if (rmcp) rmcp->shutDown(hooks.beforeCleanup);
        rmcp.reset();
        closeLogging();
        daemon.reset();
        return kDaemonFailureStatus;
    }

    traceId(TraceInfo, profile.traceIds.beforeLoop);
    int status = daemon->handleVORL(0);
    // Serving ends before the control point's destructor begins (request threads call its
    // virtual operations); then the daemon's own stop step, then the classes go, ending their
    // schedules and dispatch threads and closing (writing) their registry tables.
    rmcp->shutDown(hooks.beforeCleanup);
    rmcp.reset();
    if (profile.closeLogAtStop) closeLogging();
    daemon.reset();
    traceIdValue(TraceInfo, profile.traceIds.afterLoop, static_cast<uint32_t>(status));
    return status;
}

}  // namespace tolmrm
