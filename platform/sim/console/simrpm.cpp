// The simulated console's package query, linked as the root's "usr/bin/rpm": "rpm -q <name>"
// answers the console's partition provider package, "XELOplq.cimprovider", as installed (its
// name and version, exit 0) while the console's switch "plq" is on, and every other query as
// not installed (exit 1). Anything but "-q <name>" is a usage error (exit 1).
#include <cstdio>
#include <cstring>
#include <exception>

#include "console_state.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "-q") != 0) {
        std::fprintf(stderr, "usage: rpm -q <package>\n");
        return 1;
    }
    bool installed = false;
    try {
        installed = std::strcmp(argv[2], "XELOplq.cimprovider") == 0 && simconsole::load().plq;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rpm: %s\n", e.what());
        return 1;
    }
    if (!installed) {
        std::printf("package %s is not installed\n", argv[2]);
        return 1;
    }
    std::printf("%s-1.0-1.noarch\n", argv[2]);
    return 0;
}
