// XELO.AuditRM, the simulated audit-log resource manager daemon: serves XELO.AuditLog and
// XELO.AuditLogTemplate through the local wbxd until SIGTERM, SIGINT or the subsystem
// controller's stop request. Fault switches: AUDITRM_FAULTS (see audit_faults.h).
#include <stdio.h>

#include <exception>

#include "audit_rm.h"
#include "rmf/rmf.h"
#include "wbx/link.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        fprintf(stdout,
                "usage: %s\n  The simulated audit-log resource manager XELO.AuditRM.\n"
                "  Environment: NIMBA_ROOT, AUDITRM_FAULTS (deny, error, delay=MS, die,\n"
                "  duplicates, comma-separated).\n",
                argv[0]);
        return 2;
    }
    // Made first, so that every thread started later keeps the stop signals blocked.
    ostrel_rmf::RMDaemon daemon("XELO.AuditRM", 0x40000, 0x500000, "", "", 0);
    try {
        auditrm::AuditRmcp rmcp;
        auto link = nimba::wbx::linkToWbx(rmcp);
        rmcp.start();
        int status = daemon.handleVORL();
        rmcp.cleanup();
        return status;
    } catch (const std::exception& e) {
        fprintf(stderr, "XELO.AuditRM: %s\n", e.what());
        return 1;
    }
}
