// XELO.TOLMRMd's values for the shared frame, its class factory table and its start order.
#include "domain/tolmrm_daemon.h"

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"

namespace {
// Rows of (class name, factory), searched in this order. Later classes add their rows here.
const tolmrm::ClassFactoryEntry resourceClasses[] = {
    {"XELO.TolmCtrl", initTolmCtrl},
    {"XELO.ManagedNode", initManagedNode},
};
constexpr size_t numberOfClasses = sizeof resourceClasses / sizeof resourceClasses[0];

// The classes main makes, in this order (XELO.TolmCtrl first: other classes look it up).
const tolmrm::StartClass startClasses[] = {
    {"XELO.TolmCtrl", "new TolmCtrl"},
    {"XELO.ManagedNode", "new ManagedNode"},
};

const tolmrm::DaemonProfile kProfile = {
    "XELO.TOLMRM",
    "_TLD",
    "*:Errors=255,_RMF:Info=2,_TLD:Info=1",
    "*:*=255",
    "Common",
    267,
    "/var/qz/KX/registry/local_tree",
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
    resourceClasses,
    numberOfClasses,
    startClasses,
    sizeof startClasses / sizeof startClasses[0],
    true,
    true,
};
}  // namespace

TOLMRMDaemon::TOLMRMDaemon(const char* name, unsigned options, unsigned limits,
                           const char* traceLevels, const char* traceSpec)
    : tolmrm::DaemonObject(kProfile, name, options, limits, traceLevels, traceSpec) {}

TOLMRMRmcp::TOLMRMRmcp(const char* name, unsigned version)
    : tolmrm::DaemonRmcp(kProfile, name, version) {}

namespace tolmrm {

const DaemonProfile& domainDaemonProfile() { return kProfile; }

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
