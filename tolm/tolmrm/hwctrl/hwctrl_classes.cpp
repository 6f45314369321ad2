// The hardware daemon's class rows, class table and creation order (see hwctrl_classes.h).
#include "hwctrl/hwctrl_classes.h"

#include <iterator>

#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"

namespace hwctrl {

constinit const tolmrm::ClassRow kHwCtrlPointClass{
    .className = kHwCtrlPointClassName, .factory = initHwCtrlPoint, .startText = "new HwCtrlPoint"};
constinit const tolmrm::ClassRow kNodeHwCtrlClass{
    .className = kNodeHwCtrlClassName, .factory = initNodeHwCtrl, .startText = "new NodeHwCtrl"};

namespace {
const tolmrm::ClassRow* const kResourceClasses[] = {&kHwCtrlPointClass, &kNodeHwCtrlClass};
// The node class hands its nodes to their control points as it makes them.
const tolmrm::ClassRow* const kCreationOrder[] = {&kHwCtrlPointClass, &kNodeHwCtrlClass};
static_assert(std::size(kCreationOrder) == std::size(kResourceClasses),
              "main makes every class of the table");
}  // namespace

constinit const std::span<const tolmrm::ClassRow* const> resourceClasses = kResourceClasses;
constinit const std::span<const tolmrm::ClassRow* const> creationOrder = kCreationOrder;

HwCtrlPointRccp* hwCtrlPoints(ostrel_rmf::RMRmcp* rmcp) {
    if (rmcp == nullptr) return nullptr;
    auto* daemon = dynamic_cast<tolmrm::DaemonRmcp*>(rmcp);
    ostrel_rmf::RMRccp* rccp = daemon != nullptr ? daemon->findClass(kHwCtrlPointClassName)
                                                 : rmcp->findRccpByName(kHwCtrlPointClassName);
    return dynamic_cast<HwCtrlPointRccp*>(rccp);
}

}  // namespace hwctrl
