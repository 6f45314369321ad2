// PowerAction, the class action of XELO.NodeHwCtrl: an action code run by the power plug-ins
// on a list of nodes, one worker per control point and power method, all started before the
// first is awaited, one answer per node. See node_hw_ctrl_rccp.h.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/class_action.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"
#include "rm/rm.h"
#include "rmf/exceptions.h"

using namespace node_hw_ctrl;

namespace {

// The nodes of one request on one control point and power method.
struct ActionGroup : hwctrl::WorkerGroup {
    std::string controlPoint;
    std::string powerMethod;
    cmd_t** tail = nullptr;  // where the next command goes
};

struct ActionThreadArg {
    ActionGroup* group;
    hwctrl::ActionAnswers* answers;
    const char* actionCode;
};

void* ActionThread(void* argument) {
    auto* arg = static_cast<ActionThreadArg*>(argument);
    ActionGroup& g = *arg->group;
    const hwctrl::PowerPlugin* plugin = g.point->plugin();
    if (plugin == nullptr) {
        arg->answers->fail(
            pkg_error(kErrInvalidRequest, kMsgHwCtrlLibraryLoadFailed, "ActionThread", nullptr));
        return nullptr;
    }
    plugin->action(arg->actionCode, g.request);
    arg->answers->answerEach(g.request->cmd_list);
    return nullptr;
}

}  // namespace

void NodeHwCtrlRccp::invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                                       const qz_structured_data_t* input) {
    hwctrl::invokeIndexZero(response, index, [&](int32_t i) { powerAction(i, response, input); });
}

void NodeHwCtrlRccp::powerAction(int32_t index, ostrel_rmf::RMActionResponse* response,
                                 const qz_structured_data_t* input) {
    hwctrl::ActionAnswers answers(response, index);
    const uint32_t n = input != nullptr ? input->element_count : 0;
    const qz_structured_data_element_t* e = n > 0 ? input->elements : nullptr;
    if (n < 2 || e[0].data_type != QZ_CHAR_PTR || e[1].data_type != QZ_CHAR_PTR_ARRAY ||
        (n >= 3 && !hwctrl::isDebugFlag(e[2])) || (n >= 4 && e[3].data_type != QZ_CHAR_PTR) ||
        hwctrl::isRefusedActionCode(e[0].value.ptr_char)) {
        answers.fail(pkg_error(kErrInvalidRequest, kMsgBadPowerAction, "powerAction", nullptr));
        return;
    }
    const char* code = e[0].value.ptr_char;
    const qz_array_t* names = e[1].value.ptr_array;
    const int debug = n >= 3 ? hwctrl::debugSwitch(e[2]) : 0;
    const char* args = n >= 4 ? e[3].value.ptr_char : nullptr;
    HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
    if (points == nullptr) {
        answers.fail(pkg_common_error(RM_COMMON_ERR_INTERNAL, "powerAction", nullptr));
        return;
    }

    // Grouping: one group per control point and power method, newest first; commands in
    // input order.
    std::vector<std::unique_ptr<ActionGroup>> groups;       // oldest first while grouping
    std::unordered_map<std::string, ActionGroup*> groupOf;  // by control point and power method
    try {
        hwctrl::forEachListedName(
            names, resolverMutex_, [&](const char* given, const std::string& resolved) {
                nimba::ErrorPtr lookupErr;
                NodeIndex::Control data;
                NodeHwCtrlRcp* node =
                    hostnameExists(resolved.c_str(), nimba::ErrorOut(lookupErr), &data);
                if (node == nullptr) {
                    if (lookupErr)
                        answers.error(lookupErr.get());
                    else
                        answers.fail(pkg_error(kErrInvalidRequest, kMsgHwBadHostname,
                                               "hostnameExists", nullptr, resolved.c_str()));
                    return;
                }
                // The control data as the index holds it from the node's row.
                const std::string& cp = data.controlPoint;
                const std::string& method = data.powerMethod;
                std::string& target = data.nodeId;
                if (target.empty()) {
                    std::unique_ptr<char, decltype(&free)> mtms(node->getMTMS(), &free);
                    if (mtms != nullptr) target = mtms.get();
                }
                node->unreserve();
                if (cp.empty() || method.empty() || target.empty()) {
                    answers.fail(pkg_error(kErrInvalidRequest, kMsgHwAttrsNotSet, "powerAction",
                                           nullptr, given));
                    return;
                }
                // A group holds its control point reserved from its first node on: the later
                // nodes of the group need no look-up of their own.
                std::string key = cp + '\0' + method;
                auto known = groupOf.find(key);
                ActionGroup* group = known != groupOf.end() ? known->second : nullptr;
                if (group == nullptr) {
                    nimba::ErrorPtr pointErr;
                    HwCtrlPointRcp* P = points->hwCtrlPointExists(cp.c_str(), method.c_str(),
                                                                  nimba::ErrorOut(pointErr));
                    if (P == nullptr) {
                        answers.fail(pkg_error(kErrInvalidRequest, kMsgNoHwCtrlPoint,
                                               "hwCtrlPointExists", nullptr));
                        return;
                    }
                    auto g = std::make_unique<ActionGroup>();
                    g->request = hwctrl::newRequest(cp.c_str());
                    g->point = P;
                    g->controlPoint = cp;
                    g->powerMethod = method;
                    if (g->request == nullptr) {
                        g->point = nullptr;
                        P->unreserve();
                        throw ostrel_rmf::RMOperError("NodeHwCtrlRcp::powerAction", __LINE__,
                                                      __FILE__, "malloc");
                    }
                    g->request->debug = debug;
                    g->tail = &g->request->cmd_list;
                    group = g.get();
                    groupOf.emplace(std::move(key), group);
                    groups.push_back(std::move(g));
                }
                cmd_t* cmd = hwctrl::newCommand(given, target.c_str());
                if (cmd != nullptr && args != nullptr &&
                    (cmd->action_args = strdup(args)) == nullptr) {
                    free(cmd->hostname);
                    free(cmd->target_name);
                    free(cmd);
                    cmd = nullptr;
                }
                if (cmd == nullptr)
                    throw ostrel_rmf::RMOperError("NodeHwCtrlRcp::powerAction", __LINE__, __FILE__,
                                                  "malloc");
                *group->tail = cmd;  // at the end of the group's commands, in input order
                group->tail = &cmd->cmd_next;
            });
        // Newest group first.
        std::reverse(groups.begin(), groups.end());
    } catch (const std::exception& ex) {
        hwctrl::releaseGroups(groups);
        nimba::ErrorPtr err(ostrel_rmf::RMMapExceptionToError(ex));
        answers.error(err.get());
        return;
    }

    // One worker per group, all started before the first is awaited.
    std::vector<ActionThreadArg> threadArgs(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        ActionGroup& g = *groups[i];
        threadArgs[i] = ActionThreadArg{&g, &answers, code};
        const int rc =
            hwctrl::startWorker(points->threads(), &g.thread, ActionThread, &threadArgs[i]);
        g.started = rc == 0;
        if (g.started) continue;
        for (cmd_t* c = g.request->cmd_list; c != nullptr; c = c->cmd_next)
            answers.fail(pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources, "PowerAction",
                                   nullptr, c->hostname));
    }
    hwctrl::releaseGroups(groups);
}
