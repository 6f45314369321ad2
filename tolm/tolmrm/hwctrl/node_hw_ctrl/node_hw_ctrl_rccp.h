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
// The mirror (node_mirror.cpp). Construction enumerates XELO.ManagedNode on a local WBX
// session of its own and makes or updates one node resource per managed node, before the
// daemon serves; stored control points that no node joined are then removed. Five seconds
// later the schedule runs "ChangedAttrEventReg": on a second session it registers for the
// event "ChangedAttributes not in {\"\"}" of XELO.ManagedNode with the thirteen hardware
// attributes, and a WBXCBThread dispatches the events (nodeChngdAttrEventCB): each creates,
// updates or removes one node resource. A failed registration, or a dispatch that ends other
// than by this process ending the session, is retried 60 seconds later.
//
// Catching up. The first registration, every registration after a failed enumeration or an
// ended dispatch, and an event that reports lost events are followed by a new enumeration
// (on the dispatch thread, before it dispatches: the events of the new registration wait in
// the session meanwhile and are applied after it): nodes that changed are updated, new ones
// made, node resources whose XELO.ManagedNode is gone are removed, and the nodes that join
// control points meanwhile are polled one poll per control point. So the order in which the
// daemons and wbxd start or restart does not matter and no change made meanwhile is lost.
//
// Stop (stopMirror, also from the destructor): the schedule stops, the event session is
// ended, and the dispatch thread is awaited; no event is applied afterwards.
//
// Look-ups: hostnameExists, nodeExists and getHostnameFromRefRsrcHndl answer from an index of
// the rows' Hostname, control data and RefNodeRsrcHndl (node_index.h) rather than a selection
// over every row; each change of a row (made, written, rolled back, deleted) puts the row's
// values, read back from the table, into the index again.
//
// Locks: the class holds none around its table or resources; nodes handed out are reserved
// and the caller releases them. No lock is held while XELO.HwCtrlPoint or WBX is called
// (sessionMutex_ guards only the session field and the dispatch thread's state; the index
// has its own reader-writer lock, held only inside its calls).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/family/family_rccp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rcp.h"
#include "hwctrl/node_hw_ctrl/node_index.h"
#include "mc/mc.h"
#include "rmf/registry.h"
#include "rmf/schedule.h"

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
    // Index 0 is PowerAction; any other answers the common error for a bad action index.
    void invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                           const qz_structured_data_t* input) override;
    // PowerAction (power_action.cpp): input {ActionCode, HostnameList[, DebugFlag[,
    // ActionArgs]]}; one answer per listed node ({Hostname, ReturnCode, Result} or an error),
    // the nodes grouped by control point and power method, one worker per group, all started
    // before the first is awaited. The plug-in's registration commands are refused.
    void powerAction(int32_t index, ostrel_rmf::RMActionResponse* response,
                     const qz_structured_data_t* input);
    // PowerAction looks a long list up in slices of this many names (tests make it small), on
    // the request thread and up to kMaxActionThreads - 1 helpers.
    static constexpr size_t kActionSliceNames = 512;
    static constexpr size_t kMaxActionThreads = 8;
    void setActionSliceNames(size_t names) { actionSliceNames_ = names > 0 ? names : 1; }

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
    // The same, and the node's handle and control data as the index holds them, read in the
    // same look-up (set when a node is answered).
    NodeHwCtrlRcp* hostnameExists(const char* host, cu_error_t** err,
                                  node_hw_ctrl::NodeIndex::Control* control);
    // hostnameExists of many names at once (a class action's list), without its errors:
    // nodes[i] for hosts[i], reserved, or NULL (no node, or no object for it), and controls[i]
    // its control data; one hold of the index and one of the framework's map of resources for
    // the whole list. Safe on several threads at once. An empty name finds nothing.
    void hostnamesExist(const std::vector<std::string>& hosts, std::vector<NodeHwCtrlRcp*>& nodes,
                        std::vector<std::optional<node_hw_ctrl::NodeIndex::Control>>& controls);
    // The node of control point cp with HWControlNodeId id, or, when none has it and id is an
    // MTMS text "LParID*HWModel*HWSerialNum", the node of cp with those three; reserved, or
    // NULL. *err is never set.
    NodeHwCtrlRcp* nodeExists(const char* cp, const char* id, cu_error_t** err) override;

    // Puts the indexed values of the row of handle, as the table holds them now, into the
    // index (or removes the row from it when the table has none). Called after every change.
    void reindexNode(const qz_resource_handle_t& handle);

    ostrel_rmf::RMCachedTable* resourceTable() const { return resourceTable_; }
    uint64_t localNodeId() const;

    // ---- the mirror (node_mirror.cpp) ---------------------------------------------------------
    // The start-up enumeration: true when XELO.ManagedNode answered and every node was asked.
    bool initNodeResources();
    // One node's query, then its create or update. The node's state as the query saw it.
    enum class Queried { Present, Gone, Unknown };
    Queried queryAndCreateNodeResource(mc_sess_hndl_t session, const qz_resource_handle_t& handle);
    // The create or update of one node from its query's response (freed here).
    Queried createFromQuery(mc_query_rsp_t* response);
    // The node value list of a managed node: RefNodeRsrcHndl first, then each attribute whose
    // id is mirrored (string values; NULL is given as ""). malloc'd (the caller frees it), or
    // NULL with *listCount 0 when memory runs out; *host is the Hostname value or NULL. The
    // values point into attrs.
    rm_attribute_value_t* createNodeHwCtrlData(const qz_resource_handle_t& handle,
                                               const mc_attribute_t* attrs, uint32_t count,
                                               const char** host, uint32_t* listCount);
    // A malloc'd copy of the Hostname of the node resource mirroring managed node handle, or
    // NULL when there is none or its Hostname is empty.
    char* getHostnameFromRefRsrcHndl(const qz_resource_handle_t& handle);
    // Queues "ChangedAttrEventReg" at now + seconds.
    void scheduleChangedAttrEventReg(int seconds);
    // Registers for the change events on a new session (the scheduled operation's work).
    void registerForChanges();
    // Starts the dispatch thread of the event session; 0 or the thread creation's error.
    int createWBXCBThread();
    // What the dispatch thread does: catch up when needed, then dispatch until the session
    // ends; on an end other than this process's, registers again in 60 seconds.
    void dispatchEvents();
    // One event of the registration (the event stays the caller's).
    void handleNodeEvent(const mc_event_2_t* event);
    // Ends the event session (its dispatch thread then returns).
    void endEventSession();
    // Stops the mirror (see above). Idempotent.
    void stopMirror();
    // Whether the last enumeration failed or events were missed since (a catch-up is due).
    bool catchUpDue() const { return needEnumeration_.load(); }

  private:
    // The enumeration of every XELO.ManagedNode (a node whose values are unchanged writes
    // nothing); with catchUp, node resources of managed nodes that are gone are removed. True
    // when answered.
    bool enumerateNodes(bool catchUp, const char* functionName);
    // Removes the node resources whose RefNodeRsrcHndl is none of present.
    void removeNodesNotIn(const std::set<std::string>& present);

    // The rows written between its making and its end (or destruction) reach the disk once,
    // at the end, instead of one disk write per change: the table is in sync mode 1 meanwhile.
    // The rows are made anew at every start, so a burst lost to a power cut costs nothing
    // that the next start would keep.
    class WriteBurst {
      public:
        explicit WriteBurst(NodeHwCtrlRccp* rccp);
        ~WriteBurst() { end(); }
        void end();

      private:
        NodeHwCtrlRccp* rccp_;
    };

    void construct();
    void closeTables();
    // The node object of handle, reserved, or NULL (none, or no object for it).
    NodeHwCtrlRcp* reserveNode(const std::optional<qz_resource_handle_t>& handle);
    // Deletes the node's row and object; notifies the framework when a client is bound.
    void removeResource(NodeHwCtrlRcp* rcp);

    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;          // none in this system
    std::atomic<size_t> actionSliceNames_{kActionSliceNames};
    node_hw_ctrl::NodeIndex index_;                     // the rows' look-up keys
    std::shared_ptr<ostrel_rmf::RMClock> clock_;        // the schedule's
    std::unique_ptr<ostrel_rmf::RMSchedule> schedule_;  // runs "ChangedAttrEventReg"
    std::atomic<bool> stopRequested_{false};
    // The domain daemon ended the registration: the dispatch's end is not final.
    std::atomic<bool> registrationGone_{false};

    // The event session and its dispatch thread.
    nimba::Mutex sessionMutex_;
    nimba::CondVar dispatchEnded_;
    mc_sess_hndl_t session_ GUARDED_BY(sessionMutex_) = nullptr;
    bool dispatching_ GUARDED_BY(sessionMutex_) = false;
    bool mirrorStopped_ GUARDED_BY(sessionMutex_) = false;
    // A catch-up enumeration is due at the next registration.
    std::atomic<bool> needEnumeration_{true};
};

// The scheduled operation "ChangedAttrEventReg" (argument: the class control point).
void regForNodeChangedAttrEvent(void* argument);
// The event callback of the registration (argument: the class control point); frees the event.
void nodeChngdAttrEventCB(mc_sess_hndl_t session, mc_event_2_t* event, void* argument);

// The class factory of XELO.NodeHwCtrl.
ostrel_rmf::RMRccp* initNodeHwCtrl(const char* className, rm_object_type objectType,
                                   tolmrm::DaemonRmcp* rmcp);
