// One request (hc_action) on one connection, with the connection's lock held: the trace
// toggled around a debug request, the connection opened with retries when the action needs
// it, each command's step (one Java call each, or one for all for "getlist"), the connection
// closed again. The request has a deadline (the bound of every plug-in call): a connect retry
// that would outlast it is not made, and the commands not begun by then get the
// "communication timeout" error (result -1). Every Java call goes through javaCall: the method
// looked up with the row's signature, called on the connection's object, a pending exception
// described and cleared (error 7), the reply copied out of the array, and the return code turned
// into the command's result or error.
#pragma once

#include <jni.h>

#include <chrono>

#include "command_table.h"
#include "hcp_connection.h"

namespace brannoc {

class RequestRun {
  public:
    RequestRun(JNIEnv* env, jclass cls, HcpConnection& conn, hwc* request, const char* action,
               CommandRow row, std::chrono::steady_clock::time_point deadline)
        : env_(env),
          cls_(cls),
          conn_(conn),
          request_(request),
          action_(action),
          row_(row),
          deadline_(deadline) {}

    // Runs the request under the connection's lock; 1 when a command step or the connect
    // failed, else 0.
    int run() EXCLUDES(conn_.lock);

  private:
    int runLocked() REQUIRES(conn_.lock);
    class RetrySteps;

    int commandStep(cmd_t* cmd, bool* getlistDone) REQUIRES(conn_.lock);
    int connect(cmd_t* first) REQUIRES(conn_.lock);
    void disconnectQuietly() REQUIRES(conn_.lock);
    int setTrace(jint level, cmd_t* record) REQUIRES(conn_.lock);
    int powerCommand(cmd_t* cmd) REQUIRES(conn_.lock);
    int query(cmd_t* cmd) REQUIRES(conn_.lock);
    int getlist(cmd_t* cmd) REQUIRES(conn_.lock);
    int registerNodePowerChanged(cmd_t* cmd) REQUIRES(conn_.lock);
    int extended(cmd_t* cmd, const char* action) REQUIRES(conn_.lock);
    // extended_cmd(action, arguments, target, reply); errors with the action's name.
    int callExtended(cmd_t* cmd, const char* action, const char* arguments, const char* target)
        REQUIRES(conn_.lock);
    // After a call that answered rc: the reply text as the command's action_info when rc is 0.
    int withReplyText(int rc, cmd_t* cmd) REQUIRES(conn_.lock);

    // One Java call of row's method on the connection's object; errors into cmd (NULL: none)
    // with text for the message. 0, the class's return code, or 1 when no call was made or it
    // threw.
    int javaCall(CommandRow row, cmd_t* cmd, const char* text, const jvalue* args, bool takesReply)
        REQUIRES(conn_.lock);
    void clearReply() REQUIRES(conn_.lock);
    void readReply() REQUIRES(conn_.lock);

    JNIEnv* env_;
    jclass cls_;
    HcpConnection& conn_;
    hwc* request_;
    const char* action_;
    CommandRow row_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace brannoc
