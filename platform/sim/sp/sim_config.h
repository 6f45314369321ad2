// The simulator's configuration file: the control points it plays and their nodes.
//
//     # a comment
//     cp sp1                    a control point named sp1, on an address the simulator picks
//     creds admin s3cret        the credentials sp1 checks (none: every login is accepted)
//     delay 200                 sp1 waits 200 ms before every answer
//     node 1 7*9117-570*10ABCDE on     node id, MTMS text ("-": none), power state
//     node 2 - off
//     cp sp2 127.1.9.9          a control point on a fixed loopback address
//
// Every line is words of the protocol's encoding (sp_words.h), so an MTMS or a password
// with blanks is written with %20. "creds", "delay" and "node" belong to the latest "cp".
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_processor.h"

namespace simsp {

struct CpConfig {
    std::string name;
    std::optional<in_addr> address;  // none: picked from 127.1.0.1 upwards
    std::optional<std::pair<std::string, std::string>> credentials;
    int delayMs = 0;
    std::vector<NodeState> nodes;
};

// A name a control point or a simulator may have: 1 to 64 letters, digits, '.', '-', '_',
// starting with a letter or digit.
bool isPlainName(const std::string& name);

// Parses the configuration text; throws std::invalid_argument naming the line that is wrong
// (an unknown keyword, a missing or extra word, a duplicate control point or node, an
// address outside 127.0.0.0/8, a node before any control point).
std::vector<CpConfig> parseConfig(const std::string& text);

}  // namespace simsp
