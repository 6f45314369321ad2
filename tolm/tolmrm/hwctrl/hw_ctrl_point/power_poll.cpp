// Power-status polling (see power_poll.h): the poll of one control point, the retry poll, and
// the thread entries on which the daemon calls plug-ins.
#include "hwctrl/hw_ctrl_point/power_poll.h"

#include <stdlib.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"

using hwctrl::HwNode;
using hwctrl::orNull;

namespace {

// The node of a host name, reserved, or NULL (a failed lookup counts as not found).
HwNode* findNode(hwctrl::NodeLookup* lookup, const char* hostname) {
    // A lookup is NULL when the daemon has no node class. Every name then counts as not found and
    // the poll ends up with no commands, so callers need no check of their own.
    if (lookup == nullptr || hostname == nullptr) return nullptr;
    cu_error_t* err = nullptr;
    HwNode* node = lookup->hostnameExists(hostname, &err);
    // The error record belongs to the caller of hostnameExists, so it is given back here and the
    // reason for a failed lookup goes no further.
    cu_rel_error_1(err);
    return node;
}

}  // namespace

// Builds the command that addresses one node. The target is the stored HWControlNodeId, or the
// MTMS text when that id is missing or empty: with an id of "7" the target is "7", with "" it is
// what getMTMS answers. The node must stay reserved during the call, and its release is left to
// the caller. Callers take a NULL answer as out of memory and drop the whole request.
cmd_t* commandForNode(HwNode* node) {
    char* host = node->getCurStrAttrValue(hwctrl::kNodeHostnameId);
    char* target = node->getCurStrAttrValue(hwctrl::kNodeHWControlNodeIdId);
    if (target == nullptr || target[0] == '\0') {
        free(target);
        target = node->getMTMS();
    }
    cmd_t* cmd = hwctrl::newCommand(host, target);
    free(host);
    free(target);
    return cmd;
}

