// The node-facing WBX calls of the node table. Until the node sessions exist there is no entry
// on a node to remove and no session to end: both answer success.
#include "domain/node_wbx/node_wbx_iface.h"

int NodeWBXIface::removeMgmtSvrInfo(const char* nodeHost, const char* serverName) {
    (void)nodeHost;
    (void)serverName;
    return 0;
}

int NodeWBXIface::endSession(void* session) {
    (void)session;
    return 0;
}
