// The subsystem controller's request (libvorl): the request goes to the local wbxd over its Unix
// socket as a Subsystem request; wbxd handles the WBX subsystem "qzwbx" itself (refresh re-reads
// the access-control file, stop ends wbxd) and hands a stop of another subsystem to the
// resource-manager daemon that attached under that name. Only the local host is served.
#include "vorl/vorl.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "vorl_client.h"

extern "C" int vorlsrqt(char* host, char* subsystem, int pid, struct vorl_request* request,
                        int* reply_len, char* reply, int start_flag, int* continuation) {
    (void)pid;
    (void)start_flag;
    try {
        std::string answer;
        int rc = nimba::vorl::sendRequest(host, subsystem, request, &answer);
        if (reply_len != nullptr && reply != nullptr && *reply_len > 0) {
            size_t n = std::min(answer.size(), static_cast<size_t>(*reply_len - 1));
            std::memcpy(reply, answer.data(), n);
            reply[n] = '\0';
            *reply_len = static_cast<int>(n + 1);
        } else if (reply_len != nullptr) {
            *reply_len = 0;
        }
        if (continuation != nullptr) *continuation = 0;
        return rc;
    } catch (const std::exception&) {
        return -1;
    }
}
