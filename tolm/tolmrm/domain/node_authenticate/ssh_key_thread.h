// The remote-shell worker: after a node was managed through an unsigned request, it runs the
// remote-shell set-up program "/opt/nimba/nimbabin/vantrope.expect" with "-n" and the node's
// host name, on a framework callback thread of its own, and ignores how the program ends.
//
// The program is started directly with an argument vector, never through a command shell, and
// only for a host name by the daemon's host-name rule (letters, digits, dots and hyphens, 1 to
// 255 characters, not beginning with '-' or '.'), so that no name can become an option of the
// program or anything else than one argument. Any other name is traced and not run.
#pragma once

#include "rmf/runnable.h"

class sshKeyThread : public ostrel_rmf::RMRunnable {
  public:
    // Takes ownership of hostname (malloc'ed; NULL allowed). Made with (0, 0, 1, 0): the
    // framework deletes the worker when run() returns.
    explicit sshKeyThread(char* hostname);
    ~sshKeyThread() override;

    // Runs the program for the host name (when there is one) and waits for it. Always 0.
    int run(void* argument) override;

    const char* hostname() const { return hostname_; }

  private:
    char* hostname_;
};
