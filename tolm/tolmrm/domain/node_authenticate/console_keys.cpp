// XELO.NodeAuthenticate's console keys: one secret key per machine (CEC) of the hardware
// console, made when a list of the console's machines first names it and dropped when a list
// no longer does; every key is pushed to the console through "/opt/nimba/bin/keyplant", and
// a failed push is retried every minute ("pushKeyOnCECTry") until every machine has its key.
// The configuration refresh of the class pushes every key again.
//
// Locks: keysMutex_ guards the two maps and the retry's handle and is held only for map
// updates and look-ups. pushMutex_ serialises the pushes (each reads the one result file); it
// is taken with keysMutex_ released, and keysMutex_ may then be taken under it for the push
// state, never the other way round. So a request that needs a key never waits for keyplant.
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd_exec.h"
#include "cu/root.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "domain/node_authenticate/setkey_result.h"
#include "frame/daemon_helpers.h"
#include "frame/trusted_file.h"
#include "sd_signing.h"
#include "sec/sec.h"

using namespace node_authenticate;

namespace {

constexpr int kTracePushEntry = 45;
constexpr int kTracePushExit = 46;

const char* const kKeyProgram = "/opt/nimba/bin/keyplant";
const char* const kResultFile = "/tmp/setkeyresult.txt";
constexpr uint32_t kRetryIntervalMs = 60000;
constexpr size_t kMaxCECName = 64;

// A machine name the console gives: 1 to 64 letters, digits, '*', '.', '_' and '-', not
// beginning with '-' (keyplant would read it as an option), '.' or '*'.
bool isCECName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '-' || *name == '.' || *name == '*')
        return false;
    size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '*' || c == '.' || c == '_' || c == '-';
        if (!ok || n >= kMaxCECName) return false;
    }
    return true;
}

}  // namespace

void cecListCallbackPoll(void* rccp, strent* cecs) {
    tolmrminfo_trace("Entering cecListCallback");
    if (rccp != nullptr) static_cast<NodeAuthenticateRccp*>(rccp)->processCECList(cecs);
}

void cecListCallbackReg(void* rccp, char* /*unused*/, strent* cecs) {
    tolmrminfo_trace("Entering cecListCallback");
    if (rccp != nullptr) static_cast<NodeAuthenticateRccp*>(rccp)->processCECList(cecs);
}

void tryToSetKeyOnCECFunc(void* rccp) {
    if (rccp != nullptr) static_cast<NodeAuthenticateRccp*>(rccp)->tryToSetKeyOnCEC();
}

int NodeAuthenticateRccp::isInList(const strent* list, const char* name) {
    return checkstrinlist(name, list);
}

int NodeAuthenticateRccp::isInCECList(const char* name) {
    return name != nullptr && secretKeys_.count(name) != 0 ? 1 : 0;
}

void NodeAuthenticateRccp::processCECList(strent* cecs) {
    tolmrminfo_trace("Entering processCECList");
    std::vector<KeyPush> pushes;
    {
        nimba::MutexLock lock(keysMutex_);
        strent *removed = nullptr, *removedTail = nullptr;
        strent *added = nullptr, *addedTail = nullptr;
        auto append = [](strent** head, strent** tail, const char* s) {
            strent* e = createstrent(s);
            if (e == nullptr) return;
            if (*head == nullptr)
                *head = e;
            else
                (*tail)->next = e;
            *tail = e;
        };
        for (const auto& [cec, key] : secretKeys_)
            if (!isInList(cecs, cec.c_str())) append(&removed, &removedTail, cec.c_str());
        tolmrminfo_trace(removed != nullptr ? "processCECList: There are CECs to be removed"
                                            : "processCECList: There are NO CECs to be removed");
        for (strent* c = cecs; c != nullptr; c = c->next)
            if (!isInCECList(c->name) && !isInList(added, c->name))
                append(&added, &addedTail, c->name);
        tolmrminfo_trace(added != nullptr ? "processCECList: There are CECs to be added"
                                          : "processCECList: There are NO CECs to be added");
        if (added != nullptr) {
            tolmrminfo_trace("processCECList: About to call addNewCECs with list");
            for (strent* c = added; c != nullptr; c = c->next) tolmrminfo_trace("%s", c->name);
            addNewCECs(added);
        } else {
            tolmrminfo_trace("processCECList: newList is null");
        }
        if (removed != nullptr) {
            tolmrminfo_trace("processCECList: About to call removeCECs with list");
            for (strent* c = removed; c != nullptr; c = c->next) tolmrminfo_trace("%s", c->name);
            removeCECs(removed);
        } else {
            tolmrminfo_trace("processCECList: removedList is null");
        }
        freestrlst(added);
        freestrlst(removed);
        for (const auto& [cec, key] : secretKeys_) pushes.push_back(KeyPush{cec, key});
    }
    if (_pushKeys(pushes)) {
        nimba::MutexLock lock(keysMutex_);
        enableSetKeyOnCECScheduler();
    }
    tolmrminfo_trace("Leaving processCECList");
}

