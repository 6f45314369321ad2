// A node's console requests: its machine's secret key (which the simulated console's keyplant
// handed to the machine's nodes, sim/console), the signatures it makes with it, and the class
// actions "setACL" and "clearACL" of XELO.NodeAuthenticate, signed with it.
#pragma once

#include <string>
#include <vector>

#include "node.h"
#include "node_requests.h"
#include "qz/types.h"

namespace simnodes {

// Sets *digest (its old binary freed) to the signature of elements [first, first + count) of sd
// made `how`: "console" with the key of machine mtms (an empty digest when the machine has no
// key), "bad" with a key that is not the machine's, "none" leaves it. false, with *why, when
// the signature cannot be made.
bool consoleSign(const std::string& mtms, const qz_structured_data_t* sd, unsigned first, int count,
                 const std::string& how, std::string* why, qz_structured_data_element_t* digest);

// One "setACL" or "clearACL", from the control words "name=value" (all optional): host (the
// host name sent, default the node's), lparid (default "1"), mtms, la and lb (host lists A and
// B, names separated by commas; "la=" sends an empty list), sign (console, bad, none).
struct ConsoleRequest {
    std::string host;
    std::string lparId = "1";
    std::string mtms;
    std::string sign = "console";
    std::vector<std::string> listA, listB;
    bool hasA = false, hasB = false;
};
bool parseConsole(const std::vector<std::string>& words, ConsoleRequest* out, std::string* why);

// The answer as for a management request; "setACL" adds one word: "sig:ok" when the reply's
// element 1 is the signature of its element 0 with the machine's key, "sig:bad" when it is
// not, "sig:none" without a reply.
Answer requestSetACL(Node& node, const ServerContact& server, const ConsoleRequest& req);
Answer requestClearACL(Node& node, const ServerContact& server, const ConsoleRequest& req);

}  // namespace simnodes
