// The remote-shell worker (see ssh_key_thread.h).
#include "domain/node_authenticate/ssh_key_thread.h"

#include <cstdlib>
#include <string>

#include "cmd_exec.h"
#include "cu/root.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "frame/daemon_helpers.h"
#include "frame/host_names.h"

// Runs one external program for one host name: the object owns the malloc'ed name from
// construction until its destructor frees it, and run() checks the name, starts the program and
// waits, tracing a refusal or an exception instead of reporting it.
sshKeyThread::sshKeyThread(char* hostname)
    : ostrel_rmf::RMRunnable(0, 0, 1, 0), hostname_(hostname) {}

sshKeyThread::~sshKeyThread() { std::free(hostname_); }

int sshKeyThread::run(void*) {
    tolmrminfo_trace("Entering sshKeyThread");
    if (hostname_ != nullptr) {
        if (!tolmrm::isHostName(hostname_)) {
            tolmrminfo_trace("sshKeyThread: the host name is not a host name; nothing is run");
        } else {
            const std::string program = nimba::rooted(node_authenticate::kRemoteShellProgram);
            const std::string commandLine = program + " -n " + hostname_;
            tolmrminfo_trace("Invoking command %s", commandLine.c_str());
            char option[] = "-n";
            // The vector borrows its strings from program, option and hostname_, which all outlive
            // the Execute call, and it must end with the null pointer.
            char* argv[] = {const_cast<char*>(program.c_str()), option, hostname_, nullptr};
            char* out = nullptr;
            char* err = nullptr;
            try {
                CmdExec exec;
                (void)exec.Execute(commandLine.c_str(), argv, 1, &out, &err);
            } catch (const std::exception& e) {
                tolmrminfo_trace("sshKeyThread: the command could not be run: %s", e.what());
            }
            // Both pointers start as null, so freeing them is harmless even when an exception came
            // before any output was stored.
            std::free(out);
            std::free(err);
        }
    }
    tolmrminfo_trace("Leaving sshKeyThread");
    return 0;
}