// Polls the nodes of one control point, queries the plug-in once for all of them and writes each
// answer to its node. A NULL q->request means a periodic poll, whose commands are built here from
// the node list; a retry brings its own request ready made. Either way the request is used up
// here, while q stays with the caller. The answer is 0 on each path, so failures show only in the
// trace, the node states and the retry list.
int powerStatusUpdate(QueryStruct* q) {
    vskrminfo_trace("POWERSTATUSUPDATE:   Entering");
    HwCtrlPointRcp* P = q->rcp;
    const hwctrl::PowerPlugin* plugin = P->plugin();
    if (P->isDeleted() || P->pollingInterval() == 0 || plugin == nullptr) {
        P->schedulePowerStatusUpdates();  // queues nothing in these cases
        hwctrl::freeRequest(q->request);
        q->request = nullptr;
        return 0;
    }
    hwc* request = q->request;
    // From here the request belongs to this function. With the field cleared, the handler in
    // powerStatusUpdateThread cannot free it a second time.
    q->request = nullptr;
    hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(P->getRmcp());
    if (request == nullptr) {
        // The node list as it is now; during the initial poll, nodes that join after this
        // are polled when it ends.
        const std::vector<std::string> names =
            InitialPollComplete.load() == 0 ? P->takeInitialSnapshot() : P->nodeList();
        if (!names.empty()) {
            request = hwctrl::newRequest(P->name().c_str());
            if (request == nullptr) {
                vskrminfo_trace("POWERSTATUSUPDATE: Could not allocate space for hwcp_t.");
                // Even a poll that fails for lack of memory asks for the next one, otherwise
                // periodic polling of this control point would end here.
                P->schedulePowerStatusUpdates();
                return 0;
            }
            request->poll_marker = 1;
            // Stored as a pointer to the RMRccp base, so code that reads cb_context has to start
            // from that type.
            request->cb_context = static_cast<ostrel_rmf::RMRccp*>(P->hwRccp());
            if (!P->name().empty())
                vskrminfo_trace("POWERSTATUSUPDATE: \n\tHwCtrlPoint: %s", P->name().c_str());
            for (const std::string& name : names) {
                vskrminfo_trace("POWERSTATUSUPDATE:   validating node: %s", name.c_str());
                HwNode* node = findNode(lookup, name.c_str());
                // An unknown host is left out of this poll only. Its name stays on the node list
                // and is looked up again next time.
                if (node == nullptr) continue;
                cmd_t* cmd = commandForNode(node);
                node->release();
                if (cmd == nullptr) {
                    hwctrl::freeRequest(request);
                    P->schedulePowerStatusUpdates();
                    return 0;
                }
                hwctrl::appendCommand(request, cmd);
                vskrminfo_trace("POWERSTATUSUPDATE: Added Node: %s to be polled", name.c_str());
            }
        }
    }
    // A request can exist without commands: with two names on the list and neither found, the loop
    // above appends nothing. The plug-in is not called for such a request.
    if (request == nullptr || request->cmd_list == nullptr) {
        // Nothing to poll: nothing is queued until a node joins.
        hwctrl::freeRequest(request);
        vskrminfo_trace("POWERSTATUSUPDATE:  Leaving");
        return 0;
    }

    // The plug-in leaves its answers in the commands themselves (error, result, action_info),
    // which is why the same list is walked again below.
    plugin->action(HC_ACTION_QUERY, request);
    vskrminfo_trace("After pfuncAction(query) for hwcp: %s", P->name().c_str());
    const bool events = plugin->events() != 0;
    for (cmd_t* cmd = request->cmd_list; cmd != nullptr; cmd = cmd->cmd_next) {
        vskrminfo_trace("DEBUG PowerStatusUpdate: parsing return values from querying nodes");
        if (cmd->hostname != nullptr) vskrminfo_trace("\tActionCmd->hostname = %s", cmd->hostname);
        // The node was released before the plug-in ran and may have gone since, so it is looked up
        // afresh instead of keeping a pointer across the call.
        HwNode* node = findNode(lookup, cmd->hostname);
        if (node == nullptr) continue;
        uint32_t state;
        // An error outweighs any action_info: the node becomes unknown and goes on the retry list.
        if (cmd->error != nullptr) {
            state = hwctrl::kPowerUnknown;
            P->addNodeToRetryList(cmd->hostname);
            if (const std::string text = hwctrl::messageOf(cmd->error); !text.empty())
                vskrminfo_trace("POWERSTATUSUPDATE: Error polling node: %s, %s.", cmd->hostname,
                                text.c_str());
            else
                vskrminfo_trace("POWERSTATUSUPDATE: Error polling node: %s.", cmd->hostname);
        } else {
            state = hwctrl::powerStateOf(cmd->action_info);
            if (state == hwctrl::kPowerUnknown)
                P->addNodeToRetryList(cmd->hostname);
            else if (events)
                P->removeNodeFromRetryList(cmd->hostname);
            vskrminfo_trace("POWERSTATUSUPDATE: node: %s result: %d.", cmd->hostname, cmd->result);
            if (cmd->action_info != nullptr)
                vskrminfo_trace("POWERSTATUSUPDATE: node: %s, info: %s, val: %d", cmd->hostname,
                                cmd->action_info, static_cast<int>(state));
        }
        node->updatePowerStatus(state);
        node->release();
    }

    // With events no further periodic poll is queued at the end of this one. The query's request,
    // with the same commands, is used again to register for power changes, which then arrive
    // through NodePowerChangedCB; nodes that could not be registered go to the retry list.
    if (events) {
        vskrminfo_trace("POWERSTATUSUPDATE: Registering HWCP: %s, for node power change events",
                        P->name().c_str());
        request->cb_func = HwCtrlPointRccp::NodePowerChangedCB;
        plugin->action(HC_ACTION_REG_NODE_POWER, request);
        // Registration has the last word on the retry list. A node that answered the query with a
        // known state was taken off above, but a registration result of 4 puts it back; a node
        // added for an unknown state is taken off again when its registration succeeds.
        for (cmd_t* cmd = request->cmd_list; cmd != nullptr; cmd = cmd->cmd_next) {
            if (cmd->error != nullptr) {
                vskrminfo_trace("POWERSTATUSUPDATE: Registration failed, HWCP: %s Node: %s",
                                P->name().c_str(), orNull(cmd->hostname));
                if (const std::string text = hwctrl::messageOf(cmd->error); !text.empty())
                    vskrminfo_trace("Error: \t%s", text.c_str());
                P->addNodeToRetryList(cmd->hostname);
            } else if (cmd->result != 0) {
                vskrminfo_trace("Result: \t%d", cmd->result);
                P->addNodeToRetryList(cmd->hostname);
            } else {
                vskrminfo_trace("POWERSTATUSUPDATE: Registration successful for HWCP: %s, Node: %s",
                                P->name().c_str(), orNull(cmd->hostname));
                P->removeNodeFromRetryList(cmd->hostname);
            }
        }
    } else {
        // Every poll of a polled control point that gets here queues the next one, unless
        // one is pending already.
        P->schedulePowerStatusUpdates();
    }
    hwctrl::freeRequest(request);
    vskrminfo_trace("POWERSTATUSUPDATE:   Leaving");
    return 0;
}

