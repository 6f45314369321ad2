// The entry point of XELO.TOLMRMd: the domain daemon's frame, joined to WBX through the
// framework's link before the control point starts.
#include "domain/tolmrm_daemon.h"
#include "wbx/link.h"

int main() {
    tolmrm::DaemonHooks hooks;
    hooks.attach = [](tolmrm::DaemonRmcp& rmcp) { nimba::wbx::linkToWbx(rmcp); };
    return tolmrm::runDomainDaemon(hooks);
}
