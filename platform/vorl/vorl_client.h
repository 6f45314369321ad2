// The C++ side of vorlsrqt: one request to the local wbxd and its answer.
#pragma once

#include <string>

#include "vorl/vorl.h"

namespace nimba::vorl {

// Sends the request; 0 when the subsystem accepted it, non-zero otherwise (1: bad arguments or
// another host, 2: wbxd not reachable, 3: no or unreadable answer, 4: refused; the text in
// *answer says why).
int sendRequest(const char* host, const char* subsystem, const vorl_request* request,
                std::string* answer);

}  // namespace nimba::vorl
