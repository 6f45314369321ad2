// A node's console requests (see node_console.h).
#include "node_console.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "console_state.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "sd_signing.h"
#include "sec/host_proof.h"
#include "sec/sec.h"

namespace simnodes {

namespace {

// The signature of the elements with key bytes; empty when it cannot be made.
std::string signWith(const std::string& key, const qz_structured_data_element_t* elements,
                     int count) {
    // k only points at the key string's own bytes, so it is never released; sig is filled by
    // signSD and its bytes are copied to out before the release.
    sec_buffer_s k{static_cast<uint32_t>(key.size()), const_cast<char*>(key.data())};
    sec_buffer_s sig{0, nullptr};
    std::string out;
    if (NIMBA_COMMON::signSD(elements, count, &k, &sig) == 0)
        out.assign(static_cast<const char*>(sig.value), sig.length);
    sec_release_buffer(&sig);
    return out;
}

// The fixed elements of a console action and its lists; `withKey` adds the node's token
// after the MTMS (setACL).
Sd consoleInput(Node& node, const ConsoleRequest& req, bool withKey, std::string* why) {
    std::string token;
    if (withKey) {
        try {
            token = ownToken(node);
        } catch (const nimba::sec::HostKeyError& e) {
            *why = e.what();
            return nullptr;
        }
    }
    // The digest, lparId, mtms and host make 4 elements, the token a fifth. A setACL with both
    // lists thus has 7 elements.
    const unsigned fixed = withKey ? 5 : 4;
    Sd sd(qz_sd_new(fixed + (req.hasA ? 1 : 0) + (req.hasB ? 1 : 0)));
    unsigned i = 0;
    // An empty placeholder: consoleSign replaces it once the elements it covers are in place, and
    // with sign "none" it goes out empty.
    setBinary(sd->elements[i++], "");
    setString(sd->elements[i++], req.lparId.c_str());
    setString(sd->elements[i++], req.mtms.c_str());
    if (withKey) setBinary(sd->elements[i++], token);
    setString(sd->elements[i++], (req.host.empty() ? node.name() : req.host).c_str());
    if (req.hasA) setNames(sd->elements[i++], req.listA);
    if (req.hasB) setNames(sd->elements[i++], req.listB);
    // Signs elements 1 to fixed - 1: 1 to 4 for setACL, 1 to 3 for clearACL. The host lists lie
    // after them and are not part of the signed range.
    if (!consoleSign(req.mtms, sd.get(), 1, static_cast<int>(fixed - 1), req.sign, why,
                     &sd->elements[0]))
        return nullptr;
    return sd;
}

}  // namespace

bool consoleSign(const std::string& mtms, const qz_structured_data_t* sd, unsigned first, int count,
                 const std::string& how, std::string* why, qz_structured_data_element_t* digest) {
    if (how == "none") return true;
    std::string key;
    if (how == "bad") {
        key.assign(32, 'x');
    } else {
        try {
            // The name is checked before it is used to look up a key. A machine without a key is
            // no error here: the key stays empty, signing is skipped and the digest becomes empty.
            if (!simconsole::validName(mtms) || !simconsole::readMachineKey(mtms, &key))
                key.clear();
        } catch (const std::exception& e) {
            *why = e.what();
            return false;
        }
    }
    std::string signature;
    if (!key.empty()) {
        signature = signWith(key, &sd->elements[first], count);
        if (signature.empty()) {
            *why = "the request could not be signed";
            return false;
        }
    }
    // Reached only when nothing failed, so after a false return the element still holds its old
    // binary.
    std::free(digest->value.ptr_binary);
    setBinary(*digest, signature);
    return true;
}

bool parseConsole(const std::vector<std::string>& words, ConsoleRequest* out, std::string* why) {
    for (const std::string& w : words) {
        // Only the first '=' splits, so a value may itself contain one.
        const size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *why = "not name=value: " + w;
            return false;
        }
        const std::string name = w.substr(0, eq), value = w.substr(eq + 1);
        if (name == "host") {
            out->host = value;
        } else if (name == "lparid") {
            out->lparId = value;
        } else if (name == "mtms") {
            out->mtms = value;
        } else if (name == "sign" && (value == "console" || value == "bad" || value == "none")) {
            // Another value for sign fails the condition and ends as an unknown field.
            out->sign = value;
        } else if (name == "la") {
            out->listA = splitNames(value);
            // Kept apart from the list, because an empty list is still sent as an element while an
            // absent one is not.
            out->hasA = true;
        } else if (name == "lb") {
            out->listB = splitNames(value);
            out->hasB = true;
        } else {
            *why = "unknown field: " + w;
            return false;
        }
    }
    return true;
}

Answer requestSetACL(Node& node, const ServerContact& server, const ConsoleRequest& req) {
    std::string why;
    Sd sd = consoleInput(node, req, true, &why);
    if (sd == nullptr) return {"ERR", why};
    std::string verdict = "sig:none";
    Answer a = invokeAction(node, server, "setACL", sd.get(), [&](const qz_structured_data_t* r) {
        // The count and the type are checked before the union is read as a binary; a reply of
        // another form leaves the verdict at "sig:none".
        if (r == nullptr || r->element_count < 2 || r->elements[1].data_type != QZ_BINARY_PTR ||
            r->elements[1].value.ptr_binary == nullptr)
            return;
        std::string key;
        const qz_binary_t* got = r->elements[1].value.ptr_binary;
        // Empty when the machine has no key or signing fails, and the test below then gives
        // "sig:bad".
        const std::string expected =
            simconsole::readMachineKey(req.mtms, &key) ? signWith(key, &r->elements[0], 1) : "";
        const bool same = !expected.empty() && expected.size() == got->length &&
                          std::memcmp(expected.data(), got->data, got->length) == 0;
        verdict = same ? "sig:ok" : "sig:bad";
    });
    // An error answer keeps its own words and gets no verdict.
    if (!a.empty() && a[0] == "OK") a.push_back(verdict);
    return a;
}

Answer requestClearACL(Node& node, const ServerContact& server, const ConsoleRequest& req) {
    std::string why;
    Sd sd = consoleInput(node, req, false, &why);
    if (sd == nullptr) return {"ERR", why};
    return invokeAction(node, server, "clearACL", sd.get());
}

}  // namespace simnodes