// Polls the nodes on the retry list, on a worker thread that it waits for. When memory or the
// thread is lacking it queues another retry, so the listed nodes are not forgotten.
void retryPowerStatusUpdate(HwCtrlPointRcp* P) {
    vskrminfo_trace("retryPowerStatusUpdate Entering");
    if (P->isDeleted() || P->retryList().empty()) {
        vskrminfo_trace("retryPowerStatusUpdate Leaving nothing to do...");
        P->clearRetryScheduled();
        return;
    }
    // The operation that runs this holds its own reservation of P.
    P->clearRetryScheduled();
    // The flag had to be cleared before the poll: addNodeToRetryList queues a retry only when none
    // is queued, so a node failing again would otherwise get no new one. The names are a copy
    // because the poll itself changes the list.
    const std::vector<std::string> names = P->retryList();
    auto* q = static_cast<QueryStruct*>(malloc(sizeof(QueryStruct)));
    if (q == nullptr) {
        vskrminfo_trace("retryPowerStatusUpdate:   Leaving malloc failed for QueryStruct");
        P->scheduleRetryPowerStatusUpdates();
        return;
    }
    hwc* request = hwctrl::newRequest(P->name().c_str());
    if (request == nullptr) {
        vskrminfo_trace("retryPowerStatusUpdate:   Leaving malloc failed for hwcp_t");
        free(q);
        P->scheduleRetryPowerStatusUpdates();
        return;
    }
    request->cb_context = static_cast<ostrel_rmf::RMRccp*>(P->hwRccp());
    *q = QueryStruct{request, P};
    hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(P->getRmcp());
    for (const std::string& name : names) {
        vskrminfo_trace("retryPowerStatusUpdate: validating node: %s", name.c_str());
        HwNode* node = findNode(lookup, name.c_str());
        if (node == nullptr) continue;  // stays on the list
        cmd_t* cmd = commandForNode(node);
        node->release();
        if (cmd == nullptr) {
            vskrminfo_trace("retryPowerStatusUpdate: Could not allocate space for cmdp_t.");
            hwctrl::freeRequest(request);
            free(q);
            P->scheduleRetryPowerStatusUpdates();
            vskrminfo_trace("retryPowerStatusUpdate:   Leaving malloc failed");
            return;
        }
        hwctrl::appendCommand(request, cmd);
        vskrminfo_trace("retryPowerStatusUpdate: Added Node: %s to be polled", name.c_str());
    }
    pthread_t t;
    // Once the thread runs, the request is the worker's to free; q remains owned here.
    const int rc = P->hwRccp()->threads().create(&t, nullptr, powerStatusUpdateThreadStart, q);
    if (rc == 0) {
        // The worker reads q until it ends, so q may be freed only after this join.
        pthread_join(t, nullptr);
    } else {
        vskrminfo_trace(
            "retryPowerStatusUpdate: Could not create thread for polling nodes connected to "
            "hwcp: %s",
            P->name().c_str());
        // No worker took the request over, so it is still owned here.
        hwctrl::freeRequest(q->request);
        P->scheduleRetryPowerStatusUpdates();
    }
    free(q);
    vskrminfo_trace("retryPowerStatusUpdate Leaving");
}

