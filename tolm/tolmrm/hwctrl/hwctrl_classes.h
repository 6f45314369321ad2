// The classes of XELO.VESKRMd and how they reach each other. Each class is written once, as a
// row (name, factory, start text); the class table resourceClasses (the order createRCCP
// searches) and creationOrder (the order main makes them) are lists of those rows. The node
// class XELO.NodeHwCtrl comes after XELO.HwCtrlPoint (its constructor hands every node to its
// control point); the control points reach it through hw_ctrl_point/node_lookup.h.
#pragma once

#include <span>

#include "frame/daemon_frame.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"

class HwCtrlPointRccp;

namespace hwctrl {

inline constexpr const char* kHwCtrlPointClassName = "XELO.HwCtrlPoint";

extern const tolmrm::ClassRow kHwCtrlPointClass;
extern const tolmrm::ClassRow kNodeHwCtrlClass;

extern const std::span<const tolmrm::ClassRow* const> resourceClasses;
extern const std::span<const tolmrm::ClassRow* const> creationOrder;

// The class control point of XELO.HwCtrlPoint, or NULL.
HwCtrlPointRccp* hwCtrlPoints(ostrel_rmf::RMRmcp* rmcp);

}  // namespace hwctrl
