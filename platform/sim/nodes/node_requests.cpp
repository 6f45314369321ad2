// The node's requests of the management server (see node_requests.h).
#include "node_requests.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "cu/cu.h"
#include "element_words.h"
#include "mc/mc.h"
#include "node_console.h"
#include "qz/values.h"
#include "sec/host_proof.h"

namespace simnodes {

namespace {

constexpr const char* kClass = "XELO.NodeAuthenticate";
// Besides being sent, this name is compared in invokeAction: a successful answer to this action
// alone teaches the node the server's key and defines its entry.
constexpr const char* kAction = "RequestNodeManagement";

// Optional elements travel in pairs, an int32 key followed by its value; the caller writes the
// value into the next element.
void setKey(qz_structured_data_element_t& e, int32_t key) {
    e.data_type = QZ_INT32;
    e.value.val_int32 = key;
}

// A session to the server from the node's address, proving the node's host with key files.
mc_sess_hndl_t openAs(const Node& node, const ServerContact& server, bool stranger,
                      std::string* why) {
    qz_contact_t contact{};
    contact.contact_type = QZ_CONTACT_IP;
    contact.host = server.host.c_str();
    contact.port = server.port;
    // The identity below holds bare pointers, so the address and key paths are kept in named
    // locals that outlive the session call.
    std::string address = node.addressText();
    std::string priv = stranger ? server.strangerPrivateKey : node.privateKeyFile();
    std::string pub = stranger ? server.strangerPublicKey : node.publicKeyFile();
    mc_host_identity_t id{node.name().c_str(), priv.c_str(), pub.c_str(), address.c_str()};
    mc_sess_hndl_t s = nullptr;
    int rc = mc_start_session_host_1(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &id, &s);
    if (rc != 0) {
        *why = "no session to the server (" + std::to_string(rc) + ")";
        return nullptr;
    }
    return s;
}

}  // namespace

// Sends input as the node's request `action` and describes the answer; learns the server's
// key from a successful management answer.
Answer invokeAction(Node& node, const ServerContact& server, const char* action,
                    const qz_structured_data_t* input,
                    const std::function<void(const qz_structured_data_t*)>& inspect) {
    // The answer is either ERR with a reason, when no session or no response was had, or OK
    // followed by the server's error number, its message or "-", the element count and one
    // description per element. A refusal by the server is therefore still OK, with a nonzero
    // second word.
    std::string why;
    mc_sess_hndl_t s = openAs(node, server, false, &why);
    if (s == nullptr) return {"ERR", why};
    mc_action_rsp_t* rsp = nullptr;
    uint32_t count = 0;
    int rc = mc_invoke_class_action_bp_1(s, &rsp, &count, kClass, action, input);
    Answer a;
    if (rc != 0) {
        a = {"ERR", "the request got no answer (" + std::to_string(rc) + ")"};
    } else if (count == 0) {
        a = {"OK", "0", "-", "0"};  // done without a result or an error (clearACL)
    } else {
        a.push_back("OK");
        a.push_back(std::to_string(rsp[0].mc_error.mc_errnum));
        const char* msg = rsp[0].mc_error.mc_error_msg;
        a.push_back(msg != nullptr && *msg != '\0' ? msg : "-");
        const qz_structured_data_t* out =
            rsp[0].mc_count > 0 && rsp[0].mc_data != nullptr ? rsp[0].mc_data[0] : nullptr;
        // Zero when the response carries no data, which keeps the loop and the token check below
        // from touching a null out.
        uint32_t n = out != nullptr ? out->element_count : 0;
        a.push_back(std::to_string(n));
        for (uint32_t i = 0; i < n; ++i) a.push_back(describeElement(out->elements[i]));
        // Runs even when out is null, so the callback must allow for that, and it must not keep
        // the pointer, since the response is freed before this function returns. It is not called
        // when there was no response.
        if (inspect) inspect(out);
        // The server's key is element 2 of the output, hence n > 2; the type is checked before the
        // union member is read as a pointer.
        if (std::strcmp(action, kAction) == 0 && rsp[0].mc_error.mc_errnum == 0 && n > 2 &&
            out->elements[2].data_type == QZ_BINARY_PTR &&
            out->elements[2].value.ptr_binary != nullptr) {
            const qz_binary_t* b = out->elements[2].value.ptr_binary;
            // Built with the explicit length because the key is binary and may contain zero bytes.
            node.setServerToken(std::string(reinterpret_cast<const char*>(b->data), b->length));
            // Managed: the node keeps an entry for the server, under the name it asked it by.
            EntryState e = node.entry().state();
            // A repeated request under the same host name leaves the existing entry alone; a new
            // or changed name defines it again.
            if (!e.defined || e.hostname != server.host) node.entry().define(server.host);
        }
    }
    // Freed only after the last read of msg, out and b, which all point into the response.
    mc_free_response_1(rsp);
    mc_end_session_1(s);
    return a;
}

namespace {

Answer invoke(Node& node, const ServerContact& server, const qz_structured_data_t* input) {
    return invokeAction(node, server, kAction, input);
}

// The six fixed elements with room for `extra` more.
Sd fixedPart(uint32_t version, const char* host, uint64_t nodeId, const char* mtms,
             const std::string* token, uint32_t extra) {
    // The order is version, signature, host name, node id, MTMS, public key; optional pairs start
    // at index 6. Callers and consoleSign address these elements by index, so the order must not
    // change.
    Sd sd(qz_sd_new(6 + extra));
    sd->elements[0].data_type = QZ_UINT32;
    sd->elements[0].value.val_uint32 = version;
    // An empty signature, which stays for unsigned requests and is the element consoleSign is
    // given to fill.
    setBinary(sd->elements[1], "");
    setString(sd->elements[2], host);
    sd->elements[3].data_type = QZ_UINT64;
    sd->elements[3].value.val_uint64 = nodeId;
    setString(sd->elements[4], mtms);
    // A null token gives a binary element with a null pointer, while a pointer to an empty string
    // gives a binary of length zero. The "none" and "empty" keys, and the "nullkey" and "emptykey"
    // requests, differ in just this.
    if (token != nullptr) {
        setBinary(sd->elements[5], *token);
    } else {
        sd->elements[5].data_type = QZ_BINARY_PTR;
        sd->elements[5].value.ptr_binary = nullptr;
    }
    return sd;
}

}  // namespace

// The element gets its own malloc copy, so s may be a temporary. A null s keeps the string type
// with a null pointer, as the "nullhost" and "nullmtms" requests need.
void setString(qz_structured_data_element_t& e, const char* s) {
    e.data_type = QZ_CHAR_PTR;
    e.value.ptr_char = s != nullptr ? ::strdup(s) : nullptr;
}

void setBinary(qz_structured_data_element_t& e, const std::string& bytes) {
    e.data_type = QZ_BINARY_PTR;
    e.value.ptr_binary = qz_binary_new(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// An empty list still makes an array, with no entries, which is different from the null array of
// "nulllist". The entries are malloc copies.
void setNames(qz_structured_data_element_t& e, const std::vector<std::string>& names) {
    e.data_type = QZ_CHAR_PTR_ARRAY;
    qz_array_t* a = qz_array_new(static_cast<uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) a->elements[i].ptr_char = ::strdup(names[i].c_str());
    e.value.ptr_array = a;
}

// Empty parts are dropped: "a,,b" gives a and b, and "" gives an empty list. With no comma left,
// comma becomes the size and pos moves past it, which ends the loop.
std::vector<std::string> splitNames(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) comma = s.size();
        if (comma > pos) out.push_back(s.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

// Reads the key file anew on each call and lets HostKeyError through; the callers here turn it
// into an ERR answer.
std::string ownToken(const Node& node) {
    return nimba::sec::HostKey::load(node.privateKeyFile()).publicToken();
}

// Fills out word by word, so on failure the fields set by earlier words stay changed. A repeated
// field takes the later value.
bool parseManage(const std::vector<std::string>& words, ManageRequest* out, std::string* why) {
    for (const std::string& w : words) {
        // Splits at the first '=', so a value may contain more of them: "a3=x=y" sets attribute 3
        // to "x=y".
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *why = "not name=value: " + w;
            return false;
        }
        std::string name = w.substr(0, eq), value = w.substr(eq + 1);
        char* end = nullptr;
        if (name == "host") {
            out->host = value;
        } else if (name == "id") {
            // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
            out->nodeId = std::strtoull(value.c_str(), &end, 0);
        } else if (name == "mtms") {
            out->mtms = value;
        } else if (name == "sign" && (value == "console" || value == "bad" || value == "none")) {
            out->sign = value;
        } else if (name == "key" &&
                   (value == "own" || value == "none" || value == "empty" || value == "stranger")) {
            out->key = value;
        } else if (name == "l1000") {
            out->names1000 = splitNames(value);
            // The flag is kept apart from the list so that "l1000=" sends the key with an empty
            // list, where leaving the word out sends no pair at all.
            out->has1000 = true;
        } else if (name == "l1001") {
            out->names1001 = splitNames(value);
            out->has1001 = true;
        } else if ((name[0] == 'a' || name[0] == 'u') && name.size() > 1) {
            // The letter picks the value's type and the digits the attribute key: "a12=x" sends
            // the string x under key 12, "u12=5" the 64-bit number 5. This branch comes after the
            // fixed names, so those win.
            long id = std::strtol(name.c_str() + 1, &end, 10);
            if (*end != '\0') {
                *why = "not an attribute id: " + name;
                return false;
            }
            if (name[0] == 'a') {
                out->stringAttrs[static_cast<int32_t>(id)] = value;
            } else {
                out->numberAttrs[static_cast<int32_t>(id)] =
                    std::strtoull(value.c_str(), nullptr, 0);
            }
        } else {
            *why = "unknown field: " + w;
            return false;
        }
        if (end != nullptr && *end != '\0' && name == "id") {
            *why = "not a number: " + w;
            return false;
        }
    }
    return true;
}

// Index 0 gives 0x5100000000000001; adding 1 keeps the low part from being zero for the first
// node.
uint64_t defaultNodeId(size_t index) { return 0x5100000000000000ull + index + 1; }

// Builds the fixed part, signs it if the version asks for that, then appends the optional pairs
// and sends the whole. A key file that can't be loaded or a failed signing ends in ERR before the
// server is contacted.
Answer requestManagement(Node& node, const ServerContact& server, const ManageRequest& req) {
    std::string token;
    try {
        if (req.key == "own") token = ownToken(node);
        if (req.key == "stranger") {
            token = nimba::sec::HostKey::load(server.strangerPrivateKey).publicToken();
        }
    } catch (const nimba::sec::HostKeyError& e) {
        return {"ERR", e.what()};
    }
    // Must count exactly what is appended below, as it sets the size of the element array. With
    // both lists and one string attribute there are 3 pairs, so 6 + 6 = 12 elements, and i ends at
    // 12.
    uint32_t pairs = (req.has1000 ? 1 : 0) + (req.has1001 ? 1 : 0) +
                     static_cast<uint32_t>(req.stringAttrs.size() + req.numberAttrs.size());
    std::string host = req.host.empty() ? node.name() : req.host;
    Sd sd = fixedPart(req.version, host.c_str(), req.nodeId, req.mtms.c_str(),
                      req.key == "none" ? nullptr : &token, 2 * pairs);
    uint32_t i = 6;
    auto names = [&](int32_t key, const std::vector<std::string>& list) {
        setKey(sd->elements[i++], key);
        setNames(sd->elements[i++], list);
    };
    if (req.version == 512 || req.version == 513) {
        // A signed request: the digest covers host name, node id, MTMS and key.
        std::string why;
        // Covers the 4 elements from index 2, so it has to run after fixedPart has filled them.
        // The pairs appended afterwards are outside the digest.
        if (!consoleSign(req.mtms, sd.get(), 2, 4, req.sign, &why, &sd->elements[1]))
            return {"ERR", why};
    }
    if (req.has1001) names(1001, req.names1001);
    if (req.has1000) names(1000, req.names1000);
    for (const auto& [id, v] : req.stringAttrs) {
        setKey(sd->elements[i++], id);
        setString(sd->elements[i++], v.c_str());
    }
    for (const auto& [id, v] : req.numberAttrs) {
        setKey(sd->elements[i++], id);
        sd->elements[i].data_type = QZ_UINT64;
        // The index moves on only here, because the type and the value belong to the same element.
        sd->elements[i++].value.val_uint64 = v;
    }
    return invoke(node, server, sd.get());
}

// Must name the same kinds as the branches of requestMalformed. Anything that begins with
// "random:" is accepted.
bool isMalformedKind(const std::string& kind) {
    static const char* const kinds[] = {"short",  "types",    "nullkey",    "emptykey", "nullhost",
                                        "zeroid", "nulllist", "nullinlist", "oddpairs", "nullmtms"};
    for (const char* k : kinds) {
        if (kind == k) return true;
    }
    return kind.rfind("random:", 0) == 0;
}

Answer requestMalformed(Node& node, const ServerContact& server, uint64_t nodeId,
                        const std::string& kind) {
    std::string token;
    try {
        token = ownToken(node);
    } catch (const nimba::sec::HostKeyError& e) {
        return {"ERR", e.what()};
    }
    const char* host = node.name().c_str();
    Sd sd;
    if (kind == "short") {
        sd.reset(qz_sd_new(5));
        // Swapping moves the first five elements over without copying, so each pointer keeps one
        // owner; full releases the blanks it got in return, along with the key that was left out.
        Sd full = fixedPart(0, host, nodeId, "", &token, 0);
        for (int i = 0; i < 5; ++i) std::swap(sd->elements[i], full->elements[i]);
    } else if (kind == "types") {
        sd = fixedPart(0, host, nodeId, "", &token, 0);
        // The version goes out as a string instead of a uint32; the old value owned no memory, so
        // it can simply be overwritten.
        setString(sd->elements[0], "0");
    } else if (kind == "nullkey") {
        sd = fixedPart(0, host, nodeId, "", nullptr, 0);
    } else if (kind == "emptykey") {
        std::string empty;
        sd = fixedPart(0, host, nodeId, "", &empty, 0);
    } else if (kind == "nullhost") {
        sd = fixedPart(0, nullptr, nodeId, "", &token, 0);
    } else if (kind == "nullmtms") {
        sd = fixedPart(0, host, nodeId, nullptr, &token, 0);
    } else if (kind == "zeroid") {
        sd = fixedPart(0, host, 0, "", &token, 0);
    } else if (kind == "nulllist") {
        sd = fixedPart(0, host, nodeId, "", &token, 2);
        setKey(sd->elements[6], 1000);
        sd->elements[7].data_type = QZ_CHAR_PTR_ARRAY;
        sd->elements[7].value.ptr_array = nullptr;
    } else if (kind == "nullinlist") {
        sd = fixedPart(0, host, nodeId, "", &token, 2);
        setKey(sd->elements[6], 1000);
        setNames(sd->elements[7], {"a", "b"});
        ::free(sd->elements[7].value.ptr_array->elements[1].ptr_char);
        // Cleared because the copy was just freed; otherwise releasing sd would meet a dangling
        // pointer.
        sd->elements[7].value.ptr_array->elements[1].ptr_char = nullptr;
    } else if (kind == "oddpairs") {
        // Nine elements: a complete pair for 1000, then the key 1001 with no value after it.
        sd = fixedPart(0, host, nodeId, "", &token, 3);
        setKey(sd->elements[6], 1000);
        setNames(sd->elements[7], {"odd"});
        setKey(sd->elements[8], 1001);
    } else if (kind.rfind("random:", 0) == 0) {
        // The number after the 7 characters of "random:" is the seed, so the same seed repeats the
        // same draws. Adding, removing or reordering rng calls below changes what a given seed
        // produces.
        std::mt19937_64 rng(std::strtoull(kind.c_str() + 7, nullptr, 10));
        // Between 0 and 13 elements, so some requests are shorter than the fixed six and others
        // have room for pairs.
        uint32_t n = static_cast<uint32_t>(rng() % 14);
        sd.reset(qz_sd_new(n));
        for (uint32_t i = 0; i < n; ++i) {
            qz_structured_data_element_t& e = sd->elements[i];
            switch (rng() % 7) {
                case 0:
                    e.data_type = QZ_UINT32;
                    // The range 0 to 1099 includes 512 and 513, the versions that
                    // requestManagement signs.
                    e.value.val_uint32 = static_cast<uint32_t>(rng() % 1100);
                    break;
                case 1:
                    e.data_type = QZ_UINT64;
                    e.value.val_uint64 = rng() % 3 == 0 ? 0 : rng();
                    break;
                case 2:
                    setString(e, rng() % 4 == 0 ? nullptr : (rng() % 2 ? host : ""));
                    break;
                case 3:
                    if (rng() % 4 == 0) {
                        e.data_type = QZ_BINARY_PTR;
                    } else {
                        setBinary(e, rng() % 2 ? token : std::string(rng() % 40, 'k'));
                    }
                    break;
                case 4:
                    // One draw in three gives 1000 or 1001, the list keys; the others give a key
                    // from 0 to 44.
                    setKey(e, static_cast<int32_t>(rng() % 3 == 0 ? 1000 + rng() % 2 : rng() % 45));
                    break;
                case 5:
                    setNames(e, {rng() % 2 ? "n1" : "-x", host});
                    break;
                default:
                    e.data_type = static_cast<qz_data_type_t>(rng() % QZ_DATA_TYPE_COUNT);
                    e.value.val_uint64 = 0;  // a NULL pointer or a zero, whatever the type
                    break;
            }
        }
    } else {
        // Returns here because sd was never given an array and must not be sent.
        return {"ERR", "unknown malformed request " + kind};
    }
    return invoke(node, server, sd.get());
}

// Answers OK, the peer identity or "?", then one result each for an action and an enumeration:
// "noanswer" if the call failed, else the first response's error number, or 0 without a response.
// The second call is made whatever the first gave.
Answer checkSession(Node& node, const ServerContact& server, const std::string& key) {
    std::string why;
    mc_sess_hndl_t s = openAs(node, server, key == "stranger", &why);
    if (s == nullptr) return {"ERR", why};
    Answer a{"OK"};
    char* who = nullptr;
    a.push_back(mc_session_identity_1(s, &who) == 0 && who != nullptr ? who : "?");
    ::free(who);
    Sd none(qz_sd_new(0));
    mc_action_rsp_t* rsp = nullptr;
    uint32_t count = 0;
    int rc =
        mc_invoke_class_action_bp_1(s, &rsp, &count, kClass, "getSupportedProtocols", none.get());
    a.push_back(rc != 0 ? "noanswer" : std::to_string(count > 0 ? rsp[0].mc_error.mc_errnum : 0));
    mc_free_response_1(rsp);
    mc_enumerate_rsp_t* en = nullptr;
    // Reuses rc and count, so the action's result has to be recorded before this call.
    rc = mc_enumerate_resources_bp_1(s, &en, &count, "XELO.ManagedNode", nullptr);
    a.push_back(rc != 0 ? "noanswer" : std::to_string(count > 0 ? en[0].mc_error.mc_errnum : 0));
    mc_free_response_1(en);
    mc_end_session_1(s);
    return a;
}

}  // namespace simnodes
