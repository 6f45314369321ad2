// PowerAction, the class action of XELO.NodeHwCtrl: an action code run by the power plug-ins
// on a list of nodes, one worker per control point and power method, all started before the
// first is awaited, one answer per node. See node_hw_ctrl_rccp.h.
//
// A long list is looked up in slices on several threads (each thread takes the next slice
// nobody took, so a helper that starts late costs nothing): each slice resolves its names, looks
// its nodes up in one pass of the index and of the framework's map, and groups its commands by
// control point and power method; the request thread then joins the slices' groups in list
// order (a group is where its first node put it, its commands in list order), looks each
// group's control point up once and answers the refusals in list order before any worker
// starts. So the answers, their order rules and the plug-ins' requests are those of a single
// pass over the list.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cu/host_lookup.h"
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
    bool noPlugin = false;   // its control point had no loaded plug-in
};

// The groups whose worker has ended, in the order they ended. A worker only puts its group
// here; the request thread answers the groups as they come, so that one running thread makes
// a call's answers instead of a hundred workers handing the response's mutex on, each woken in
// its turn.
class EndedGroups {
  public:
    // Room for every group of the call, so that a worker's put never allocates.
    explicit EndedGroups(size_t groups) { ended_.reserve(groups); }
    void put(ActionGroup* group) {
        nimba::MutexLock lock(mutex_);
        ended_.push_back(group);
        changed_.notify_one();
    }
    // Waits until a group has ended, then swaps every ended group into out (empty, with room
    // for every group).
    void take(std::vector<ActionGroup*>& out) {
        nimba::MutexLock lock(mutex_);
        changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return !ended_.empty(); });
        out.swap(ended_);
    }

  private:
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::vector<ActionGroup*> ended_ GUARDED_BY(mutex_);
};

struct ActionThreadArg {
    ActionGroup* group;
    EndedGroups* ended;
    const char* actionCode;
};

void* ActionThread(void* argument) {
    auto* arg = static_cast<ActionThreadArg*>(argument);
    ActionGroup& g = *arg->group;
    const hwctrl::PowerPlugin* plugin = g.point->plugin();
    g.noPlugin = plugin == nullptr;
    if (plugin != nullptr) plugin->action(arg->actionCode, g.request);
    arg->ended->put(&g);
    return nullptr;
}

// The answers of a group whose worker has ended: one error when its control point has no
// plug-in, else every command's in order.
void answerGroup(hwctrl::ActionAnswers& answers, ActionGroup& g) {
    if (g.noPlugin) {
        answers.fail(
            pkg_error(kErrInvalidRequest, kMsgHwCtrlLibraryLoadFailed, "ActionThread", nullptr));
        return;
    }
    answers.answerEach(g.request->cmd_list);
}

// A listed name the grouping refuses; answered after the grouping, in list order.
struct Refusal {
    enum Kind {
        kBadName,     // absent or empty: the look-up's own error
        kNoNode,      // 2655-209, with the name as resolved
        kIncomplete,  // 2655-208, with the name as given
        kNoPoint,     // 2655-206
    };
    size_t position;  // in the list
    Kind kind;
    std::string name;
};

// The commands of one slice on one control point and power method, in list order.
struct SliceGroup {
    std::string controlPoint;
    std::string powerMethod;
    cmd_t* first = nullptr;
    cmd_t* last = nullptr;
    std::vector<size_t> positions;  // of its commands in the list
};

// One slice of the list [begin, end) and what its grouping made: groups in the order of their
// first node, refusals in list order. A slice that failed (memory) holds what it made before
// the name at failedAt.
struct Slice {
    Slice() = default;
    Slice(const Slice&) = delete;
    Slice& operator=(const Slice&) = delete;

    size_t begin = 0;
    size_t end = 0;
    std::vector<SliceGroup> groups;
    std::vector<Refusal> refusals;
    std::exception_ptr failure;
    size_t failedAt = 0;

    ~Slice() {
        for (SliceGroup& g : groups) hwctrl::freeCommands(g.first);
    }
};

