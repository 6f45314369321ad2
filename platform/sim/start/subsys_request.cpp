// nimba-subsys: one subsystem controller request from the command line, so that scripts can
// stop a subsystem (a resource-manager daemon by its name, "qzwbx" for wbxd) or make wbxd
// re-read its access-control file:
//   nimba-subsys stop SUBSYSTEM
//   nimba-subsys refresh qzwbx
// Exit status 0 when the subsystem accepted the request, 1 when it refused or cannot be
// reached, 2 for wrong usage. The subsystem's answer text goes to standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "vorl/vorl.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "stop") != 0 && std::strcmp(argv[1], "refresh") != 0)) {
        std::fprintf(stderr, "usage: nimba-subsys stop|refresh SUBSYSTEM\n");
        return 2;
    }
    if (std::strlen(argv[2]) >= VORL_SUBSYS_LEN) {
        std::fprintf(stderr, "nimba-subsys: subsystem name too long\n");
        return 2;
    }
    char host[VORL_HOST_LEN] = "";
    const size_t len = std::strlen(argv[2]);
    char subsystem[VORL_SUBSYS_LEN] = {};
    std::memcpy(subsystem, argv[2], len);
    vorl_request request{};
    request.object = VORL_OBJ_SUBSYSTEM;
    request.action = std::strcmp(argv[1], "stop") == 0 ? VORL_ACTION_STOP : VORL_ACTION_REFRESH;
    std::memcpy(request.object_name, subsystem, len);  // len < VORL_OBJNAME_LEN
    char reply[512] = "";
    int replyLen = sizeof reply;
    int continuation = 3;
    int rc = vorlsrqt(host, subsystem, 0, &request, &replyLen, reply, 0, &continuation);
    if (reply[0] != '\0') std::printf("%s\n", reply);
    return rc == 0 ? 0 : 1;
}
