// simnodesctl: one request to a node simulator's control socket (README.md lists them).
//   simnodesctl [--name NAME] REQUEST [WORD...]
// Prints the words after OK (exit 0), or the error on standard error (exit 1); 2 when the
// simulator cannot be reached.
#include <cstdio>
#include <string>
#include <vector>

#include "node_control.h"
#include "sp_control.h"

int main(int argc, char** argv) {
    std::string name = "simnodes";
    int i = 1;
    if (i + 1 < argc && std::string(argv[i]) == "--name") {
        name = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: simnodesctl [--name NAME] REQUEST [WORD...]\n");
        return 2;
    }
    std::vector<std::string> words(argv + i, argv + argc);
    simsp::ControlClient client;
    std::string why;
    if (!client.connectPath(simnodes::controlSocketPath(name), &why)) {
        std::fprintf(stderr, "simnodesctl: %s\n", why.c_str());
        return 2;
    }
    std::vector<std::string> answer;
    if (!client.request(words, &answer, &why, std::chrono::minutes(60))) {
        std::fprintf(stderr, "simnodesctl: %s\n", why.c_str());
        return 2;
    }
    if (answer[0] != "OK") {
        std::string text;
        for (size_t k = 1; k < answer.size(); ++k) text += (k > 1 ? " " : "") + answer[k];
        std::fprintf(stderr, "simnodesctl: %s\n", text.c_str());
        return 1;
    }
    for (size_t k = 1; k < answer.size(); ++k)
        std::printf("%s%s", k > 1 ? " " : "", answer[k].c_str());
    std::printf("\n");
    return 0;
}
