// The connect retry rule (see connect_retry.h).
#include "connect_retry.h"

namespace brannoc {

// Sorts connect failures into final and repeatable ones, and drives the attempts through the
// ConnectSteps interface until one succeeds, a final failure comes or the retries or the time run
// out.
bool isRetryableConnectCode(int code) {
    switch (code) {
        case -931:
        case -929:
        case -916:
        case -911:
        case -908:
        case -907:
        case -905:
        case -904:
        case -903:
            return false;
        default:
            return code != 0;
    }
}

int connectWithRetries(ConnectSteps& steps, cmd_t* first, int* retryCount, int state) {
    for (;;) {
        int rc = steps.attempt();
        if (rc == 0) return 0;
        if (!isRetryableConnectCode(rc) || (first != nullptr && first->result == -1) ||
            *retryCount >= kMaxConnectRetries) {
            return rc;
        }
        // With state 0, counts 0, 1 and 2 give waits of 400 ms, 400 ms and 10 s.
        const bool third = *retryCount + 1 == kMaxConnectRetries;
        const std::chrono::milliseconds pause =
            state == kSlowRetryState || third ? kLongRetryWait : kShortRetryWait;
        // Asked before anything changes, so a refusal leaves the count and the first command's
        // error intact.
        if (!steps.mayWait(pause)) return rc;
        ++*retryCount;
        steps.close();
        if (first != nullptr) {
            cu_rel_error_1(first->error);
            first->error = nullptr;
        }
        if (third && first != nullptr) first->result = -1;
        steps.wait(pause);
    }
}

}  // namespace brannoc