// ---- thread entries ----------------------------------------------------------------------------

int powerStatusUpdateThread(QueryStruct* q) {
    // An exception that left a thread's start function would end the whole daemon, so it is caught
    // and traced here. The request is still set only when the poll threw before taking it over.
    try {
        powerStatusUpdate(q);
    } catch (const std::exception& e) {
        vskrminfo_trace("powerStatusUpdateThread: %s", e.what());
        hwctrl::freeRequest(q->request);
        q->request = nullptr;
    }
    return 0;
}

// Unlike a poll, this needs a request in q and leaves it to the caller: sendUnregister keeps its
// request on its own stack, so it must neither be freed here nor used after that function returns.
int UnRegister(QueryStruct* q) {
    vskrminfo_trace("UnRegister for %s:   Entered", orNull(q->request->hcp_hostname));
    if (const hwctrl::PowerPlugin* p = q->rcp->plugin())
        p->action(HC_ACTION_UNREGISTER, q->request);
    vskrminfo_trace("UnRegister:Leaving");
    return 0;
}

// The request stays with the caller, who finds the plug-in's answer in it. The 0 returned says
// nothing about success, and is also the answer when no plug-in is bound.
int RegisterConnectionLost(QueryStruct* q) {
    vskrminfo_trace("RegisterConnectionLost   Entered for hwcp: %s",
                    orNull(q->request->hcp_hostname));
    if (const hwctrl::PowerPlugin* p = q->rcp->plugin())
        p->action(HC_ACTION_REG_CONN_LOST, q->request);
    vskrminfo_trace("RegisterConnectionLost   Leaving");
    return 0;
}

int RegisterReconnect(QueryStruct* q) {
    vskrminfo_trace("RegisterReconnect   Entered");
    if (const hwctrl::PowerPlugin* p = q->rcp->plugin())
        p->action(HC_ACTION_REG_RECONNECT, q->request);
    vskrminfo_trace("RegisterReconnect   Leaving for hwcp: %s", orNull(q->request->hcp_hostname));
    return 0;
}

// Without a bound plug-in this does nothing, so a control point already unbound gets no second
// hc_cleanup.
int CleanupAction(HwCtrlPointRcp* rcp) {
    if (const hwctrl::PowerPlugin* p = rcp->plugin()) p->cleanup();
    return 0;
}

// Entry for a thread that is joined: q stays with the creator, who frees it after the join.
void* powerStatusUpdateThreadStart(void* q) {
    powerStatusUpdateThread(static_cast<QueryStruct*>(q));
    return nullptr;
}

// Entry for a thread nobody joins, so it frees q itself and gives back the reservation of the
// control point taken for it. q must therefore come from malloc.
void* detachedPollThreadStart(void* arg) {
    auto* q = static_cast<QueryStruct*>(arg);
    HwCtrlPointRcp* P = q->rcp;
    // The class is read now because P may no longer exist after unreserve, and detachedPollEnded
    // has to be the last step: once it is called, the class need not wait for this thread any
    // longer.
    HwCtrlPointRccp* cls = P->hwRccp();
    powerStatusUpdateThread(q);
    free(q);
    P->unreserve();  // may destroy a deleted control point; its class waits for this thread
    cls->detachedPollEnded();
    return nullptr;
}

void* unRegisterStart(void* q) {
    UnRegister(static_cast<QueryStruct*>(q));
    return nullptr;
}

void* registerConnectionLostStart(void* q) {
    RegisterConnectionLost(static_cast<QueryStruct*>(q));
    return nullptr;
}

void* registerReconnectStart(void* q) {
    RegisterReconnect(static_cast<QueryStruct*>(q));
    return nullptr;
}

// The argument is the control point itself, not a QueryStruct as in the other entries.
void* cleanupActionStart(void* rcp) {
    CleanupAction(static_cast<HwCtrlPointRcp*>(rcp));
    return nullptr;
}