void NodeAuthenticateRccp::addNewCECs(const strent* list) {
    for (const strent* c = list; c != nullptr; c = c->next) {
        tolmrminfo_trace("New CEC is [%s]", c->name);
        if (secretKeys_.count(c->name) != 0) continue;
        if (!isCECName(c->name)) {
            tolmrminfo_trace("addNewCECs: [%s] is not a machine name; it gets no key", c->name);
            continue;
        }
        tolmrminfo_trace("This is a never before seen CEC - adding to list");
        sec_buffer_s key{0, nullptr};
        const int rc = sec_generate_key(SEC_KEY_DEFAULT, &key);
        if (rc != 0 || key.value == nullptr) {
            tolmrminfo_trace("Key Gen failed: sec_generate_key() rc [%d]", rc);
            sec_release_buffer(&key);
            continue;
        }
        secretKeys_[c->name] = key;
    }
}

void NodeAuthenticateRccp::removeCECs(const strent* list) {
    for (const strent* c = list; c != nullptr; c = c->next) {
        tolmrminfo_trace("Deleted CEC is [%s]", c->name);
        auto it = secretKeys_.find(c->name);
        if (it != secretKeys_.end()) {
            // Signing and checking use a key after the look-up released the mutex: the bytes
            // stay until the class goes.
            retiredKeys_.push_back(it->second);
            secretKeys_.erase(it);
        }
        pushState_.erase(c->name);
    }
    tolmrminfo_trace("Leaving removeCECs");
}

bool NodeAuthenticateRccp::pushKeysToCECs() {
    std::vector<KeyPush> pushes;
    {
        nimba::MutexLock lock(keysMutex_);
        for (const auto& [cec, key] : secretKeys_) pushes.push_back(KeyPush{cec, key});
    }
    return _pushKeys(pushes);
}

bool NodeAuthenticateRccp::_pushKeys(const std::vector<KeyPush>& pushes) {
    traceId(TraceInfo, kTracePushEntry);
    bool failed = false;
    {
        nimba::MutexLock push(pushMutex_);
        for (const KeyPush& p : pushes)
            if (sendKey(p.cec.c_str(), p.key) != 0) failed = true;
    }
    tolmrminfo_trace(failed ? "In pushKeysToCEC, at least one push failed"
                            : "In pushKeysToCEC, all pushes succeeded");
    traceId(TraceInfo, kTracePushExit);
    return failed;
}

int NodeAuthenticateRccp::sendKey(const char* cec, const sec_buffer_s& key) {
    char* text = NIMBA_COMMON::SecBufferConvert::convertKeyToASCII(key.value, key.length);
    int rc = 1;
    if (text == nullptr) {
        tolmrminfo_trace("sendKey: the key of CEC %s could not be converted", cec);
    } else {
        // Only the machine is named; the key is never written to a trace or a log.
        tolmrminfo_trace("sendKey: pushing the key of CEC %s", cec);
        rc = setKeyOnCEC(cec, text, static_cast<int>(key.length)) == 0 ? 0 : 1;
        if (rc == 0) tolmrminfo_trace("Push key to cec was successful");
        explicit_bzero(text, std::strlen(text));
        delete[] text;
    }
    // The state counts only for the key that was pushed: the machine may have left the map, or
    // come back with a new key, meanwhile.
    nimba::MutexLock lock(keysMutex_);
    auto it = secretKeys_.find(cec);
    if (it != secretKeys_.end() && it->second.value == key.value) {
        if (rc == 0)
            setCSPKeySuccess(cec);
        else
            setCSPKeyFailure(cec);
    }
    return rc;
}

