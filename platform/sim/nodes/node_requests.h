// What a node asks of the management server: the management request
// (XELO.NodeAuthenticate "RequestNodeManagement") with any protocol version, names and system
// data, malformed forms of it, and a session that shows what the server lets the node do. Each
// call opens its own session to the server from the node's own address, proving the node's host
// with its key files (or a stranger's key, to show a refused proof).
//
// The request's structured data: version (UINT32), digest (BINARY, empty: the unsigned versions
// use none), host name (CHAR_PTR), node id (UINT64), MTMS (CHAR_PTR), the node's public host
// token (BINARY), then (key, value) pairs: 1000 and 1001 with a CHAR_PTR_ARRAY of more names, an
// attribute id of XELO.ManagedNode (0 to 37) with its value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node.h"
#include "qz/types.h"
#include "qz/values.h"

namespace simnodes {

// Where the server is and whose key a session proves when not the node's own.
struct ServerContact {
    std::string host;  // the server's WBX address or name
    uint16_t port = 0;
    std::string strangerPrivateKey, strangerPublicKey;  // a pair the server never learns
};

// What one request asks, from the control words "name=value" (all optional): host, id, mtms,
// sign (console, bad, none: how versions 512 and 513 are signed), key (own, none, empty,
// stranger), l1000 and l1001 (names separated by commas), a<id> (a string
// attribute value of that attribute id), u<id> (an unsigned 64-bit one).
struct ManageRequest {
    uint32_t version = 0;
    std::string host;
    uint64_t nodeId = 0;
    std::string mtms;
    std::string sign = "console";  // versions 512/513: console (the machine's key), bad, none
    std::string key = "own";
    std::vector<std::string> names1000, names1001;
    bool has1000 = false, has1001 = false;
    std::map<int32_t, std::string> stringAttrs;
    std::map<int32_t, uint64_t> numberAttrs;
};
// false, with *why, for a word that is none of the above.
bool parseManage(const std::vector<std::string>& words, ManageRequest* out, std::string* why);

// The answer as control words: the error number, its message, the element count, then one word
// per element ("u32:7", "i32:10", "u64:12", "s:text", "b:<length>", "sa:a,b", "null:<type>").
using Answer = std::vector<std::string>;

// Structured data owned as a whole, and element setters (each element owns its copy).
struct SdFree {
    void operator()(qz_structured_data_t* sd) const { qz_sd_free(sd); }
};
using Sd = std::unique_ptr<qz_structured_data_t, SdFree>;
void setString(qz_structured_data_element_t& e, const char* s);  // NULL stays NULL
void setBinary(qz_structured_data_element_t& e, const std::string& bytes);
void setNames(qz_structured_data_element_t& e, const std::vector<std::string>& names);
// "a,b" gives a, b (empty pieces dropped).
std::vector<std::string> splitNames(const std::string& s);

// The node's public host token, as its key files hold it (throws HostKeyError).
std::string ownToken(const Node& node);

// Sends input as the node's class action `action` of XELO.NodeAuthenticate; inspect (when
// set) sees the answer's structured data (NULL without one) before it is freed.
Answer invokeAction(Node& node, const ServerContact& server, const char* action,
                    const qz_structured_data_t* input,
                    const std::function<void(const qz_structured_data_t*)>& inspect = nullptr);

// The node's default node id (never 0), from its place among the nodes.
uint64_t defaultNodeId(size_t index);

Answer requestManagement(Node& node, const ServerContact& server, const ManageRequest& req);

// The malformed requests: short (five elements), types (a string where the version goes),
// nullkey, emptykey, nullhost, zeroid, nulllist (1000 with a NULL array), nullinlist (a NULL
// name in the 1000 list), oddpairs, random:<seed> (elements of random types and values).
Answer requestMalformed(Node& node, const ServerContact& server, uint64_t nodeId,
                        const std::string& kind);
bool isMalformedKind(const std::string& kind);

// A session as the node (or, key "stranger", proving another key): its identity, the error
// number of "getSupportedProtocols" of XELO.NodeAuthenticate and of an enumeration of
// XELO.ManagedNode.
Answer checkSession(Node& node, const ServerContact& server, const std::string& key);

}  // namespace simnodes
