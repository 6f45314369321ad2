// The node table's side of the distributed node table and the WBX sessions: publishing rows
// (through the class's NodeWBXClient), the start-up chain, the local power-status
// registration, the "SyncData" action and the end of the sessions at stop. Until the
// distributed tables exist, nothing is registered and "SyncData" refuses its input.
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "domain/node_wbx/node_wbx_iface.h"

using namespace ostrel_rmf;

int ManagedNodeRccp::addNodeWBXD(const char* host) { return wbxClient_->addNodeRow(host); }

int ManagedNodeRccp::removeNodeWBXD(const char* host) { return wbxClient_->removeNodeRow(host); }

int ManagedNodeRccp::updateNodeWBXD(const char* oldHost, unsigned long long oldUid,
                                    const char* newHost, unsigned long long newUid) {
    return wbxClient_->updateNodeRow(oldHost, oldUid, newHost, newUid);
}

void ManagedNodeRccp::scheduleLocalWBXEventReg(unsigned seconds) { (void)seconds; }

void ManagedNodeRccp::_endWBXSessions() {
    if (distributedSession_ != nullptr && wbxIface_) wbxIface_->endSession(distributedSession_);
    distributedSession_ = nullptr;
    distributedRegId_ = 0;
    if (localSession_ != nullptr && wbxIface_) wbxIface_->endSession(localSession_);
    localSession_ = nullptr;
    localRegId_ = 0;
}

void initializeDistributedWBXInfo(void* rccp) { (void)rccp; }

void ManagedNodeRcp::syncData(RMActionResponse* response, int index,
                              const qz_structured_data_t* input) {
    (void)input;
    nimba::ErrorPtr err(pkg_error(kErrBadActionInput, kMsgBadActionInput, "syncData", nullptr));
    response->error(index, err.get());
}
