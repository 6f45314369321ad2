// HwCtrlAction, the class action of XELO.HwCtrlPoint: an action code run by the power plug-in
// on a list of control points, one worker per listed name (names are not merged). A known
// control point runs it through its bound plug-in (loaded for this call when it has none) on
// all its nodes; a name that is no control point gets the plug-in of the given power method,
// loaded, started, used, cleaned up and closed within its worker. See hw_ctrl_point_rccp.h.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/class_action.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"
#include "rm/rm.h"
#include "rmf/exceptions.h"

namespace {

// request->hcp_hostname is the control point's stored Name, or the name as given.
struct NameGroup : hwctrl::WorkerGroup {
    std::string given;  // the name as listed: the answer's Hostname
};

struct NameThreadArg {
    NameGroup* group;
    hwctrl::ActionAnswers* answers;
    const char* actionCode;
    std::string powerMethod;
};

void* HwCtrlPointActionThread(void* argument) {
    auto* arg = static_cast<NameThreadArg*>(argument);
    NameGroup& g = *arg->group;
    const hwctrl::PowerPlugin* bound = g.point != nullptr ? g.point->plugin() : nullptr;
    if (bound != nullptr) {
        bound->action(arg->actionCode, g.request);
    } else {
        std::unique_ptr<hwctrl::PowerPlugin> adHoc;
        const hwctrl::PluginLoad load =
            hwctrl::PowerPlugin::loadMethod(arg->powerMethod.c_str(), {}, &adHoc);
        if (load == hwctrl::PluginLoad::InitFailed) adHoc->cleanup();  // every hc_init paired
        if (load != hwctrl::PluginLoad::Bound) {
            vskrminfo_trace("HwCtrlPointActionThread: power method %s: %s",
                            arg->powerMethod.c_str(), hwctrl::pluginLoadText(load));
            arg->answers->fail(pkg_error(kErrInvalidRequest, kMsgHwCtrlLibraryLoadFailed,
                                         "HwCtrlPointActionThread", nullptr));
            return nullptr;
        }
        adHoc->action(arg->actionCode, g.request);
        adHoc->cleanup();
    }
    // One answer, from the first command: the last node of the control point's list.
    arg->answers->answer(g.given.c_str(), g.request->cmd_list);
    return nullptr;
}

}  // namespace

void HwCtrlPointRccp::invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                                        const qz_structured_data_t* input) {
    hwctrl::invokeIndexZero(response, index,
                            [&](int32_t i) { HwCtrlPointAction(i, response, input); });
}

void HwCtrlPointRccp::HwCtrlPointAction(int32_t index, ostrel_rmf::RMActionResponse* response,
                                        const qz_structured_data_t* input) {
    hwctrl::ActionAnswers answers(response, index);
    const uint32_t n = input != nullptr ? input->element_count : 0;
    const qz_structured_data_element_t* e = n > 0 ? input->elements : nullptr;
    if (n < 3 || e[0].data_type != QZ_CHAR_PTR || e[1].data_type != QZ_CHAR_PTR_ARRAY ||
        e[2].data_type != QZ_CHAR_PTR || (n >= 4 && !hwctrl::isDebugFlag(e[3])) ||
        hwctrl::isRefusedActionCode(e[0].value.ptr_char)) {
        answers.fail(
            pkg_error(kErrInvalidRequest, kMsgBadPowerAction, "HwCtrlPointAction", nullptr));
        return;
    }
    const char* code = e[0].value.ptr_char;
    const qz_array_t* names = e[1].value.ptr_array;
    const char* method = e[2].value.ptr_char != nullptr ? e[2].value.ptr_char : "";
    const int debug = n >= 4 ? hwctrl::debugSwitch(e[3]) : 0;
    hwctrl::NodeLookup* lookup = hwctrl::nodeLookupOf(getRmcp());

    std::vector<std::unique_ptr<NameGroup>> groups;  // newest first
    try {
        hwctrl::forEachListedName(
            names, resolverMutex_, [&](const char* given, const std::string& resolved) {
                nimba::ErrorPtr lookupErr;
                HwCtrlPointRcp* P =
                    hwCtrlPointExists(resolved.c_str(), method, nimba::ErrorOut(lookupErr));
                auto g = std::make_unique<NameGroup>();
                g->given = given;
                g->point = P;
                // A known control point is named by its stored Name, so that it never gets a
                // second connection under another spelling.
                g->request = hwctrl::newRequest(P != nullptr ? P->name().c_str() : given);
                NameGroup* group = g.get();
                groups.insert(groups.begin(), std::move(g));
                if (group->request == nullptr)
                    throw ostrel_rmf::RMOperError("HwCtrlPointRccp::HwCtrlPointAction", __LINE__,
                                                  __FILE__, "malloc");
                group->request->debug = debug;
                if (P != nullptr && lookup != nullptr) {
                    for (const std::string& host : P->nodeList()) {
                        cu_error_t* err = nullptr;
                        hwctrl::HwNode* node = lookup->hostnameExists(host.c_str(), &err);
                        cu_rel_error_1(err);
                        if (node == nullptr) continue;  // the next node of the list
                        char* h = node->getCurStrAttrValue(hwctrl::kNodeHostnameId);
                        char* id = node->getCurStrAttrValue(hwctrl::kNodeHWControlNodeIdId);
                        node->release();
                        cmd_t* cmd = hwctrl::newCommand(h, id);
                        free(h);
                        free(id);
                        if (cmd == nullptr)
                            throw ostrel_rmf::RMOperError("HwCtrlPointRccp::HwCtrlPointAction",
                                                          __LINE__, __FILE__, "malloc");
                        cmd->cmd_next = group->request->cmd_list;  // at the front
                        group->request->cmd_list = cmd;
                    }
                }
                if (group->request->cmd_list == nullptr) {
                    group->request->cmd_list = hwctrl::newCommand(nullptr, nullptr);
                    if (group->request->cmd_list == nullptr)
                        throw ostrel_rmf::RMOperError("HwCtrlPointRccp::HwCtrlPointAction",
                                                      __LINE__, __FILE__, "malloc");
                }
            });
    } catch (const std::exception& ex) {
        hwctrl::releaseGroups(groups);
        nimba::ErrorPtr err(ostrel_rmf::RMMapExceptionToError(ex));
        answers.error(err.get());
        return;
    }

    std::vector<NameThreadArg> threadArgs;
    threadArgs.reserve(groups.size());
    for (auto& gp : groups) {
        NameGroup& g = *gp;
        threadArgs.push_back(NameThreadArg{&g, &answers, code, method});
        const int rc =
            hwctrl::startWorker(*threads_, &g.thread, HwCtrlPointActionThread, &threadArgs.back());
        g.started = rc == 0;
        if (!g.started)
            answers.fail(pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources,
                                   "HwCtrlPointAction", nullptr, g.given.c_str()));
    }
    hwctrl::releaseGroups(groups);
}
