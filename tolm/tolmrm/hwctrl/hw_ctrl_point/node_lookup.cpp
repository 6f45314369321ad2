// The node class as the control points see it (see node_lookup.h).
#include "hwctrl/hw_ctrl_point/node_lookup.h"

#include "frame/daemon_frame.h"
#include "rmf/rccp.h"

namespace hwctrl {

HwNode::~HwNode() = default;
NodeLookup::~NodeLookup() = default;

ostrel_rmf::RMRccp* nodeClassOf(ostrel_rmf::RMRmcp* rmcp) {
    if (rmcp == nullptr) return nullptr;
    auto* daemon = dynamic_cast<tolmrm::DaemonRmcp*>(rmcp);
    return daemon != nullptr ? daemon->findClass(kNodeHwCtrlClassName)
                             : rmcp->findRccpByName(kNodeHwCtrlClassName);
}

NodeLookup* nodeLookupOf(ostrel_rmf::RMRmcp* rmcp) {
    return dynamic_cast<NodeLookup*>(nodeClassOf(rmcp));
}

}  // namespace hwctrl
