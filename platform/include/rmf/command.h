// The command runner. runUserCommandWait() starts a program with posix_spawn (never through a
// command shell), hands what it writes on standard output and standard error to outputCapture()
// in chunks, one stream at a time, and waits for it to end.
//
// - With an argument vector (NULL-terminated), argv[0] names the program (a name without '/'
//   is looked up in PATH) and the vector reaches it unchanged; `command` is then not used (it
//   may hold the whole line for the caller's own purposes). Without one, `command` is split on
//   blanks (spaces and tabs) into the vector; nothing else in it is interpreted (no quotes,
//   `;`, `$`, `|`...).
// - status: the exit code; 127 when the program cannot be started; 128 + the signal that
//   killed it. A failure to run is never 0.
// - user: "root", NULL or "" runs the program as the current user (root when the daemon runs
//   as root); any other user is refused with a CException, since no caller needs one.
// - Nothing of the command line or its arguments is ever traced.
#pragma once

#include <cstddef>

namespace ostrel_base {

class CCommand {
  public:
    // Chunk size in bytes for the output capture (0: 2048).
    explicit CCommand(unsigned chunkSize = 2048);
    ~CCommand();
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    // ---- virtual slots, in order ---------------------------------------------------------
    virtual int run();                        // base: 0
    virtual void handleException();           // base: nothing
    virtual void handleSyncSignals(int sig);  // base: nothing
    // One chunk of standard output and/or standard error; a length <= 0 means no chunk for
    // that stream. Base: drops the output. May throw (the runner then stops the program, waits
    // for it and lets the exception through).
    virtual void outputCapture(const char* outData, int outLength, const char* errData,
                               int errLength);
    // The program ended with this status. Base: nothing.
    virtual void commandComplete(int status);
    // The program could not be started (errno value). Base: nothing.
    virtual void commandError(int error);

    // Runs and waits; stdin reads /dev/null. flags: reserved (1). Throws CException for a NULL
    // status, an empty command or another user, CNoMemory when memory runs out, and whatever
    // outputCapture() throws (after the program was killed and reaped). When it throws,
    // *status (when given) is 127, or 128 + signal of the killed program, never 0.
    void runUserCommandWait(const char* command, char* const* argv, const char* user, int* status,
                            int flags = 1);

  private:
    unsigned chunkSize_;
};

}  // namespace ostrel_base
