// The answer of "getlist": the control point's node ids (its reply, each id followed by '|';
// text after the last '|' is ignored) with the host name of the request's command for each:
// for each id in order, the host name of the first command whose target is that id (nothing
// when none is), '|', the id, '|'. Commands without a target or a host name match nothing or
// give nothing.
#pragma once

#include <string>

#include "hc/hc_plugin.h"

namespace brannoc {

std::string getlistAnswer(const char* reply, const cmd_t* commands);

}  // namespace brannoc
