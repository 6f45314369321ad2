// The getlist answer (see getlist_answer.h).
#include "getlist_answer.h"

namespace brannoc {

// Walks the reply one '|' at a time and searches the command list afresh for each id, so the
// output keeps the reply's order.
std::string getlistAnswer(const char* reply, const cmd_t* commands) {
    std::string answer;
    const std::string text = reply != nullptr ? reply : "";
    size_t pos = 0;
    // Reply "1|2|x" with one command, target "2" on host "h", gives "|1|h|2|".
    for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', pos)) {
        const std::string id = text.substr(pos, bar - pos);
        pos = bar + 1;
        for (const cmd_t* c = commands; c != nullptr; c = c->cmd_next) {
            if (c->target_name != nullptr && id == c->target_name) {
                if (c->hostname != nullptr) answer += c->hostname;
                break;
            }
        }
        answer += '|';
        answer += id;
        answer += '|';
    }
    return answer;
}

}  // namespace brannoc
