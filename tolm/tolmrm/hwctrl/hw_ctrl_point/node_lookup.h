// What the hardware control points need of the node class XELO.NodeHwCtrl: finding a node by
// host name or by its identifier at a control point, reading its host name and control-point
// node id, its MTMS text, and setting its power status. The node class control point
// implements NodeLookup and is found by its class name on the daemon's control point at each
// use (nodeLookupOf), so a daemon without the class simply finds no nodes.
//
// A node handed out by a lookup is reserved; the caller hands it back with release() as soon
// as it has what it needs. All calls may come from any thread (polls, retries, plug-in event
// threads) and never call into a power plug-in.
#pragma once

#include <cstdint>

#include "cu/cu.h"
#include "rmf/rmcp.h"

namespace hwctrl {

// The node class's name.
inline constexpr const char* kNodeHwCtrlClassName = "XELO.NodeHwCtrl";
// Attribute ids of a node resource that the control points read.
inline constexpr int kNodeHostnameId = 3;
inline constexpr int kNodeHWControlNodeIdId = 5;

class HwNode {
  public:
    virtual ~HwNode();
    // A malloc'd copy of string attribute id (kNodeHostnameId, kNodeHWControlNodeIdId), or
    // NULL when it is not stored.
    virtual char* getCurStrAttrValue(int id) = 0;
    // A malloc'd copy of the node's MTMS text (LParID, HWModel and HWSerialNum joined by "*"),
    // or NULL when it has none.
    virtual char* getMTMS() = 0;
    // Sets the node's PowerStatus and reports a change to monitoring clients; answers 1 when
    // the state changed, else 0.
    virtual int updatePowerStatus(uint32_t state) = 0;
    // Hands the node back (the lookup's reservation).
    virtual void release() = 0;
};

class NodeLookup {
  public:
    virtual ~NodeLookup();
    // The node of a host name, reserved, or NULL (*err gets a caller-owned record when the
    // lookup failed rather than found nothing).
    virtual HwNode* hostnameExists(const char* hostname, cu_error_t** err) = 0;
    // The node that control point cp knows by id (its HWControlNodeId, or its MTMS text),
    // reserved, or NULL.
    virtual HwNode* nodeExists(const char* cp, const char* id, cu_error_t** err) = 0;
};

// The node class control point of the daemon of rmcp, or NULL when it has none.
ostrel_rmf::RMRccp* nodeClassOf(ostrel_rmf::RMRmcp* rmcp);
// The same as the control points use it, or NULL.
NodeLookup* nodeLookupOf(ostrel_rmf::RMRmcp* rmcp);

}  // namespace hwctrl
