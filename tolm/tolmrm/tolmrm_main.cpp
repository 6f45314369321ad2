// The entry point of XELO.TOLMRMd: the domain daemon's frame, joined to WBX through the
// framework's link when the build has it.
#include "tolmrm_daemon.h"

#ifdef TOLMRM_HAVE_WBX_LINK
#include "rmf/wbx_link.h"
#endif

int main() {
    tolmrm::DaemonHooks hooks;
#ifdef TOLMRM_HAVE_WBX_LINK
    hooks.attach = [](tolmrm::DaemonRmcp& rmcp) { nimba::wbx::attachToWbx(rmcp); };
#endif
    return tolmrm::runDomainDaemon(hooks);
}
