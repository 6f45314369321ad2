// Errors into command records: set_error's rules and the remembered start-up error.
//
// setError(index, cmd, text) packages message `index` of ZOzerizov_set into cmd's error record
// with the command's host name ("null" when it has none) as %1$s and text as %2$s. A record
// the command held already is released first, so none is lost. A fatal index, and the replay
// of the start-up error (kMsgReplay), also set the command's result to -1; a command whose
// result is -1 after packaging carries the same error on to the next command (each gets a
// record of its own, with its own host name, and result -1), which ends the request for all
// of them. Answers the last command's result; 0 for a NULL cmd.
//
// The remembered start-up error is what hc_init failed with last; while the plug-in is not
// ready every request is answered with it. Before any failure it is "Java virtual machine not
// initialized". It has a lock of its own: any thread may replay it while hc_init writes it.
#pragma once

#include <string>

#include "hc/hc_plugin.h"

namespace brannoc {

int setError(int index, cmd_t* cmd, const char* text);

// Remembers a start-up failure: index and a copy of text (at most 1023 bytes).
void rememberStartupError(int index, const char* text);
// The remembered start-up failure.
void startupError(int* index, std::string* text);

// Replaces a command's result text with a malloc'd copy of text (the old one is freed);
// false when memory runs out (the command then has none).
bool setActionInfo(cmd_t* cmd, const char* text);

}  // namespace brannoc
