// Helper program of the runner tests.
//   test_child args          each argument on its own stdout line, as "[<arg>]"
//   test_child streams N     N numbered lines on stdout, and "err <i>" lines on stderr
//   test_child exit N        exits with status N
//   test_child signal N      kills itself with signal N
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::strcmp(argv[1], "args") == 0) {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (std::strcmp(argv[1], "streams") == 0 && argc > 2) {
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i) {
            std::fprintf(stdout, "out %d\n", i);
            std::fprintf(stderr, "err %d\n", i);
        }
        return 0;
    }
    if (std::strcmp(argv[1], "exit") == 0 && argc > 2) return std::atoi(argv[2]);
    if (std::strcmp(argv[1], "signal") == 0 && argc > 2) {
        std::fflush(stdout);
        ::kill(::getpid(), std::atoi(argv[2]));
        ::pause();
    }
    return 2;
}
