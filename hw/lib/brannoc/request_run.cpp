// The steps of one request on a connection (see request_run.h).
#include "request_run.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "brannoc_messages.h"
#include "command_errors.h"
#include "connect_retry.h"
#include "getlist_answer.h"
#include "java_vm.h"
#include "jni_strings.h"
#include "time_scale.h"

namespace brannoc {

namespace {

// The reply is copied out of the array in pieces until its NUL.
constexpr jsize kReplyChunk = 1024;

// Stands for an absent text in extended calls and messages. It has to be real text, because
// callExtended takes a null Java string for a failed allocation.
constexpr const char* kNullText = "null";

bool hasTarget(const cmd_t* cmd) { return cmd->target_name != nullptr && *cmd->target_name; }

const char* orNullText(const char* text) { return text != nullptr ? text : kNullText; }

}  // namespace

// The connect retries' steps on this request's connection.
class RequestRun::RetrySteps : public ConnectSteps {
  public:
    RetrySteps(RequestRun& run, cmd_t* first) : run_(run), first_(first) {}

    // One connect call. On success the first reply byte is kept as the connection's state, which a
    // later connect hands to connectWithRetries; a failed attempt leaves the old state in place.
    int attempt() override {
        // runLocked holds this lock throughout connect; the override carries no REQUIRES
        // annotation, so the assertion states it here.
        run_.conn_.lock.assertHeld();
        jvalue args[1];
        args[0].l = run_.conn_.replyArray;
        int rc = run_.javaCall(kRowConnect, first_, kCommandTable[kRowConnect].command, args, true);
        if (rc == 0) {
            run_.conn_.connected = 1;
            run_.conn_.state = static_cast<unsigned char>(run_.conn_.reply[0]);
        }
        return rc;
    }
    void close() override {
        run_.conn_.lock.assertHeld();
        run_.disconnectQuietly();
    }
    // The wait is scaled just as in wait(), so the time compared with the deadline is the time
    // that would really be slept. A wait ending exactly at the deadline is refused.
    bool mayWait(std::chrono::milliseconds nominal) override {
        return std::chrono::steady_clock::now() + scaled(nominal) < run_.deadline_;
    }
    void wait(std::chrono::milliseconds nominal) override {
        std::this_thread::sleep_for(scaled(nominal));
    }

