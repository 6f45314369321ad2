// TerminalMode (terminal_mode.h): tcgetattr / tcsetattr on one descriptor, applied at once
// (TCSANOW), so no typed byte is thrown away.
#include "terminal_mode.h"

#include <errno.h>

TerminalMode::~TerminalMode() { restore(); }

bool TerminalMode::switchLocalModesOff() {
    if (tcgetattr(fd_, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_lflag = 0;
    // Without canonical input a read answers as soon as one byte is there.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &raw) != 0) return false;
    changed_ = true;
    return true;
}

bool TerminalMode::restore() {
    if (!changed_) return true;
    int rc;
    do {
        rc = tcsetattr(fd_, TCSANOW, &saved_);
    } while (rc != 0 && errno == EINTR);
    changed_ = false;
    return rc == 0;
}
