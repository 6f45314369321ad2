// routefrom: prints the local IPv4 address that this host would use as the source address to
// reach a given host (a name or a dotted address). Exit status: 0 success, 1 bad parameters,
// 2 no such host, 3 socket or connect error, 4 no memory, 5 bad call, 6 unexpected result.
#include <cstdio>
#include <cstdlib>

#include "host_names.h"

namespace {

void usage(const char* name) {
    printf(
        "Print source IP addresses that would be used to connect to a remote host.\n"
        "usage: %s <target>\n"
        "target can be a hostname or an IP address.\n"
        "prints:\n"
        "\tIP address that would be used to connect to the target host.\n"
        "returns:\n"
        "\t0 - success\n"
        "\t1 - bad parameters passed\n"
        "\t2 - no such host found\n"
        "\t3 - socket/connect error\n"
        "\t4 - memory allocation error\n"
        "\t5 - internal error - bad api call\n"
        "\t6 - internal error - unexpected return code from function\n",
        name);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        usage(argc > 0 ? argv[0] : "routefrom");
        return 1;
    }
    qz_array* result = nullptr;
    int rc = NIMBA_COMMON::fetchConnectivityNames(argv[1], &result, 0);
    switch (rc) {
        case 0:
            printf("%s\n", result->elements[0].ptr_char);
            free(result);
            return 0;
        case 2:
        case 3:
            printf("no such host found\n");
            return 2;
        case 4:
        case 5:
        case 6:
            printf("socket/connect error\n");
            return 3;
        case 7:
            printf("memory allocation error\n");
            return 4;
        case 1:
            printf("internal error - bad api call\n");
            return 5;
        default:
            printf("internal error - unexpexted return code from function\n");
            return 6;
    }
}