  private:
    RequestRun& run_;
    cmd_t* first_;
};

int RequestRun::run() {
    // The lock is held for the whole request, retry waits included, so requests on one connection
    // run one after another.
    nimba::MutexLock lock(conn_.lock);
    return runLocked();
}

int RequestRun::runLocked() {
    cmd_t* first = request_->cmd_list;
    // A trace level left by an earlier set_trace is respected, and set_trace itself is never
    // wrapped. setTrace does not touch conn_.traceLevel, so the temporary level is not mistaken
    // for a lasting one.
    const bool toggleTrace = row_ != kRowSetTrace && request_->debug != 0 && conn_.traceLevel == 0;
    if (toggleTrace) setTrace(1, first);

    bool failed = false;
    // A failed connect does not leave the function. The loop below is skipped only if the failure
    // put the first command's result at -1; otherwise the commands are still tried.
    if (rowConnects(row_) && !conn_.connected) failed = connect(first) != 0;

    bool getlistDone = false;
    for (cmd_t* cmd = first; cmd != nullptr && cmd->result != -1 && !getlistDone;
         cmd = cmd->cmd_next) {
        // The deadline is checked between commands only; a Java call already under way is not
        // interrupted.
        if (std::chrono::steady_clock::now() >= deadline_) {
            // The result must be -1 before setError is called: that is what makes setError carry
            // even a non-fatal error on to the commands that follow.
            cmd->result = -1;  // this command and every later one
            setError(kMsgTimeout, cmd,
                     row_ == kRowExtended ? orNullText(action_) : kCommandTable[row_].command);
            failed = true;
            break;
        }
        // Without this, a call that writes no reply would appear to answer with the previous
        // command's text.
        clearReply();
        cmd->result = 0;
        if (commandStep(cmd, &getlistDone) != 0) failed = true;
    }

    // This also runs after a timeout or a failed connect. After a "disconnect" request the flag is
    // already 0, so Java is not called twice.
    disconnectQuietly();
    conn_.retryCount = 0;
    if (toggleTrace) setTrace(0, first);
    return failed ? 1 : 0;
}

int RequestRun::connect(cmd_t* first) {
    RetrySteps steps(*this, first);
    return connectWithRetries(steps, first, &conn_.retryCount, conn_.state);
}

// The call gets no command record, so a failure to close is not reported on any command. The flag
// drops whatever the call answers, and the next request that needs a connection opens a new one.
void RequestRun::disconnectQuietly() {
    if (conn_.connected) {
        jvalue args[1];
        args[0].i = 0;
        javaCall(kRowDisconnect, nullptr, kCommandTable[kRowDisconnect].command, args, false);
    }
    conn_.connected = 0;
}

int RequestRun::setTrace(jint level, cmd_t* record) {
    jvalue args[2];
    args[0].i = level;
    args[1].l = nullptr;
    return javaCall(kRowSetTrace, record, kCommandTable[kRowSetTrace].command, args, false);
}

int RequestRun::commandStep(cmd_t* cmd, bool* getlistDone) {
    const char* name = kCommandTable[row_].command;
    switch (row_) {
        case kRowDisconnect: {
            // Disconnecting a closed connection counts as success, so only the first of several
            // "disconnect" commands reaches Java.
            if (!conn_.connected) return 0;
            jvalue args[1];
            args[0].i = 0;
            int rc = javaCall(kRowDisconnect, cmd, name, args, false);
            conn_.connected = 0;
            return rc;
        }
        case kRowSetLogfile:
        case kRowSetTrace: {
            // A missing target is allowed here and passed as a Java null; only a given name that
            // could not be converted is an error.
            LocalRef<jstring> target(env_, javaString(env_, cmd->target_name));
            if (cmd->target_name != nullptr && !target)
                return setError(kMsgNoJavaAllocation, cmd, ""), 1;
            jvalue args[2];
            int rc;
            if (row_ == kRowSetLogfile) {
                args[0].l = target.get();
                rc = javaCall(row_, cmd, name, args, false);
            } else {
                args[0].i = request_->debug;
                args[1].l = target.get();
                rc = javaCall(row_, cmd, name, args, false);
                // Remembered only after success, since runLocked relies on it to decide whether a
                // debug request needs its own trace.
                if (rc == 0) conn_.traceLevel = request_->debug;
            }
            return rc;
        }
        case kRowPowerOn:
        case kRowPowerOff:
        case kRowReboot:
        case kRowResetHost:
        case kRowResetHcp:
            return powerCommand(cmd);
        case kRowQuery:
            return query(cmd);
        case kRowGetlist:
            *getlistDone = true;
            return getlist(cmd);
        case kRowRegisterNodePowerChanged:
            return registerNodePowerChanged(cmd);
        case kRowUnregister: {
            // The Java call comes before the global mutex is taken, because event_occurred needs
            // that mutex on Java threads. The callbacks are dropped even when the call fails.
            int rc = extended(cmd, name);
            nimba::MutexLock lock(g_pluginMutex);
            conn_.powerCallback = nullptr;
            conn_.lostCallback = nullptr;
            conn_.reconnectCallback = nullptr;
            conn_.powerContext = nullptr;
            conn_.eventContext = nullptr;
            return rc;
        }
        case kRowPxvVersion: {
            jvalue args[1];
            args[0].l = conn_.replyArray;
            return withReplyText(javaCall(row_, cmd, name, args, true), cmd);
        }
        case kRowRegisterConnectionLost:
        case kRowRegisterReconnect: {
            nimba::MutexLock lock(g_pluginMutex);
            // Both registrations share this one context, so the later one also replaces what the
            // other's events carry.
            conn_.eventContext = request_->cb_context;
            if (row_ == kRowRegisterConnectionLost) {
                conn_.lostCallback = request_->cb_func;
            } else {
                conn_.reconnectCallback = request_->cb_func;
            }
            return 0;
        }
        case kRowConnect:
        case kRowExtended:
        case kCommandRowCount:
            break;
    }
    return extended(cmd, orNullText(action_));
}

int RequestRun::powerCommand(cmd_t* cmd) {
    const char* name = kCommandTable[row_].command;
    if (!hasTarget(cmd)) return setError(kMsgNoNodeName, cmd, name), 1;
    // This row's method takes no argument, yet the target name is still required by the check
    // above.
    if (row_ == kRowResetHcp) return javaCall(row_, cmd, name, nullptr, false);
    LocalRef<jstring> target(env_, javaString(env_, cmd->target_name));
    if (!target) return setError(kMsgNoJavaAllocation, cmd, ""), 1;
    jvalue args[1];
    args[0].l = target.get();
    return javaCall(row_, cmd, name, args, false);
}

int RequestRun::query(cmd_t* cmd) {
    const char* name = kCommandTable[row_].command;
    if (!hasTarget(cmd)) return setError(kMsgNoNodeName, cmd, name), 1;
    LocalRef<jstring> target(env_, javaString(env_, cmd->target_name));
    if (!target) return setError(kMsgNoJavaAllocation, cmd, ""), 1;
    jvalue args[2];
    args[0].l = target.get();
    args[1].l = conn_.replyArray;
    return withReplyText(javaCall(row_, cmd, name, args, true), cmd);
}

int RequestRun::getlist(cmd_t* cmd) {
    jvalue args[1];
    args[0].l = conn_.replyArray;
    int rc = javaCall(row_, cmd, kCommandTable[row_].command, args, true);
    if (rc != 0) return rc;
    // The single reply is matched against all commands of the request, and the text is stored in
    // the command that made the call, which is the first.
    const std::string answer = getlistAnswer(conn_.reply, request_->cmd_list);
    if (!setActionInfo(cmd, answer.c_str())) return setError(kMsgNoMemory, cmd, ""), 1;
    return 0;
}

int RequestRun::callExtended(cmd_t* cmd, const char* action, const char* arguments,
                             const char* target) {
    LocalRef<jstring> actionString(env_, javaString(env_, action));
    LocalRef<jstring> argumentString(env_, javaString(env_, arguments));
    LocalRef<jstring> targetString(env_, javaString(env_, target));
    // Any null here counts as a failed allocation, so callers must replace absent texts with
    // kNullText beforehand.
    if (!actionString || !argumentString || !targetString) {
        return setError(kMsgNoJavaAllocation, cmd, ""), 1;
    }
    jvalue args[4];
    args[0].l = actionString.get();
    args[1].l = argumentString.get();
    args[2].l = targetString.get();
    args[3].l = conn_.replyArray;
    return javaCall(kRowExtended, cmd, action, args, true);
}

int RequestRun::registerNodePowerChanged(cmd_t* cmd) {
    const char* name = kCommandTable[row_].command;
    if (!hasTarget(cmd)) return setError(kMsgNoNodeName, cmd, name), 1;
    clearReply();
    int rc = callExtended(cmd, name, kNullText, cmd->target_name);
    if (rc != 0) return rc;
    // The unsigned cast keeps a reply byte of 0xFF at 255. As -1 it would look like a fatal result
    // and end runLocked's loop.
    const auto answer = static_cast<unsigned char>(conn_.reply[0]);
    cmd->result = answer;
    if (answer != 1) {
        // event_occurred reads both fields under this mutex, so an event never pairs a new
        // callback with an old context.
        nimba::MutexLock lock(g_pluginMutex);
        conn_.powerCallback = request_->cb_func;
        conn_.powerContext = request_->cb_context;
    }
    return cmd->result;
}

int RequestRun::extended(cmd_t* cmd, const char* action) {
    int rc = callExtended(cmd, action, orNullText(cmd->action_args), orNullText(cmd->target_name));
    // An empty reply leaves the command's action_info as it was instead of storing an empty text.
    if (rc != 0 || conn_.reply[0] == '\0') return rc;
    return withReplyText(rc, cmd);
}

int RequestRun::withReplyText(int rc, cmd_t* cmd) {
    if (rc != 0) return rc;
    if (!setActionInfo(cmd, conn_.reply)) return setError(kMsgNoMemory, cmd, ""), 1;
    return 0;
}

int RequestRun::javaCall(CommandRow row, cmd_t* cmd, const char* text, const jvalue* args,
                         bool takesReply) {
    // Some rows have no Java method of their own: registerNodePowerChanged and unregister share
    // the extended row's method.
    const HcCommandEntry& entry = kCommandTable[javaRowOf(row)];
    jmethodID method = env_->GetMethodID(cls_, entry.javaMethod, entry.signature);
    if (method == nullptr) {
        clearJavaException(env_);
        setError(kMsgNoJavaMethod, cmd, entry.javaMethod);
        return 1;
    }
    jint rc = env_->CallIntMethodA(conn_.object, method, args);
    if (env_->ExceptionCheck()) {
        env_->ExceptionDescribe();
        env_->ExceptionClear();
        // The reply is read only after the exception is cleared, since JNI forbids
        // GetByteArrayRegion while one is pending.
        if (takesReply) readReply();
        setError(kMsgJavaException, cmd, text);
        return 1;
    }
    if (takesReply) readReply();
    if (rc == 0) {
        if (cmd != nullptr) cmd->result = 0;
        return 0;
    }
    const char* messageText = text;
    // For this code the message names the command's arguments, or "null", in place of the action.
    if (rc == kCodeInvalidArgument) {
        messageText = orNullText(cmd != nullptr ? cmd->action_args : nullptr);
    }
    setError(messageIndexOfCode(rc), cmd, messageText);
    // The class's own code is returned, not just 1, so that connectWithRetries can tell codes
    // worth a retry from the others.
    return rc;
}

void RequestRun::clearReply() {
    const jbyte zero = 0;
    // One zero byte is enough, because readReply and the users of the reply stop at the first NUL.
    env_->SetByteArrayRegion(conn_.replyArray, 0, 1, &zero);
    clearJavaException(env_);
    conn_.reply[0] = '\0';
}

void RequestRun::readReply() {
    jsize at = 0;
    while (at < kReplySize) {
        const jsize n = std::min(kReplyChunk, kReplySize - at);
        env_->GetByteArrayRegion(conn_.replyArray, at, n,
                                 reinterpret_cast<jbyte*>(conn_.reply + at));
        // A failed copy ends the text after the last complete piece; if the first piece fails, the
        // reply is empty.
        if (env_->ExceptionCheck()) {
            env_->ExceptionClear();
            conn_.reply[at] = '\0';
            break;
        }
        if (memchr(conn_.reply + at, '\0', static_cast<size_t>(n)) != nullptr) break;
        at += n;
    }
    // Closes a reply that fills the array without a NUL, so conn_.reply needs kReplySize + 1
    // bytes.
    conn_.reply[kReplySize] = '\0';
}

}  // namespace brannoc
