// The simulator's configuration file (see sim_config.h).
#include "sim_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>

#include "sp_words.h"

namespace simsp {

// The empty test comes first, so name[0] is read only when it exists. The casts matter because
// std::isalnum() is undefined for negative values, which bytes above 127 have where char is
// signed.
bool isPlainName(const std::string& name) {
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

std::vector<CpConfig> parseConfig(const std::string& text) {
    std::vector<CpConfig> cps;
    std::set<std::string> cpNames;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number in an error is the line's place in the
        // text.
        ++number;
        auto wrong = [&](const std::string& why) {
            return std::invalid_argument("line " + std::to_string(number) + ": " + why);
        };
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        size_t last = line.find_last_not_of(" \t\r");
        std::vector<std::string> w;
        if (!splitLine(line.substr(first, last - first + 1), &w) || w.empty())
            throw wrong("not words of the protocol");
        const std::string& key = w[0];
        if (key == "cp") {
            if (w.size() != 2 && w.size() != 3) throw wrong("cp takes a name and an address");
            if (!isPlainName(w[1])) throw wrong("not a plain name: " + w[1]);
            if (!cpNames.insert(w[1]).second) throw wrong("a second control point " + w[1]);
            CpConfig cp;
            cp.name = w[1];
            if (w.size() == 3) {
                in_addr a{};
                if (inet_pton(AF_INET, w[2].c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
                    throw wrong("not a loopback address: " + w[2]);
                cp.address = a;
            }
            cps.push_back(std::move(cp));
            continue;
        }
        if (cps.empty()) throw wrong(key + " before any cp");
        CpConfig& cp = cps.back();
        if (key == "creds") {
            if (w.size() != 3) throw wrong("creds takes a user id and a password");
            cp.credentials = std::make_pair(w[1], w[2]);
        } else if (key == "delay") {
            char* end = nullptr;
            // With a wrong word count strtol() is not called and end stays null, so the size test
            // below must come before *end. "200ms" stops at 'm' and is refused; a number too large
            // for long comes back as LONG_MAX and fails the range test.
            long ms = w.size() == 2 ? std::strtol(w[1].c_str(), &end, 10) : -1;
            if (w.size() != 2 || *end != '\0' || ms < 0 || ms > 3600000)
                throw wrong("delay takes milliseconds");
            cp.delayMs = static_cast<int>(ms);
        } else if (key == "node") {
            if (w.size() != 4 || (w[3] != "on" && w[3] != "off"))
                throw wrong("node takes an id, an MTMS (or -) and on or off");
            NodeState n{w[1], w[2] == "-" ? "" : w[2], w[3] == "on"};
            // Nodes without an MTMS do not clash over it, so several may have "-". The search
            // covers one control point: sp1 and sp2 may both have a node 1.
            for (const NodeState& other : cp.nodes)
                if (other.id == n.id || (!n.mtms.empty() && other.mtms == n.mtms))
                    throw wrong("a second node " + n.id + " in " + cp.name);
            cp.nodes.push_back(std::move(n));
        } else {
            throw wrong("unknown keyword " + key);
        }
    }
    return cps;
}

}  // namespace simsp
