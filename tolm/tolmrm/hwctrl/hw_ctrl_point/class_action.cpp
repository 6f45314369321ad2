// The class actions' shared pieces. See class_action.h.
#include "hwctrl/hw_ctrl_point/class_action.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <string.h>

#include <memory>

#include "cu/cu.h"
#include "cu/error_ptr.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/vskrm_helpers.h"
#include "qz/values.h"
#include "rm/rm.h"

namespace hwctrl {

// Supports a class action from its input to its answers. invokeIndexZero admits index 0 and runs
// the action, helpers check the action code and DebugFlag, forEachListedName turns listed names
// into lookup names, and startWorker starts threads. Threads report through ActionAnswers, whose
// mutex keeps their calls on the one response apart. invokeIndexZero calls done() as soon as the
// action returns, so workers must have finished answering by then. The code check here is exact
// and case-sensitive, and a null code is refused as well.
bool isRefusedActionCode(const char* code) {
    static const char* const kRefused[] = {"registerNodePowerChanged", "registerConnectionLost",
                                           "registerReconnect", "unregister"};
    if (code == nullptr) return true;
    for (const char* r : kRefused)
        if (strcmp(code, r) == 0) return true;
    return false;
}

bool isDebugFlag(const qz_structured_data_element_t& element) {
    return element.data_type == QZ_INT32 || element.data_type == QZ_UINT32;
}

// Any value but 1 counts as off, so 2 and -1 both give 0. The type is tested before the union is
// read, and an element of another type gives 0.
int debugSwitch(const qz_structured_data_element_t& element) {
    if (element.data_type == QZ_INT32) return element.value.val_int32 == 1 ? 1 : 0;
    if (element.data_type == QZ_UINT32) return element.value.val_uint32 == 1 ? 1 : 0;
    return 0;
}

std::string resolveListedName(const char* name, nimba::Mutex& resolverMutex,
                              const nimba::cu::HostLookup& hosts) {
    // The lock is held until the returned string has been built, so the host entry is not read
    // after another thread may enter.
    nimba::MutexLock lock(resolverMutex);
    return resolveListedName(name, hosts);
}

std::string resolveListedName(const char* name, const nimba::cu::HostLookup& hosts) {
    struct hostent* entry = nullptr;
    if (isalpha(static_cast<unsigned char>(name[0]))) {
        if (hosts.byName(name, &entry) != 0) entry = nullptr;
    } else {
        in_addr addr{};
        // The address lookup runs just when inet_pton returned 1, so addr is never used unparsed.
        // The 4 is the size of an IPv4 address in bytes.
        if (inet_pton(AF_INET, name, &addr) == 1 && hosts.byAddr(&addr, 4, AF_INET, &entry) != 0)
            entry = nullptr;
    }
    // An official name over the limit is dropped in favour of the given one, so the result stays
    // within kMaxListedName if the input did.
    if (entry != nullptr && entry->h_name != nullptr && strlen(entry->h_name) <= kMaxListedName)
        return entry->h_name;
    return name;
}

void forEachListedName(const qz_array_t* names, nimba::Mutex& resolverMutex,
                       const std::function<void(const char*, const std::string&)>& fn) {
    const nimba::cu::HostLookup hosts;
    // The null test sits in the loop condition, so a missing array simply gives no calls.
    for (uint32_t i = 0; names != nullptr && i < names->element_count; ++i) {
        const char* given = names->elements[i].ptr_char;
        if (given == nullptr) given = "";
        // A name of 1024 characters still passes; 1025 is skipped without a call to fn.
        if (strlen(given) > kMaxListedName) continue;
        fn(given, *given != '\0' ? resolveListedName(given, resolverMutex, hosts) : std::string());
    }
}

int startWorker(ThreadStarter& threads, pthread_t* thread, void* (*start)(void*), void* arg) {
    pthread_attr_t attr;
    // If the attributes cannot be set up, the worker is still created, with the default stack
    // size.
    if (pthread_attr_init(&attr) != 0) return threads.create(thread, nullptr, start, arg);
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    const int rc = threads.create(thread, &attr, start, arg);
    // The attributes are used up at creation, so destroying them does not affect the running
    // thread.
    pthread_attr_destroy(&attr);
    return rc;
}

void invokeIndexZero(ostrel_rmf::RMActionResponse* response, int32_t index,
                     const std::function<void(int32_t)>& action) {
    if (index == 0) {
        action(0);
    } else {
        nimba::ErrorPtr err(
            pkg_common_error(RM_COMMON_ERR_ACTION_INDEX, "invokeClassAction", nullptr));
        // The error is reported under the index the caller sent, for example 3, and err keeps
        // ownership until the end of this block.
        response->error(index, err.get());
    }
    response->done();
}

void ActionAnswers::fail(cu_error_t* err) {
    // Takes ownership before reporting, so the record is released when this method returns, after
    // error() has let go of the mutex.
    nimba::ErrorPtr owned(err);
    error(owned.get());
}

void ActionAnswers::error(const cu_error_t* err) {
    nimba::MutexLock lock(mutex_);
    response_->error(index_, err);
}

namespace {

// An answer element {Hostname, ReturnCode, Result} whose strings are borrowed: they are not
// freed with it.
struct BorrowedElement {
    // May be null when memory is short; the destructor and answerLocked both test for it.
    qz_structured_data_t* sd = qz_sd_new(3);
    ~BorrowedElement() {
        if (sd == nullptr) return;
        // Marking both string slots as empty keeps qz_sd_free from freeing the host name and
        // result text, which belong to the command or the caller. Slot 1 holds an integer and
        // needs no such step.
        sd->elements[0].data_type = QZ_NONE;
        sd->elements[2].data_type = QZ_NONE;
        qz_sd_free(sd);
    }
};

}  // namespace

void ActionAnswers::answer(const char* host, cmd_t* cmd) {
    {
        // The element is declared before the lock, so it is destroyed after the mutex is released:
        // allocating and freeing it do not hold up other threads.
        BorrowedElement element;
        nimba::MutexLock lock(mutex_);
        answerLocked(host, cmd, element.sd);
    }
    // Must follow the block above, because the element points into the command's result text until
    // the response has copied it.
    releaseAnswers(cmd);
}

void ActionAnswers::answerEach(cmd_t* first) {
    {
        BorrowedElement element;  // one for every answer: the response copies what it is given
        nimba::MutexLock lock(mutex_);
        for (const cmd_t* c = first; c != nullptr; c = c->cmd_next)
            answerLocked(c->hostname, c, element.sd);
    }
    // Releasing waits until the whole list is answered and the mutex is free. The step to cmd_next
    // comes after releaseAnswers(c), so this relies on that call leaving the command itself in
    // place.
    for (cmd_t* c = first; c != nullptr; c = c->cmd_next) releaseAnswers(c);
}

void ActionAnswers::answerLocked(const char* host, const cmd_t* cmd,
                                 qz_structured_data_t* element) {
    // An error replaces the element altogether: neither result() nor completeElement() is called.
    // Testing it first also means an error is still reported when no element could be allocated.
    if (cmd->error != nullptr) {
        response_->error(index_, cmd->error);
        return;
    }
    if (element == nullptr) {
        vskrminfo_trace("ActionAnswers: no memory for the answer of %s", orNull(host));
        return;
    }
    element->elements[0].data_type = QZ_CHAR_PTR;
    element->elements[0].value.ptr_char = const_cast<char*>(host != nullptr ? host : "");
    element->elements[1].data_type = kReturnCodeType;
    // val_int32 is the union member that matches kReturnCodeType (QZ_INT32); the two have to
    // change together.
    element->elements[1].value.val_int32 = cmd->result;
    element->elements[2].data_type = QZ_CHAR_PTR;
    // The casts are there because the union holds a non-const pointer. A missing result text
    // becomes "", so the slot never carries a null string.
    element->elements[2].value.ptr_char =
        const_cast<char*>(cmd->action_info != nullptr ? cmd->action_info : "");
    response_->result(index_, element);
    response_->completeElement();
}

}  // namespace hwctrl
