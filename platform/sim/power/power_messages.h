// The power plug-in's message set "SIMSPpower.cat" (set 1): the error records it writes into
// commands. The position of a text is its message number and the record's error id; %1$s is
// the control point's name as the request gave it, in every text that takes arguments.
#pragma once

#include "hc/hc_plugin.h"

#define SIMSP_POWER_CATALOG "SIMSPpower.cat"
#define SIMSP_POWER_SET 1
#define SIMSP_POWER_SET_COUNT 15

extern "C" const char* const cu_mesgtbl_SIMSPpower_set[SIMSP_POWER_SET_COUNT];

namespace simsppower {

enum Msg {
    kMsgNotInitialised = 1,  // %2$s why
    kMsgNoControlPoint = 2,
    kMsgUnsupported = 3,    // %2$s action
    kMsgNoTarget = 4,       // %2$s host
    kMsgNoCredentials = 5,  // %2$s why
    kMsgCannotResolve = 6,  // %2$s why
    kMsgCannotConnect = 7,  // %2$s why
    kMsgTimedOut = 8,       // %2$d milliseconds
    kMsgClosed = 9,
    kMsgGarbage = 10,         // %2$s what came
    kMsgLoginRefused = 11,    // %2$s user id
    kMsgRefused = 12,         // %2$s node, %3$s the control point's text
    kMsgNoSubscription = 13,  // %2$s why
    kMsgInternal = 14,        // %2$s why
};

// Releases what cmd holds in error (a command may come with the answer of an earlier
// action) and packages a new record of message msg with the given arguments; result := 1.
// Only the arguments the message's text takes are read.
void setError(cmd_t* cmd, Msg msg, const char* cp, const char* a = nullptr,
              const char* b = nullptr);
void setTimeoutError(cmd_t* cmd, const char* cp, int ms);
// Replaces cmd's action_info with a copy of text (NULL: none); false when memory runs out.
bool setInfo(cmd_t* cmd, const char* text);

}  // namespace simsppower
