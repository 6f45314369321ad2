// The client side of the control socket (see control_client.h).
#include "control_client.h"

#include <chrono>

#include "cu/root.h"
#include "sp_control.h"
#include "sp_words.h"

namespace simnodes {

namespace {

const char kDigits[] = "0123456789abcdef";

}  // namespace

std::string controlSocketPath(const std::string& simulator) {
    return nimba::rooted("/var/simnodes/" + simulator + ".ctl");
}

// The client is local, so every call opens its own connection and nothing is shared between
// callers.
std::vector<std::string> askSimulator(const std::string& simulator,
                                      const std::vector<std::string>& words, int seconds) {
    simsp::ControlClient c;
    std::string why;
    std::vector<std::string> answer;
    // The request is tried only once the connection stands, and `seconds` is passed to the request
    // alone, not to the connect. Either failure gives the same two-word answer, so callers test
    // the first word.
    if (!c.connectPath(controlSocketPath(simulator), &why) ||
        !c.request(words, &answer, &why, std::chrono::seconds(seconds)))
        return {"UNREACHABLE", why};
    return answer;
}

std::string tokenWord(const std::string& token) {
    std::string out;
    out.reserve(token.size() * 2);
    // Taken as unsigned so that bytes from 0x80 up index kDigits from 0 to 15: 0xAF gives "af",
    // where a negative char would index before the array.
    for (unsigned char c : token) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

bool tokenOfWord(const std::string& word, std::string* token) {
    // An even length keeps word[i + 1] inside the word below; an empty word passes and gives an
    // empty token.
    if (word.size() % 2 != 0) return false;
    std::string out;
    out.reserve(word.size() / 2);
    for (size_t i = 0; i < word.size(); i += 2) {
        const int high = simsp::hexValue(word[i]);
        const int low = simsp::hexValue(word[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    *token = std::move(out);
    return true;
}

}  // namespace simnodes