// The answer of a refusal, made when it is answered (so the trace and the audit log hold the
// refusals in list order).
void answerRefusal(NodeHwCtrlRccp& cls, hwctrl::ActionAnswers& answers, const Refusal& r) {
    switch (r.kind) {
        case Refusal::kBadName: {
            nimba::ErrorPtr err;
            cls.hostnameExists(r.name.c_str(), nimba::ErrorOut(err));
            if (err) answers.error(err.get());
            return;
        }
        case Refusal::kNoNode:
            answers.fail(pkg_error(kErrInvalidRequest, kMsgHwBadHostname, "hostnameExists",
                                   nullptr, r.name.c_str()));
            return;
        case Refusal::kIncomplete:
            answers.fail(pkg_error(kErrInvalidRequest, kMsgHwAttrsNotSet, "powerAction", nullptr,
                                   r.name.c_str()));
            return;
        case Refusal::kNoPoint:
            answers.fail(
                pkg_error(kErrInvalidRequest, kMsgNoHwCtrlPoint, "hwCtrlPointExists", nullptr));
            return;
    }
}

}  // namespace

void NodeHwCtrlRccp::invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                                       const qz_structured_data_t* input) {
    hwctrl::invokeIndexZero(response, index, [&](int32_t i) { powerAction(i, response, input); });
}

namespace {

// Groups the names of one slice (see the top of the file). Throws what an allocation throws.
void groupSlice(NodeHwCtrlRccp& cls, const qz_array_t* names, const nimba::cu::HostLookup& hosts,
                const char* args, Slice& slice) {
    slice.failedAt = slice.begin;  // what a failure before the first name leaves
    // The names as resolved, and where each stands in the list (longer ones get no answer).
    std::vector<std::string> resolved;
    std::vector<size_t> positions;
    resolved.reserve(slice.end - slice.begin);
    positions.reserve(slice.end - slice.begin);
    for (size_t i = slice.begin; i < slice.end; ++i) {
        const char* given = names->elements[i].ptr_char;
        if (given == nullptr) given = "";
        if (strlen(given) > hwctrl::kMaxListedName) continue;
        resolved.push_back(*given != '\0' ? hwctrl::resolveListedName(given, hosts) : std::string());
        positions.push_back(i);
    }
    std::vector<NodeHwCtrlRcp*> nodes;
    std::vector<std::optional<NodeIndex::Control>> controls;
    cls.hostnamesExist(resolved, nodes, controls);
    // Every node stays reserved until its turn below; what is left when a throw ends it is
    // released here.
    size_t k = 0;
    struct Unreserve {
        std::vector<NodeHwCtrlRcp*>& nodes;
        size_t& from;
        ~Unreserve() {
            for (size_t j = from; j < nodes.size(); ++j)
                if (nodes[j] != nullptr) nodes[j]->unreserve();
        }
    } unreserveRest{nodes, k};

    std::unordered_map<std::string, size_t> groupOf;  // by control point and power method
    for (; k < resolved.size(); ++k) {
        const size_t pos = positions[k];
        slice.failedAt = pos;
        const char* given = names->elements[pos].ptr_char;
        if (given == nullptr) given = "";
        NodeHwCtrlRcp* node = nodes[k];
        if (resolved[k].empty()) {
            slice.refusals.push_back(Refusal{pos, Refusal::kBadName, ""});
            continue;
        }
        if (node == nullptr) {
            slice.refusals.push_back(Refusal{pos, Refusal::kNoNode, resolved[k]});
            continue;
        }
        // The control data as the index holds it from the node's row.
        NodeIndex::Control& data = *controls[k];
        std::string& target = data.nodeId;
        if (target.empty()) {
            std::unique_ptr<char, decltype(&free)> mtms(node->getMTMS(), &free);
            if (mtms != nullptr) target = mtms.get();
        }
        nodes[k] = nullptr;
        node->unreserve();
        if (data.controlPoint.empty() || data.powerMethod.empty() || target.empty()) {
            slice.refusals.push_back(Refusal{pos, Refusal::kIncomplete, given});
            continue;
        }
        std::string key = data.controlPoint + '\0' + data.powerMethod;
        auto [at, added] = groupOf.try_emplace(std::move(key), slice.groups.size());
        if (added) {
            slice.groups.emplace_back();
            slice.groups.back().controlPoint = std::move(data.controlPoint);
            slice.groups.back().powerMethod = std::move(data.powerMethod);
        }
        SliceGroup& group = slice.groups[at->second];
        cmd_t* cmd = hwctrl::newCommand(given, target.c_str());
        if (cmd != nullptr && args != nullptr && (cmd->action_args = strdup(args)) == nullptr) {
            hwctrl::freeCommands(cmd);
            cmd = nullptr;
        }
        if (cmd == nullptr)
            throw ostrel_rmf::RMOperError("NodeHwCtrlRcp::powerAction", __LINE__, __FILE__,
                                          "malloc");
        (group.first == nullptr ? group.first : group.last->cmd_next) = cmd;
        group.last = cmd;
        group.positions.push_back(pos);
    }
    slice.failedAt = slice.end;
}

// The slices of one call and who groups them: the request thread and its helpers each take
// the next slice nobody took until none is left, so a helper that starts late (a loaded
// machine) finds the work done instead of holding the call up. The request thread waits for
// the slices, not for the helpers: a helper that begins after the last slice was taken takes
// nothing and ends. Each helper holds this state (shared) and reaches the call's data only
// through a slice it took, which the request thread waits for.
class SliceWork {
  public:
    SliceWork(NodeHwCtrlRccp& cls, const qz_array_t* names, const char* args,
              std::vector<Slice>& slices)
        : cls_(cls), names_(names), args_(args), slices_(slices), count_(slices.size()) {}

