// XELO.VESKRMd's values for the shared frame and its steps around serving; its classes are in
// hwctrl_classes.cpp.
#include "hwctrl/veskrm_daemon.h"

#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"

namespace {
const tolmrm::DaemonProfile kProfile = {
    .rmName = "XELO.VESKRM",
    .traceComponent = "_HCD",
    .traceLevels = "*:Errors=255,_RMF:Info=2,_HCD:Info=1",
    .traceSpec = "*:*=255",
    .helperLabel = "HwCtrlCommon",
    .startupErrorId = 512,
    .registryTreePath = "/var/qz/KX/registry/local_tree",
    .traceIds = {.beforeLoop = 103,
                 .afterLoop = 104,
                 .daemonCtorEntry = 105,
                 .daemonCtorExit = 106,
                 .rmcpCtorEntry = 107,
                 .rmcpCtorExit = 108,
                 .rmcpDtorEntry = 109,
                 .rmcpDtorExit = 110,
                 .createEntry = 111,
                 .createExit = 112,
                 .asyncError = 113},
    .resourceClasses = hwctrl::resourceClasses,
    .creationOrder = hwctrl::creationOrder,
    .consoleTestAtStart = false,
    .closeLogAtStop = false,  // the logging environment lives until the process ends
};
}  // namespace

VESKRMDaemon::VESKRMDaemon(const char* name, unsigned options, unsigned limits,
                           const char* traceLevels, const char* traceSpec)
    : tolmrm::DaemonObject(kProfile, name, options, limits, traceLevels, traceSpec) {}

VESKRMRmcp::VESKRMRmcp(const char* name, unsigned version)
    : tolmrm::DaemonRmcp(kProfile, name, version) {}

namespace hwctrl {

const tolmrm::DaemonProfile& hwDaemonProfile() { return kProfile; }

tolmrm::DaemonHooks hwDaemonHooks(tolmrm::DaemonHooks hooks) {
    auto afterStart = hooks.afterStart;
    hooks.afterStart = [afterStart](tolmrm::DaemonRmcp& rmcp) {
        if (afterStart) afterStart(rmcp);
        // The request loop begins only when the first poll of every stored control point
        // has ended.
        if (HwCtrlPointRccp* points = hwCtrlPoints(&rmcp)) points->DoInitialPoll();
    };
    auto beforeCleanup = hooks.beforeCleanup;
    hooks.beforeCleanup = [beforeCleanup](tolmrm::DaemonRmcp& rmcp) {
        if (beforeCleanup) beforeCleanup(rmcp);
        // The mirror, schedules, one-node polls and plug-ins end while every class is whole.
        if (auto* nodes = dynamic_cast<NodeHwCtrlRccp*>(hwctrl::nodeClassOf(&rmcp)))
            nodes->stopMirror();
        if (HwCtrlPointRccp* points = hwCtrlPoints(&rmcp)) points->stopPolling();
    };
    return hooks;
}

int runHwDaemon(const tolmrm::DaemonHooks& hooks) {
    return tolmrm::runDaemon(
        kProfile, hwDaemonHooks(hooks),
        [] {
            return std::make_unique<VESKRMDaemon>(kProfile.rmName, 0x40000, 0x500000,
                                                  kProfile.traceLevels, kProfile.traceSpec);
        },
        [] { return std::make_unique<VESKRMRmcp>(kProfile.rmName, 1); });
}

}  // namespace hwctrl
