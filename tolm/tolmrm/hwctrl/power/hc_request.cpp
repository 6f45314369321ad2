// Requests for power plug-ins (see hc_request.h).
#include "hwctrl/power/hc_request.h"

#include <stdlib.h>
#include <string.h>

namespace hwctrl {

namespace {
// A malloc'd copy; *ok false when memory ran out (NULL is copied as NULL).
char* copyOrNull(const char* text, bool* ok) {
    if (text == nullptr) return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr) *ok = false;
    return copy;
}
}  // namespace

hwc* newRequest(const char* name) {
    // The zeroed memory matters: cmd_list starts as NULL, so appendCommand and commandCount work
    // on a fresh request at once.
    auto* request = static_cast<hwc*>(calloc(1, sizeof(hwc)));
    if (request == nullptr) return nullptr;
    bool ok = true;
    request->hcp_hostname = copyOrNull(name, &ok);
    if (!ok) {
        free(request);
        return nullptr;
    }
    return request;
}

cmd_t* newCommand(const char* host, const char* target) {
    auto* cmd = static_cast<cmd_t*>(calloc(1, sizeof(cmd_t)));
    if (cmd == nullptr) return nullptr;
    bool ok = true;
    cmd->hostname = copyOrNull(host, &ok);
    cmd->target_name = copyOrNull(target, &ok);
    // Both copies share one flag that is only ever cleared, so a single check covers them; the
    // string that failed is NULL, which free accepts.
    if (!ok) {
        free(cmd->hostname);
        free(cmd->target_name);
        free(cmd);
        return nullptr;
    }
    return cmd;
}

void appendCommand(hwc* request, cmd_t* cmd) {
    // Walks the links rather than the records, so an empty list needs no special case. The next
    // link of cmd is left as it is, so it must be NULL or lead to a properly ended chain.
    cmd_t** at = &request->cmd_list;
    while (*at != nullptr) at = &(*at)->cmd_next;
    *at = cmd;
}

int commandCount(const hwc* request) {
    int n = 0;
    for (const cmd_t* c = request != nullptr ? request->cmd_list : nullptr; c != nullptr;
         c = c->cmd_next)
        ++n;
    return n;
}

void releaseAnswers(cmd_t* cmd) {
    cu_rel_error_1(cmd->error);
    // Clearing both pointers lets a later freeCommands release the same command again without
    // freeing an answer twice.
    cmd->error = nullptr;
    free(cmd->action_info);
    cmd->action_info = nullptr;
}

void releaseAllAnswers(hwc* request) {
    for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) releaseAnswers(c);
}

void freeCommands(cmd_t* first) {
    cmd_t* c = first;
    while (c != nullptr) {
        // Read before the record is freed, since the link lives inside it.
        cmd_t* next = c->cmd_next;
        releaseAnswers(c);
        free(c->hostname);
        free(c->target_name);
        // newCommand leaves this NULL; a caller that sets it must use malloc'd memory.
        free(c->action_args);
        free(c);
        c = next;
    }
}

void freeRequest(hwc* request) {
    if (request == nullptr) return;
    freeCommands(request->cmd_list);
    free(request->hcp_hostname);
    free(request);
}

uint32_t powerStateOf(const char* text) {
    if (text == nullptr) return kPowerUnknown;
    if (strcmp(text, HC_STATE_ON) == 0) return kPowerOn;
    if (strcmp(text, HC_STATE_OFF) == 0) return kPowerOff;
    return kPowerUnknown;
}

std::string messageOf(const cu_error_t* err) {
    if (err == nullptr) return "";
    char* text = nullptr;
    if (cu_get_errmsg_1(err, &text) != 0 || text == nullptr) return "";
    // Copied first, because the text is released on the next line.
    std::string s = text;
    cu_rel_errmsg_1(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace hwctrl
