// The command runner of the daemons: runs one command line (or an argument vector, read by no
// command shell) through the framework's runner, waits for it and hands back copies of what it
// wrote on standard output and standard error.
//
// Capture buffers grow by one rule: when length + n + 1 exceeds the capacity, an empty buffer
// becomes 256 bytes (or 2n when n + 1 exceeds 256), a held buffer doubles when that is enough
// and otherwise grows by 2n. Build one CmdExec on the stack per command; one thread at a time.
#pragma once

#include <cstdint>

#include "rmf/command.h"

class CmdExec : public ostrel_base::CCommand {
  public:
    CmdExec();
    // Frees nothing: Execute frees both capture buffers before it returns or throws.
    ~CmdExec();

    // Runs command (a whole command line, split on blanks by the runner, or with argv the
    // program and its argument vector, passed unchanged) as user "root" and returns its
    // status, or -1 when the runner failed (threw) for any reason, including a capture buffer
    // that could not grow; *out and *err are then untouched. On success *out and *err (set to
    // NULL by the caller) receive malloc'ed, NUL-terminated copies of what the command wrote
    // on that stream, or stay unchanged when it wrote nothing there; the caller frees them.
    // Throws ostrel_base::CNoMemory when a copy cannot be made (nothing is then handed out).
    int Execute(const char* command, char** argv, int flags, char** out, char** err);

    // Appends one chunk of each stream (length <= 0: no chunk) to its capture buffer; throws
    // ostrel_base::CNoMemory when a buffer cannot grow.
    void outputCapture(const char* outData, int outLength, const char* errData,
                       int errLength) override;

    // Free one capture buffer and set its pointer, capacity and length to zero.
    void freeStdout();
    void freeStderr();

    // The capture buffers; read-only for callers.
    char* outBuf;
    uint32_t outCap;
    uint32_t outLen;
    char* errBuf;
    uint32_t errCap;
    uint32_t errLen;
};
