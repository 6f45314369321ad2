// The node table's side of partition tracking: the set-up at start, a node's (re)entry in the
// partition list and the power status the partition list gives. Outside partition mode the
// power status is the one last stored from the hardware daemon's events.
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"

void ManagedNodeRccp::_startPartitionTracking() {}

void ManagedNodeRcp::addPartitionEntry() {}

uint32_t ManagedNodeRcp::getPowerStatus() const {
    nimba::MutexLock lock(statusMutex_);
    return powerStatus_;
}
