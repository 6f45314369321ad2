// What the two class actions of the hardware daemon share (PowerAction of XELO.NodeHwCtrl,
// HwCtrlAction of XELO.HwCtrlPoint): the element types of their definitions, the action codes
// a client may not send, the debug switch, the resolution of a listed name, the workers'
// threads, and the answers of one call, which the request thread and the workers make under
// one mutex.
//
// Refused action codes: the plug-in's own registration commands ("registerNodePowerChanged",
// "registerConnectionLost", "registerReconnect", "unregister") replace or drop the daemon's
// event callbacks of a control point, so a client could silence its events; they are refused
// like input of the wrong shape ("query" stays allowed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cu/host_lookup.h"
#include "cu/thread_annotations.h"
#include "hc/hc_plugin.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rcp.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/power/worker_thread.h"
#include "qz/types.h"
#include "rmf/responses.h"

namespace hwctrl {

// DebugFlag is defined as QZ_UINT32 and accepted as QZ_INT32 or QZ_UINT32; ReturnCode is
// QZ_INT32 (a plug-in answers -1 for a fatal error).
inline constexpr qz_data_type_t kDebugFlagType = QZ_UINT32;
inline constexpr qz_data_type_t kReturnCodeType = QZ_INT32;
// A listed name longer than this gets no answer.
inline constexpr size_t kMaxListedName = 1024;

bool isRefusedActionCode(const char* code);
// Whether an element is an integer DebugFlag.
bool isDebugFlag(const qz_structured_data_element_t& element);
// 1 when the element is a DebugFlag of value 1, else 0.
int debugSwitch(const qz_structured_data_element_t& element);

// The name to look a listed name up by: the official name of its host entry (a name that
// begins with a letter is looked up by name, anything else as a dotted IPv4 address), or the
// name as given when there is none. Look-ups are serialised by resolverMutex; they answer
// from hosts, one reading of the hosts file.
std::string resolveListedName(const char* name, nimba::Mutex& resolverMutex,
                              const nimba::cu::HostLookup& hosts);
// The same without a mutex: hosts answers each thread in storage of its own, so threads may
// resolve at once.
std::string resolveListedName(const char* name, const nimba::cu::HostLookup& hosts);

// Calls fn(name as given, name to look up) for each listed name in order; a NULL name counts
// as "" (looked up as ""), a name longer than kMaxListedName is skipped: it gets no answer.
// The names of one call resolve against the hosts file as it was when the call began.
void forEachListedName(const qz_array_t* names, nimba::Mutex& resolverMutex,
                       const std::function<void(const char*, const std::string&)>& fn);

// What every worker of a call holds: its request, its control point (reserved, or NULL) and
// its thread.
struct WorkerGroup {
    hwc* request = nullptr;
    HwCtrlPointRcp* point = nullptr;
    pthread_t thread{};
    bool started = false;
};

// Joins the started workers, then frees every request and releases every control point.
template <typename Group>
void releaseGroups(std::vector<std::unique_ptr<Group>>& groups) {
    for (auto& g : groups)
        if (g->started) pthread_join(g->thread, nullptr);
    for (auto& g : groups) {
        freeRequest(g->request);
        if (g->point != nullptr) g->point->unreserve();
    }
    groups.clear();
}

// The stack of a class action's worker. The workers of a call (one per control point, a
// hundred or more) end together, and the thread library keeps freed stacks for reuse only up
// to a total (40 MiB): with stacks this small a call's workers reuse the last call's, where
// stacks of the default size (8 MiB) were mapped anew and unmapped again for nearly every
// worker, each time stopping the processors that run the call's other workers. It holds
// what the plug-ins need, the Java virtual machine's guard zones of a thread it attaches
// included.
inline constexpr size_t kWorkerStackBytes = 256 * 1024;

// A joinable worker thread (one attempt, a stack of kWorkerStackBytes): 0, or the creation's
// error.
int startWorker(ThreadStarter& threads, pthread_t* thread, void* (*start)(void*), void* arg);

// invokeClassAction of both classes: index 0 runs action(0), any other index answers the
// common error for a bad action index; then the response is done.
void invokeIndexZero(ostrel_rmf::RMActionResponse* response, int32_t index,
                     const std::function<void(int32_t)>& action);

// The answers of one action call.
class ActionAnswers {
  public:
    ActionAnswers(ostrel_rmf::RMActionResponse* response, int32_t index)
        : response_(response), index_(index) {}
    // error(index, err).
    void error(const cu_error_t* err);
    // error(index, err) for a record made for it, which is released afterwards.
    void fail(cu_error_t* err);
    // The command's answer under the name host: its error, or the element {host, result,
    // result text or ""} followed by the element's completion. The plug-in's answers of the
    // command are released afterwards.
    void answer(const char* host, cmd_t* cmd);
    // Every command of a list answered so under its own host name, in order, in one hold of
    // the mutex: a worker's answers follow one another, and the workers of a call hand the
    // mutex on once each instead of once per node.
    void answerEach(cmd_t* first);

  private:
    // One command's answer, given in element (an answer element whose strings are set here
    // and not owned; NULL when it could not be made); the mutex is held.
    void answerLocked(const char* host, const cmd_t* cmd, qz_structured_data_t* element)
        REQUIRES(mutex_);

    ostrel_rmf::RMActionResponse* response_;
    int32_t index_;
    nimba::Mutex mutex_;  // the response's
};

}  // namespace hwctrl
