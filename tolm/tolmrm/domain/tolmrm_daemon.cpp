// XELO.TOLMRMd's values for the shared frame; its classes are in domain_classes.cpp.
#include "domain/tolmrm_daemon.h"

#include "domain/domain_classes.h"
#include "frame/tolmrm_ids.h"

namespace {
// The single set of constants that the daemon object, the control point and runDaemon all receive,
// so the three agree on names, trace settings and class lists.
const tolmrm::DaemonProfile kProfile = {
    .rmName = "XELO.TOLMRM",
    .traceComponent = "_TLD",
    .traceLevels = "*:Errors=255,_RMF:Info=2,_TLD:Info=1",
    .traceSpec = "*:*=255",
    .helperLabel = "Common",
    .startupErrorId = kErrDomainFailure,
    .registryTreePath = "/var/qz/KX/registry/local_tree",
    .traceIds = {.beforeLoop = 0,
                 .afterLoop = 1,
                 .daemonCtorEntry = 2,
                 .daemonCtorExit = 3,
                 .rmcpCtorEntry = 4,
                 .rmcpCtorExit = 5,
                 .rmcpDtorEntry = 6,
                 .rmcpDtorExit = 7,
                 .createEntry = 8,
                 .createExit = 9,
                 .asyncError = 10},
    .resourceClasses = domain::resourceClasses,
    .creationOrder = domain::creationOrder,
    .consoleTestAtStart = true,
    .closeLogAtStop = true,
};
}  // namespace

// The base takes the whole profile and, separately, the name and trace strings; runDomainDaemon
// fills those from the same profile.
TOLMRMDaemon::TOLMRMDaemon(const char* name, unsigned options, unsigned limits,
                           const char* traceLevels, const char* traceSpec)
    : tolmrm::DaemonObject(kProfile, name, options, limits, traceLevels, traceSpec) {}

TOLMRMRmcp::TOLMRMRmcp(const char* name, unsigned version)
    : tolmrm::DaemonRmcp(kProfile, name, version) {}

namespace tolmrm {

// Refers to the one static object, so the reference stays valid while the process runs.
const DaemonProfile& domainDaemonProfile() { return kProfile; }

// Passes two factories instead of finished objects, which leaves it to runDaemon when each is
// built. They need no captures because kProfile has static storage.
int runDomainDaemon(const DaemonHooks& hooks) {
    return runDaemon(
        kProfile, hooks,
        [] {
            return std::make_unique<TOLMRMDaemon>(kProfile.rmName, 0x40000, 0x500000,
                                                  kProfile.traceLevels, kProfile.traceSpec);
        },
        [] { return std::make_unique<TOLMRMRmcp>(kProfile.rmName, 1); });
}

}  // namespace tolmrm
