// The entry point of XELO.VESKRMd: the hardware daemon's frame, joined to WBX through the
// framework's link before the control point starts.
#include "hwctrl/veskrm_daemon.h"
#include "wbx/link.h"

int main() {
    tolmrm::DaemonHooks hooks;
    hooks.attach = [](tolmrm::DaemonRmcp& rmcp) { nimba::wbx::linkToWbx(rmcp); };
    return hwctrl::runHwDaemon(hooks);
}
