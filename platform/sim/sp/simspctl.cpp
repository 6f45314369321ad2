// simspctl: one request to a running simulator's control socket (the requests are listed in
// README.md), for tests, the demo and a person.
//
//   simspctl [--name NAME] REQUEST [WORD...]      e.g.  simspctl POWER sp1 node7 off
//
// Prints the answer's words after "OK", one line, and exits 0; prints the error on standard
// error and exits 1 for "ERR"; exits 2 when the simulator cannot be reached or the arguments
// are wrong.
#include <cstdio>
#include <string>
#include <vector>

#include "sp_control.h"

int main(int argc, char** argv) {
    std::string name = "simsp";
    int first = 1;
    if (first + 1 < argc && std::string(argv[first]) == "--name") {
        name = argv[first + 1];
        first += 2;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: simspctl [--name NAME] REQUEST [WORD...]\n");
        return 2;
    }
    std::vector<std::string> words(argv + first, argv + argc);
    for (const std::string& w : words) {
        if (w.empty()) {
            fprintf(stderr, "simspctl: a word of a request is never empty\n");
            return 2;
        }
    }
    simsp::ControlClient client;
    std::string why;
    std::vector<std::string> answer;
    if (!client.connect(name, &why) || !client.request(words, &answer, &why)) {
        fprintf(stderr, "simspctl: %s\n", why.c_str());
        return 2;
    }
    std::string rest;
    for (size_t i = 1; i < answer.size(); ++i) rest += (i > 1 ? " " : "") + answer[i];
    if (answer[0] == "OK") {
        printf("%s\n", rest.c_str());
        return 0;
    }
    fprintf(stderr, "simspctl: %s\n", rest.c_str());
    return 1;
}
