// The domain daemon's class rows, its class table and creation order, and the typed accessors
// (see domain_classes.h).
#include "domain/domain_classes.h"

#include <iterator>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "domain/node_group/node_group_callbacks.h"
#include "domain/node_group/node_group_rccp.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/managed_node_attr_ids.h"

namespace domain {

namespace {

// A class by name: through the daemon's control point, which notices a lookup that the
// creation order makes too early, or straight from the framework for another control point.
template <typename T>
T* lookUp(ostrel_rmf::RMRmcp* rmcp, const char* className) {
    // A null control point gives NULL here, before any cast, so each accessor below can be called
    // with one.
    if (rmcp == nullptr) return nullptr;
    // The run-time type of rmcp picks the path: a DaemonRmcp answers through findClass, while for
    // another RMRmcp this cast yields NULL and the framework's findRccpByName is asked instead.
    auto* daemon = dynamic_cast<tolmrm::DaemonRmcp*>(rmcp);
    ostrel_rmf::RMRccp* rccp =
        daemon != nullptr ? daemon->findClass(className) : rmcp->findRccpByName(className);
    // A class that was not found stays NULL through the cast, and one that is not a T becomes NULL
    // too, so callers have a single failure value to test.
    return dynamic_cast<T*>(rccp);
}

}  // namespace

// constinit makes the compiler reject a row that would need run-time initialisation, so the rows
// are complete before any constructor of a static object can read them.
constinit const tolmrm::ClassRow kTolmCtrlClass{
    .className = kTolmCtrlClassName, .factory = initTolmCtrl, .startText = "new TolmCtrl"};
constinit const tolmrm::ClassRow kNodeAuthenticateClass{.className = node_authenticate::kClassName,
                                                        .factory = initNodeAuthenticate,
                                                        .startText = "new NodeAuthenticate"};
constinit const tolmrm::ClassRow kManagedNodeClass{.className = managed_node::kManagedNodeClassName,
                                                   .factory = initManagedNode,
                                                   .startText = "new ManagedNode"};
constinit const tolmrm::ClassRow kNodeGroupClass{
    .className = kNodeGroupClassName, .factory = initNodeGroup, .startText = "new NodeGroup"};

namespace {
// Holds pointers to the rows, not copies, so both lists share one definition of each class.
const tolmrm::ClassRow* const kResourceClasses[] = {&kTolmCtrlClass, &kNodeAuthenticateClass,
                                                    &kManagedNodeClass, &kNodeGroupClass};
constexpr size_t numberOfClasses = std::size(kResourceClasses);
const tolmrm::ClassRow* const kCreationOrder[] = {&kTolmCtrlClass, &kNodeAuthenticateClass,
                                                  &kManagedNodeClass, &kNodeGroupClass};
// Compares lengths only, here 4 and 4: a row added to one list alone stops the build, but which
// rows are listed is not compared.
static_assert(std::size(kCreationOrder) == numberOfClasses, "main makes every class of the table");
}  // namespace

// The spans only view the arrays above, which have static storage and so stay valid for the whole
// run.
constinit const std::span<const tolmrm::ClassRow* const> resourceClasses = kResourceClasses;
constinit const std::span<const tolmrm::ClassRow* const> creationOrder = kCreationOrder;

TolmCtrlRccp* tolmCtrl(ostrel_rmf::RMRmcp* rmcp) {
    return lookUp<TolmCtrlRccp>(rmcp, kTolmCtrlClassName);
}

ManagedNodeRccp* managedNodes(ostrel_rmf::RMRmcp* rmcp) {
    return lookUp<ManagedNodeRccp>(rmcp, managed_node::kManagedNodeClassName);
}

NodeGroupCallbacks* nodeGroups(ostrel_rmf::RMRmcp* rmcp) {
    return lookUp<NodeGroupCallbacks>(rmcp, kNodeGroupClassName);
}

}  // namespace domain
