// The class control point of XELO.NodeGroup, as far as the node table calls it: after each
// change of the node table the node table finds this class by name and tells it, so that the
// groups' memberships follow. This file holds those entry points.
#pragma once

#include "rmf/rmf.h"

class NodeGroupRccp : public ostrel_rmf::RMRccp {
  public:
    NodeGroupRccp(const char* className, rm_object_type type, ostrel_rmf::RMRmcp* controlPoint)
        : RMRccp(className, type, controlPoint) {}

    // A managed node was defined.
    void nodeAddCB();
    // Attributes of a managed node changed.
    void nodeAttrChangeCB();
    // A managed node was removed (newHostname NULL) or its host name changed.
    void nodeDelOrChangeCB(const char* oldHostname, const char* newHostname);
};
