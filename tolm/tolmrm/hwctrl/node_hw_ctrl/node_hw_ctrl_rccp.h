// The class control point of XELO.NodeHwCtrl, the nodes under hardware control: one resource
// per managed node, made, changed and removed by the mirror of XELO.ManagedNode (or by a
// client's define and undefine), and the lookups the control points, their polls and the
// actions use (it is their hwctrl::NodeLookup).
//
// Construction opens "/XELO/NodeHwCtrl/Class" and "/XELO/NodeHwCtrl/Resources" (with the
// selection "NodeIDs==0x<node id>" unless the cluster is "KX") and removes the rows an earlier
// run stored: the mirror builds every node again, and a row without its object would make a
// second resource for the same node. XELO.HwCtrlPoint must exist first (nodes join their
// control points as they are made).
//
// Locks: the class holds none around its table or resources; nodes handed out are reserved
// and the caller releases them. No lock is held while XELO.HwCtrlPoint is called.
#pragma once

#include "cu/thread_annotations.h"
#include "frame/family/family_rccp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rcp.h"
#include "rmf/registry.h"

namespace tolmrm {
class DaemonRmcp;
}

class NodeHwCtrlRccp : public tolmrm::FamilyRccp, public hwctrl::NodeLookup {
  public:
    NodeHwCtrlRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp);
    ~NodeHwCtrlRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override;
    ostrel_rmf::RMMonitor* getMonitor() override;
    void defineResource(ostrel_rmf::RMDefineResourceResponse* response,
                        const qz_structured_data_t* options, const rm_attribute_value_t* attrs,
                        uint32_t count) override;
    void undefineResources(ostrel_rmf::RMUndefineResourcesResponse* response,
                           const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                           uint32_t count) override;

    // The checked define: a malloc'd copy of the new handle, or NULL with *err set.
    qz_resource_handle_t* createResource(const rm_attribute_value_t* values, uint32_t count,
                                         cu_error_t** err);
    // Reads the new node's control data, sets its MTMS text and, when the data is complete,
    // makes it 127 and adds it to its control point. 0, or -1 with *err set.
    int checkForHwCtrlInfo(NodeHwCtrlRcp* rcp, cu_error_t** err);
    // The mirror's write: updates the node of host, or makes it. 0, or -1 with *err set.
    int createOrUpdateNodeHwCtrlRsrc(const char* host, const rm_attribute_value_t* values,
                                     uint32_t count, cu_error_t** err);
    // The mirror's removal: the node leaves its control point and goes. 0 when removed or
    // absent, -1 with *err set (the node stays when its control point refused).
    int removeNodeHwCtrlRsrc(const char* host, cu_error_t** err);

    // The node with this Hostname, reserved, or NULL; *err only for an absent or empty name
    // (2655-035).
    NodeHwCtrlRcp* hostnameExists(const char* host, cu_error_t** err) override;
    // The node of control point cp with HWControlNodeId id, or, when none has it and id is an
    // MTMS text "LParID*HWModel*HWSerialNum", the node of cp with those three; reserved, or
    // NULL. *err is never set.
    NodeHwCtrlRcp* nodeExists(const char* cp, const char* id, cu_error_t** err) override;

    ostrel_rmf::RMCachedTable* resourceTable() const { return resourceTable_; }
    uint64_t localNodeId() const;

  private:
    void construct();
    void closeTables();
    // The node of the first row of selection, reserved, or NULL; throws as the registry does.
    NodeHwCtrlRcp* firstOf(const std::string& selection);
    // Deletes the node's row and object; notifies the framework when a client is bound.
    void removeResource(NodeHwCtrlRcp* rcp);

    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;  // none in this system
};

// The class factory of XELO.NodeHwCtrl.
ostrel_rmf::RMRccp* initNodeHwCtrl(const char* className, rm_object_type objectType,
                                   tolmrm::DaemonRmcp* rmcp);
