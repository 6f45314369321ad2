// The node-facing WBX calls of the node table, made through the owner's NodeWBXClient. Until
// the node sessions exist there is no entry on a node to remove: that answers success.
#include "domain/node_wbx/node_wbx_iface.h"

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_wbx/node_wbx_client.h"

int NodeWBXIface::removeMgmtSvrInfo(const char* nodeHost, const char* serverName) {
    (void)nodeHost;
    (void)serverName;
    return 0;
}

int NodeWBXIface::endSession(void* session) {
    return owner_->getWBXClient().mc_end_session_1(session);
}