    // Groups slices until none is left to take.
    void takeSlices() {
        for (size_t i; (i = next_.fetch_add(1)) < count_;) {
            Slice& slice = slices_[i];
            try {
                groupSlice(cls_, names_, hosts_, args_, slice);
            } catch (...) {
                slice.failure = std::current_exception();
            }
            nimba::MutexLock lock(mutex_);
            if (++done_ == count_) allDone_.notify_all();
        }
    }
    void waitAllDone() {
        nimba::MutexLock lock(mutex_);
        allDone_.wait(mutex_, [&]() REQUIRES(mutex_) { return done_ == count_; });
    }
    // Starts a detached helper on takeSlices (small stacks, as the workers'); false when it
    // cannot be started.
    static bool startHelper(const std::shared_ptr<SliceWork>& work) {
        auto* held = new (std::nothrow) std::shared_ptr<SliceWork>(work);
        if (held == nullptr) return false;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            delete held;
            return false;
        }
        pthread_attr_setstacksize(&attr, hwctrl::kWorkerStackBytes);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attr, &SliceWork::helper, held) == 0;
        pthread_attr_destroy(&attr);
        if (!started) delete held;
        return started;
    }

  private:
    static void* helper(void* held) {
        std::unique_ptr<std::shared_ptr<SliceWork>> work(
            static_cast<std::shared_ptr<SliceWork>*>(held));
        (*work)->takeSlices();
        return nullptr;
    }

    NodeHwCtrlRccp& cls_;
    const qz_array_t* names_;
    const char* args_;
    std::vector<Slice>& slices_;
    const size_t count_;
    const nimba::cu::HostLookup hosts_;  // one reading of the hosts file for the whole call
    std::atomic<size_t> next_{0};
    nimba::Mutex mutex_;
    nimba::CondVar allDone_;
    size_t done_ GUARDED_BY(mutex_) = 0;
};

