// The settings of a terminal, saved and put back: while a password is typed every local mode
// is off (no echo, no line editing, no signal characters), and the saved settings return on
// every way out, an exception included.
#pragma once

#include <termios.h>

class TerminalMode {
  public:
    explicit TerminalMode(int fd) : fd_(fd) {}
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

    // Saves the settings and switches every local mode off, reads returning each byte as it
    // comes. False (settings untouched) when fd is no terminal or the settings cannot be
    // read or set.
    bool switchLocalModesOff();
    // Puts the saved settings back; true when there was nothing to restore or it worked.
    bool restore();

  private:
    int fd_;
    bool changed_ = false;
    termios saved_{};
};
