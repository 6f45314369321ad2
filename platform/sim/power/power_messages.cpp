// The power plug-in's message set and the error records it writes (see power_messages.h). The
// catalog is built from this table at build time, so the two never disagree.
#include "power_messages.h"

#include <cstdlib>
#include <cstring>

extern "C" {

const char* const cu_mesgtbl_SIMSPpower_set[SIMSP_POWER_SET_COUNT] = {
    "Reserved: DO NOT USE!",                                                       // 0
    "2659-001 The power plug-in for control point %1$s is not ready: %2$s\n",      // 1
    "2659-002 No hardware control point was named.\n",                             // 2
    "2659-003 Control point %1$s: the action %2$s is not supported.\n",            // 3
    "2659-004 Control point %1$s: no node identifier was given for host %2$s.\n",  // 4
    "2659-005 Control point %1$s: no user id and password: %2$s\n",                // 5
    "2659-006 Control point %1$s cannot be resolved: %2$s\n",                      // 6
    "2659-007 Control point %1$s cannot be reached: %2$s\n",                       // 7
    "2659-008 Control point %1$s did not answer within %2$d milliseconds.\n",      // 8
    "2659-009 Control point %1$s closed the connection.\n",                        // 9
    "2659-010 Control point %1$s answered outside the protocol: %2$s\n",           // 10
    "2659-011 Control point %1$s refused the login of user %2$s.\n",               // 11
    "2659-012 Control point %1$s refused the request for node %2$s: %3$s\n",       // 12
    "2659-013 Control point %1$s has no event subscription: %2$s\n",               // 13
    "2659-014 Control point %1$s: internal error of the power plug-in: %2$s\n",    // 14
};

}  // extern "C"

namespace simsppower {

namespace {

const char* orNull(const char* s) { return s != nullptr ? s : "(null)"; }

void replace(cmd_t* cmd) {
    cu_rel_error_1(cmd->error);
    cmd->error = nullptr;
    cmd->result = 1;
}

}  // namespace

void setError(cmd_t* cmd, Msg msg, const char* cp, const char* a, const char* b) {
    replace(cmd);
    // Every text that takes arguments takes the control point first; the arguments after
    // the ones it takes are not read (the record is built from the text's conversions).
    cu_pkg_error_1(&cmd->error, msg, nullptr, SIMSP_POWER_CATALOG, SIMSP_POWER_SET, msg,
                   cu_mesgtbl_SIMSPpower_set[msg], orNull(cp), orNull(a), orNull(b));
}

void setTimeoutError(cmd_t* cmd, const char* cp, int ms) {
    replace(cmd);
    cu_pkg_error_1(&cmd->error, kMsgTimedOut, nullptr, SIMSP_POWER_CATALOG, SIMSP_POWER_SET,
                   kMsgTimedOut, cu_mesgtbl_SIMSPpower_set[kMsgTimedOut], orNull(cp), ms);
}

bool setInfo(cmd_t* cmd, const char* text) {
    free(cmd->action_info);
    cmd->action_info = nullptr;
    if (text == nullptr) return true;
    cmd->action_info = strdup(text);
    return cmd->action_info != nullptr;
}

}  // namespace simsppower
