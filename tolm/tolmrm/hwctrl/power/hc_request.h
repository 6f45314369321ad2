// Requests the daemon sends to a power plug-in: making them, the freeing rule, and reading the
// answers. Every record and every string of a request is allocated with malloc here and freed
// here: after each call of a plug-in the daemon releases, for every command, the error record
// (cu_rel_error_1) and the result text (free), then its own strings, each cmd_t, the hwc and
// its hcp_hostname.
#pragma once

#include <cstdint>
#include <string>

#include "hc/hc_plugin.h"

namespace hwctrl {

// Power states of a node (the nodes' PowerStatus).
inline constexpr uint32_t kPowerOff = 0;
inline constexpr uint32_t kPowerOn = 1;
inline constexpr uint32_t kPowerUnknown = 127;
inline constexpr uint32_t kPowerIncomplete = 128;  // not under a control point (node class)

// A cleared request for control point name (copied; NULL stays NULL). NULL when memory runs
// out.
hwc* newRequest(const char* name);
// A cleared command with copies of host and target (NULL stays NULL). NULL when memory runs
// out (nothing stays allocated).
cmd_t* newCommand(const char* host, const char* target);
// Puts cmd at the end of the request's command list.
void appendCommand(hwc* request, cmd_t* cmd);
// The number of commands of a request.
int commandCount(const hwc* request);

// Releases the plug-in's answers of one command (error and action_info) and clears them.
void releaseAnswers(cmd_t* cmd);
// Releases the answers of every command of a request (the request stays).
void releaseAllAnswers(hwc* request);
// Frees a list of commands (from first along cmd_next) with their answers, as the freeing
// rule says (NULL is allowed).
void freeCommands(cmd_t* first);
// Frees a whole request as the freeing rule says (NULL is allowed).
void freeRequest(hwc* request);

// The power state a text stands for: exactly "on" 1, exactly "off" 0, anything else
// (another word, other letter case, NULL) 127.
uint32_t powerStateOf(const char* text);

// text, or "(null)" for NULL (for trace lines).
inline const char* orNull(const char* text) { return text != nullptr ? text : "(null)"; }
// The message of a record (its text with the arguments in their places), or "" when it has
// none.
std::string messageOf(const cu_error_t* err);

}  // namespace hwctrl