// Groups every slice on this thread and up to kMaxActionThreads - 1 helpers.
void groupSlices(NodeHwCtrlRccp& cls, const qz_array_t* names, const char* args,
                 std::vector<Slice>& slices) {
    auto work = std::make_shared<SliceWork>(cls, names, args, slices);
    const size_t helpers = std::min(slices.size(), NodeHwCtrlRccp::kMaxActionThreads) - 1;
    for (size_t i = 0; i < helpers; ++i)
        if (!SliceWork::startHelper(work)) break;  // this thread takes what they would have
    work->takeSlices();
    work->waitAllDone();
}

}  // namespace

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
        answers.fail(
            pkg_common_error(RM_COMMON_ERR_INTERNAL, "powerAction", nullptr, kNoControlPointClass));
        return;
    }

    // The list in slices of actionSliceNames_ names, grouped at once.
    const size_t count = names != nullptr ? names->element_count : 0;
    const size_t per = actionSliceNames_.load();
    std::vector<Slice> slices(std::max<size_t>(1, (count + per - 1) / per));
    for (size_t i = 0; i < slices.size(); ++i) {
        slices[i].begin = std::min(count, i * per);
        slices[i].end = std::min(count, (i + 1) * per);
    }
    groupSlices(*this, names, args, slices);

    // The slices' groups joined in list order: one group per control point and power method
    // (newest first when started), commands in list order.
    std::vector<std::unique_ptr<ActionGroup>> groups;  // oldest first while joining
    std::vector<std::vector<size_t>> positions;        // of each group's commands
    std::vector<Refusal> refusals;
    size_t failedAt = count;  // the refusals before it are answered when the grouping fails
    try {
        std::unordered_map<std::string, size_t> groupOf;  // by control point and power method
        for (Slice& slice : slices) {
            for (Refusal& r : slice.refusals)
                if (!slice.failure || r.position < slice.failedAt) refusals.push_back(std::move(r));
            if (slice.failure) {
                failedAt = slice.failedAt;
                std::rethrow_exception(slice.failure);
            }
            for (SliceGroup& part : slice.groups) {
                if (part.first == nullptr) continue;
                auto [at, added] =
                    groupOf.try_emplace(part.controlPoint + '\0' + part.powerMethod, groups.size());
                if (added) {
                    auto g = std::make_unique<ActionGroup>();
                    g->controlPoint = std::move(part.controlPoint);
                    g->powerMethod = std::move(part.powerMethod);
                    groups.push_back(std::move(g));
                    positions.emplace_back();
                }
                ActionGroup& g = *groups[at->second];
                std::vector<size_t>& where = positions[at->second];
                where.insert(where.end(), part.positions.begin(), part.positions.end());
                if (g.request == nullptr) {
                    g.request = hwctrl::newRequest(g.controlPoint.c_str());
                    if (g.request == nullptr)
                        throw ostrel_rmf::RMOperError("NodeHwCtrlRcp::powerAction", __LINE__,
                                                      __FILE__, "malloc");
                    g.tail = &g.request->cmd_list;
                }
                *g.tail = part.first;  // at the end of the group's commands, in list order
                g.tail = &part.last->cmd_next;
                part.first = part.last = nullptr;
            }
        }

        // Each group's control point, all looked up at once; the nodes of a group whose
        // control point is not there are refused.
        std::vector<std::pair<std::string, std::string>> keys;
        keys.reserve(groups.size());
        for (const auto& g : groups) keys.emplace_back(g->controlPoint, g->powerMethod);
        nimba::ErrorPtr pointErr;
        const std::vector<HwCtrlPointRcp*> found =
            points->hwCtrlPointsExist(keys, nimba::ErrorOut(pointErr));
        bool unordered = false;
        for (size_t i = 0; i < groups.size(); ++i) {
            ActionGroup& g = *groups[i];
            g.point = found[i];
            if (g.point != nullptr) {
                g.request->debug = debug;
                continue;
            }
            for (size_t pos : positions[i])
                refusals.push_back(Refusal{pos, Refusal::kNoPoint, ""});
            unordered = true;
        }
        if (unordered)
            std::stable_sort(refusals.begin(), refusals.end(),
                             [](const Refusal& a, const Refusal& b) {
                                 return a.position < b.position;
                             });
        groups.erase(std::remove_if(groups.begin(), groups.end(),
                                    [](const std::unique_ptr<ActionGroup>& g) {
                                        if (g->point != nullptr) return false;
                                        hwctrl::freeRequest(g->request);
                                        g->request = nullptr;
                                        return true;
                                    }),
                     groups.end());
        // Newest group first.
        std::reverse(groups.begin(), groups.end());
    } catch (const std::exception& ex) {
        for (const Refusal& r : refusals)
            if (r.position < failedAt) answerRefusal(*this, answers, r);
        hwctrl::releaseGroups(groups);
        nimba::ErrorPtr err(ostrel_rmf::RMMapExceptionToError(ex));
        answers.error(err.get());
        return;
    }
    for (const Refusal& r : refusals) answerRefusal(*this, answers, r);

    // One worker per group, all started before the first is awaited; the groups answered as
    // their workers end.
    EndedGroups ended(groups.size());
    std::vector<ActionGroup*> batch;
    batch.reserve(groups.size());
    std::vector<ActionThreadArg> threadArgs(groups.size());
    size_t running = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        ActionGroup& g = *groups[i];
        threadArgs[i] = ActionThreadArg{&g, &ended, code};
        const int rc =
            hwctrl::startWorker(points->threads(), &g.thread, ActionThread, &threadArgs[i]);
        g.started = rc == 0;
        if (g.started) {
            ++running;
            continue;
        }
        for (cmd_t* c = g.request->cmd_list; c != nullptr; c = c->cmd_next)
            answers.fail(pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources, "PowerAction",
                                   nullptr, c->hostname));
    }
    while (running > 0) {
        ended.take(batch);
        for (ActionGroup* g : batch) answerGroup(answers, *g);
        running -= batch.size();
        batch.clear();
    }
    hwctrl::releaseGroups(groups);
}
