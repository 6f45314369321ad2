// A client of a simulator's control socket (node_control.h serves it): where the socket is,
// one request on a connection of its own, and the hexadecimal word that carries a key token
// ("TRUST <node|*> <hex>").
#pragma once

#include <string>
#include <vector>

namespace simnodes {

// The rooted path of a simulator's control socket: <root>/var/simnodes/<name>.ctl.
std::string controlSocketPath(const std::string& simulator);

// One request of a simulator's control socket, on a connection of its own (calls from several
// threads run at once); {"UNREACHABLE", why} when it cannot be asked within `seconds`.
std::vector<std::string> askSimulator(const std::string& simulator,
                                      const std::vector<std::string>& words, int seconds = 120);

// The bytes of a token as a control word: two lower-case hexadecimal digits a byte.
std::string tokenWord(const std::string& token);
// The bytes of such a word (either case); false, *token untouched, when it is not an even
// number of hexadecimal digits.
bool tokenOfWord(const std::string& word, std::string* token);

}  // namespace simnodes
