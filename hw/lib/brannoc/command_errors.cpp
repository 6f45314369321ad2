// set_error and the remembered start-up error (see command_errors.h).
#include "command_errors.h"

#include <cstdlib>
#include <cstring>

#include "brannoc_messages.h"
#include "cu/thread_annotations.h"

namespace brannoc {

namespace {

// Each failure becomes an error record held by the command it is packaged into, and a result of -1
// is what carries the error down the rest of the list. The start-up failure sits in a fixed
// buffer, so remembering one allocates nothing. A replay copies it out first, so its mutex is not
// held while records are packaged.
constexpr size_t kStartupTextSize = 1024;

nimba::Mutex g_startupMutex;
int g_startupIndex GUARDED_BY(g_startupMutex) = kMsgJvmNotInitialized;
char g_startupText[kStartupTextSize] GUARDED_BY(g_startupMutex) = "";

void package(cmd_t* cmd, int index, const char* text) {
    cu_rel_error_1(cmd->error);
    cmd->error = nullptr;
    const char* host = cmd->hostname != nullptr ? cmd->hostname : "null";
    cu_pkg_error_1(&cmd->error, index, nullptr, ZOZERIZOV_CATALOG, ZOZERIZOV_SET, index,
                   messageTextOf(index), host, text);
}

}  // namespace

int setError(int index, cmd_t* cmd, const char* text) {
    if (cmd == nullptr) return 0;
    bool fatal = isFatalIndex(index);
    std::string replayed;
    if (index == kMsgReplay) {
        startupError(&index, &replayed);
        text = replayed.c_str();
        fatal = true;
    }
    if (text == nullptr) text = "";
    for (;;) {
        package(cmd, index, text);
        if (fatal) cmd->result = -1;
        // A non-fatal index spreads too when the command came in with -1: of three commands, all
        // get a record, whereas a first result of 0 stops after one.
        if (cmd->result != -1 || cmd->cmd_next == nullptr) return cmd->result;
        cmd = cmd->cmd_next;
        cmd->result = -1;
    }
}

void rememberStartupError(int index, const char* text) {
    nimba::MutexLock lock(g_startupMutex);
    g_startupIndex = index;
    // The last byte is kept for the NUL, so a 2000-byte text is cut to 1023 bytes; NULL is stored
    // as an empty text.
    size_t n = text != nullptr ? strnlen(text, kStartupTextSize - 1) : 0;
    if (n > 0) memcpy(g_startupText, text, n);
    g_startupText[n] = '\0';
}

void startupError(int* index, std::string* text) {
    nimba::MutexLock lock(g_startupMutex);
    *index = g_startupIndex;
    *text = g_startupText;
}

bool setActionInfo(cmd_t* cmd, const char* text) {
    // The old text is freed before the copy is made, so text must not point into it.
    free(cmd->action_info);
    cmd->action_info = strdup(text);
    return cmd->action_info != nullptr;
}

}  // namespace brannoc
