// The classes of XELO.TOLMRMd and how they reach each other. Each class is written once, as a
// row (name, factory, start text); the class table resourceClasses (the order createRCCP
// searches) and creationOrder (the order main makes them) are lists of those rows. A class
// reaches another only through the typed accessors below, which look the class up at each
// call: they answer NULL for a class that is not made yet or that the daemon does not have,
// and every caller copes with that.
#pragma once

#include <span>

#include "frame/daemon_frame.h"

class ManagedNodeRccp;
class NodeGroupCallbacks;
class TolmCtrlRccp;

namespace domain {

inline constexpr const char* kTolmCtrlClassName = "XELO.TolmCtrl";
inline constexpr const char* kNodeGroupClassName = "XELO.NodeGroup";

extern const tolmrm::ClassRow kTolmCtrlClass;
extern const tolmrm::ClassRow kNodeAuthenticateClass;
extern const tolmrm::ClassRow kManagedNodeClass;
extern const tolmrm::ClassRow kNodeGroupClass;

// The class table, searched by createRCCP in this order for an exact name.
extern const std::span<const tolmrm::ClassRow* const> resourceClasses;
// The classes main makes, in this order: a class comes after every class its constructor
// looks up (XELO.TolmCtrl, NodeAuthenticate, ManagedNode, NodeGroup).
extern const std::span<const tolmrm::ClassRow* const> creationOrder;

// The class control points, or NULL.
TolmCtrlRccp* tolmCtrl(ostrel_rmf::RMRmcp* rmcp);
ManagedNodeRccp* managedNodes(ostrel_rmf::RMRmcp* rmcp);
// The node-group class as the other classes call it (its callbacks and its table).
NodeGroupCallbacks* nodeGroups(ostrel_rmf::RMRmcp* rmcp);

}  // namespace domain
