// powerman beside our daemons in a benchmark: powermand with one vpcd device per 16 plugs,
// nodes n0, n1, ... on the plugs in order, listening on a free local port, in a directory of
// its own; `pm` is run against it by its path. The daemon is stopped when the object goes.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace benchpeers {

inline constexpr int kPlugsPerDevice = 16;

struct Powerman {
    std::string dir;      // the configuration and the log
    std::string address;  // "127.0.0.1:<port>"
    std::string pm;       // the client's path
    std::unique_ptr<nimba::testing::Process> daemon;

    // Starts powermand (found in the system's directories) for nodes n0 .. n<nodes-1> under
    // dir, and waits until `pm -q` answers. False when powerman is missing or does not answer.
    bool start(int nodes, const std::string& directory);
    ~Powerman();
};

// The path of a system program (/usr/bin, /usr/sbin, /bin, /sbin), or "".
std::string which(const std::string& name);

}  // namespace benchpeers