int NodeAuthenticateRccp::setKeyOnCEC(const char* cec, char* text, int length) {
    tolmrminfo_trace("Inside setKeyOnCEC, about to execute the command");
    const std::string program = nimba::rooted(kKeyProgram);
    const std::string result = nimba::rooted(kResultFile);
    // A result left by an earlier run must never stand for this one.
    if (::unlink(result.c_str()) != 0 && errno != ENOENT) {
        tolmrminfo_trace("setKeyOnCEC: the old result file could not be removed; not pushed");
        return 1;
    }
    tolmrminfo_trace("setKeyOnCEC: running %s for CEC %s", kKeyProgram, cec);
    std::string lengthText = std::to_string(length);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(cec), text,
                    lengthText.data(), nullptr};
    int status = -1;
    {
        CmdExec exec;
        char* out = nullptr;
        char* err = nullptr;
        try {
            status = exec.Execute(program.c_str(), argv, 1, &out, &err);
        } catch (const std::exception& e) {
            tolmrminfo_trace("setKeyOnCEC: the command could not be run: %s", e.what());
        }
        std::free(out);
        std::free(err);
    }
    int rc = status;
    std::string text2;
    const tolmrm::TrustedRead read = tolmrm::readTrustedFile(kResultFile, &text2, 4096);
    if (read == tolmrm::TrustedRead::Missing) {
        tolmrminfo_trace("Error: - /tmp/setkeyresult not found");
        rc = 1;
    } else if (read != tolmrm::TrustedRead::Read) {
        tolmrminfo_trace("setKeyOnCEC: %s is %s; not pushed", kResultFile,
                         tolmrm::trustedReadText(read));
        rc = 1;
    } else {
        const SetKeyResult parsed = parseSetKeyResult(text2, status);
        for (int piece : parsed.pieces) tolmrminfo_trace("setkey return code is %d", piece);
        rc = parsed.result;
    }
    tolmrminfo_trace("Inside setKeyOnCEC, back from command");
    return rc;
}

void NodeAuthenticateRccp::setCSPKeySuccess(const char* cec) { pushState_[cec] = 1; }

void NodeAuthenticateRccp::setCSPKeyFailure(const char* cec) { pushState_[cec] = 0; }

void NodeAuthenticateRccp::enableSetKeyOnCECScheduler() {
    if (pushKeyOp_ != nullptr || schedule_ == nullptr) return;
    pushKeyOp_ =
        schedule_->addOperation("pushKeyOnCECTry", tryToSetKeyOnCECFunc, this, kRetryIntervalMs);
}

void NodeAuthenticateRccp::disableSetKeyOnCECScheduler() {
    for (const auto& [cec, state] : pushState_)
        if (state != 1) return;
    if (pushKeyOp_ != nullptr && schedule_ != nullptr) schedule_->removeOperation(pushKeyOp_);
    pushKeyOp_ = nullptr;
}

void NodeAuthenticateRccp::tryToSetKeyOnCEC() {
    std::vector<KeyPush> pushes;
    bool missing = false;
    {
        nimba::MutexLock lock(keysMutex_);
        if (secretKeys_.empty()) {
            // No machine is left to push to: the retry ends.
            tolmrminfo_trace("tryToSetKeyOnCEC: no keys, disable scheduler");
            if (pushKeyOp_ != nullptr && schedule_ != nullptr)
                schedule_->removeOperation(pushKeyOp_);
            pushKeyOp_ = nullptr;
            return;
        }
        for (const auto& [cec, state] : pushState_) {
            if (state != 0) continue;
            auto it = secretKeys_.find(cec);
            if (it == secretKeys_.end())
                missing = true;
            else
                pushes.push_back(KeyPush{cec, it->second});
        }
    }
    bool failed = missing;
    {
        nimba::MutexLock push(pushMutex_);
        for (const KeyPush& p : pushes)
            if (sendKey(p.cec.c_str(), p.key) != 0) failed = true;
    }
    nimba::MutexLock lock(keysMutex_);
    if (failed) {
        tolmrminfo_trace("In tryToSetKeyOnCEC, not all keys have been pushed still");
    } else {
        tolmrminfo_trace("tryToSetKeyOnCEC: Keys have been pushed, disable scheduler");
        disableSetKeyOnCECScheduler();
    }
}

void NodeAuthenticateRccp::refreshConfig(ostrel_rmf::RMSimpleResponse* response) {
    tolmrminfo_trace("Entering NodeAuthenticateRccp::refreshConfig");
    if (pushKeysToCECs()) {
        nimba::MutexLock lock(keysMutex_);
        enableSetKeyOnCECScheduler();
    }
    response->done(nullptr);
    tolmrminfo_trace("Leaving NodeAuthenticateRccp::refreshConfig");
}

std::vector<std::string> NodeAuthenticateRccp::consoleMachines() {
    nimba::MutexLock lock(keysMutex_);
    std::vector<std::string> out;
    for (const auto& [cec, key] : secretKeys_) {
        auto it = pushState_.find(cec);
        out.push_back(cec + (it == pushState_.end() ? " -" : it->second == 1 ? " 1" : " 0"));
    }
    return out;
}

bool NodeAuthenticateRccp::isPushRetryScheduled() {
    nimba::MutexLock lock(keysMutex_);
    return pushKeyOp_ != nullptr;
}
