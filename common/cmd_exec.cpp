// The command runner (see cmd_exec.h). The framework's runner calls outputCapture on the
// calling thread while runUserCommandWait is in progress; Execute copies the buffers out
// once the command has ended.
#include "cmd_exec.h"

#include <cstdlib>
#include <cstring>

#include "rmf/exceptions.h"

namespace {

// Appends n bytes to one capture buffer, growing it by the runner's rule.
void appendChunk(char*& buf, uint32_t& cap, uint32_t& len, const char* data, uint32_t n) {
    const uint64_t need = static_cast<uint64_t>(len) + n + 1;
    if (need > cap) {
        uint64_t newCap;
        if (cap == 0) {
            newCap = (static_cast<uint64_t>(n) + 1 <= 256) ? 256 : 2ull * n;
        } else if (2ull * cap >= need) {
            newCap = 2ull * cap;
        } else {
            newCap = cap + 2ull * n;
        }
        if (newCap > UINT32_MAX) throw ostrel_base::CNoMemory();
        auto* grown = static_cast<char*>(malloc(newCap));
        if (grown == nullptr) throw ostrel_base::CNoMemory();
        if (buf != nullptr) {
            memcpy(grown, buf, len);
            free(buf);
        }
        buf = grown;
        cap = static_cast<uint32_t>(newCap);
    }
    memcpy(buf + len, data, n);
    len += n;
    buf[len] = '\0';
}

void freeBuffer(char*& buf, uint32_t& cap, uint32_t& len) {
    if (buf == nullptr) return;
    free(buf);
    buf = nullptr;
    cap = 0;
    len = 0;
}

}  // namespace

CmdExec::CmdExec()
    : ostrel_base::CCommand(2048),
      outBuf(nullptr),
      outCap(0),
      outLen(0),
      errBuf(nullptr),
      errCap(0),
      errLen(0) {}

CmdExec::~CmdExec() = default;

void CmdExec::outputCapture(const char* outData, int outLength, const char* errData,
                            int errLength) {
    if (outLength > 0 && outData != nullptr)
        appendChunk(outBuf, outCap, outLen, outData, static_cast<uint32_t>(outLength));
    if (errLength > 0 && errData != nullptr)
        appendChunk(errBuf, errCap, errLen, errData, static_cast<uint32_t>(errLength));
}

void CmdExec::freeStdout() { freeBuffer(outBuf, outCap, outLen); }

void CmdExec::freeStderr() { freeBuffer(errBuf, errCap, errLen); }

int CmdExec::Execute(const char* command, char** argv, int flags, char** out, char** err) {
    int status = 0;
    try {
        runUserCommandWait(command, argv, "root", &status, flags);
    } catch (...) {
        // Whatever stopped the runner (a command it refused, no memory for the capture), the
        // command did not run to its end: that is never success.
        freeStdout();
        freeStderr();
        return -1;
    }
    char* outCopy = nullptr;
    if (outBuf != nullptr) {
        outCopy = strdup(outBuf);
        if (outCopy == nullptr) {
            freeStdout();
            freeStderr();
            throw ostrel_base::CNoMemory();
        }
    }
    char* errCopy = nullptr;
    if (errBuf != nullptr) {
        errCopy = strdup(errBuf);
        if (errCopy == nullptr) {
            free(outCopy);
            freeStdout();
            freeStderr();
            throw ostrel_base::CNoMemory();
        }
    }
    if (outCopy != nullptr) {
        if (out != nullptr) {
            *out = outCopy;
        } else {
            free(outCopy);
        }
    }
    if (errCopy != nullptr) {
        if (err != nullptr) {
            *err = errCopy;
        } else {
            free(errCopy);
        }
    }
    freeStdout();
    freeStderr();
    return status;
}
