// Node-group callbacks of the node table. Until node groups exist there is nothing to
// recompute.
#include "domain/node_group/node_group_rccp.h"

void NodeGroupRccp::nodeAddCB() {}

void NodeGroupRccp::nodeAttrChangeCB() {}

void NodeGroupRccp::nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) {
    (void)oldHostname;
    (void)newHostname;
}
