// The access-control refresh (see refresh_wbx.h): a refresh request on the subsystem object
// of "qzwbx" on the local host, through the subsystem controller's request call.
#include "refresh_wbx.h"

#include <cstring>

#include "vorl/vorl.h"

int refreshwbx() {
    char host[VORL_HOST_LEN];
    char subsystem[VORL_SUBSYS_LEN];
    memset(host, 0, sizeof host);
    memset(subsystem, 0, sizeof subsystem);
    memcpy(subsystem, "qzwbx", 5);

    vorl_request request;
    memset(&request, 0, sizeof request);
    request.object = VORL_OBJ_SUBSYSTEM;
    request.action = VORL_ACTION_REFRESH;

    char reply[474];
    memset(reply, 0, sizeof reply);
    int replyLength = sizeof reply;
    int continuation = 3;
    int rc = vorlsrqt(host, subsystem, 0, &request, &replyLength, reply, 0, &continuation);
    return rc == 0 ? 0 : -1;
}
