// simconsole, the simulated console's control command (tests, the demo, a person):
//
//   simconsole install                      the console's programs into the root: ptnpoll and
//                                           keyplant as "/opt/nimba/bin/...", the package query
//                                           as "/usr/bin/rpm" (symbolic links to the build's)
//   simconsole machine add|remove <MTMS>    a machine appears (with no partitions) or vanishes
//                                           (with its partitions and its key)
//   simconsole partition add <MTMS> <LParID> [active|inactive]
//   simconsole partition set <MTMS> <LParID> active|inactive
//   simconsole partition remove <MTMS> <LParID>
//   simconsole plq on|off                   the provider package and the marker
//                                           "/opt/plq/bin/lsplq"
//   simconsole fault ptnpoll ok|fail <status>
//   simconsole fault keyplant ok|fail <runs>|nofile <runs>
//   simconsole show                         the state, as its file holds it
//   simconsole pushes                       keyplant's runs: MTMS, key length, result
//   simconsole key <MTMS>                   the length of the key the machine holds (0: none)
//
// Exit 0 when done; 1 with the reason on standard error otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_state.h"
#include "cu/root.h"

namespace {

using simconsole::State;

// Ends every malformed command by throwing, so callers need no return after it. main prints the
// text on standard error and exits with 1.
[[noreturn]] void usage() {
    throw std::runtime_error(
        "usage: simconsole install | machine add|remove MTMS | partition add|set|remove MTMS "
        "LPARID [active|inactive] | plq on|off | fault ptnpoll ok|fail STATUS | fault keyplant "
        "ok|fail RUNS|nofile RUNS | show | pushes | key MTMS");
}

// Makes each missing directory of an absolute path from the top down: "/a/b" gives mkdir of "/a",
// then of "/a/b". Empty parts, such as the one before the leading slash, are skipped.
void mkdirs(const std::string& path) {
    std::string sofar;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        sofar += "/" + part;
        // EEXIST is the normal case for the upper levels and for a repeated install, so it does
        // not end the walk.
        if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + sofar + ": " + std::strerror(errno));
    }
}

// The directory of the running binary, read from the kernel's link and not from argv[0], so it
// does not depend on the working directory or on how the command was started. install expects
// ptnpoll, keyplant and simrpm beside it.
std::string ownDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find the console's programs");
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/'));
}

// Puts a symbolic link at the rooted systemPath that points to the built program. An earlier link
// is unlinked first because symlink refuses an existing name; this lets install be repeated.
void linkProgram(const std::string& built, const std::string& systemPath) {
    const std::string target = nimba::rooted(systemPath);
    mkdirs(target.substr(0, target.rfind('/')));
    ::unlink(target.c_str());
    if (::symlink(built.c_str(), target.c_str()) != 0)
        throw std::runtime_error("cannot link " + target + ": " + std::strerror(errno));
}

// Creates or deletes the marker file that goes with the "plq" switch. Deleting a marker that is
// not there is no error, so "plq off" may be repeated.
void setMarker(bool on) {
    const std::string marker = nimba::rooted("/opt/plq/bin/lsplq");
    if (!on) {
        ::unlink(marker.c_str());
        return;
    }
    mkdirs(marker.substr(0, marker.rfind('/')));
    std::ofstream(marker) << "#!/bin/false\n";
    ::chmod(marker.c_str(), 0755);
}

// Reads a status or a number of runs as a decimal from 0 to 1000000. "3" gives 3; "12x" stops at
// the x and ends in usage(), as does "-1". A value too large for long comes back as LONG_MAX and
// fails the upper bound.
int count(const std::string& word) {
    char* end = nullptr;
    long v = std::strtol(word.c_str(), &end, 10);
    // The empty word needs its own test: strtol leaves end at the terminator there, which would
    // otherwise pass as a complete number 0.
    if (word.empty() || *end != '\0' || v < 0 || v > 1000000) usage();
    return static_cast<int>(v);
}

// Throws for an unknown machine but answers null for an unknown partition, so "add" can tell the
// two apart. The pointer leads into the machine's own vector and holds only until that vector
// changes.
simconsole::Partition* findPartition(State& s, const std::string& mtms, const std::string& id) {
    simconsole::Machine* m = s.machine(mtms);
    if (m == nullptr) throw std::runtime_error("no machine " + mtms);
    for (simconsole::Partition& p : m->partitions)
        if (p.lparId == id) return &p;
    return nullptr;
}

// Carries out one command, w[0] being its first word. Each branch checks its word count and
// returns when done; words that match no branch fall through to usage() at the end. Changes to the
// state go through simconsole::update, whose callback edits the State it is handed.
void run(const std::vector<std::string>& w) {
    if (w.empty()) usage();
    const std::string& op = w[0];
    if (op == "install" && w.size() == 1) {
        const std::string dir = ownDir();
        linkProgram(dir + "/ptnpoll", "/opt/nimba/bin/ptnpoll");
        linkProgram(dir + "/keyplant", "/opt/nimba/bin/keyplant");
        linkProgram(dir + "/simrpm", "/usr/bin/rpm");
        return;
    }
    if (op == "machine" && w.size() == 3 && (w[1] == "add" || w[1] == "remove")) {
        if (!simconsole::validName(w[2])) throw std::runtime_error("not a machine name: " + w[2]);
        simconsole::update([&](State& s) {
            if (w[1] == "add") {
                // A machine that exists already is left as it is, partitions included. The
                // callback answers false here, and true where it has changed the state.
                if (s.machine(w[2]) != nullptr) return false;
                s.machines.push_back(simconsole::Machine{w[2], {}});
                return true;
            }
            for (auto it = s.machines.begin(); it != s.machines.end(); ++it) {
                if (it->mtms != w[2]) continue;
                // erase invalidates the iterator, so the callback must leave the loop right after
                // it. The key file goes with the machine, so a machine added later under the same
                // name does not start with the old key.
                s.machines.erase(it);
                ::unlink(simconsole::keyFile(w[2]).c_str());
                return true;
            }
            throw std::runtime_error("no machine " + w[2]);
        });
        return;
    }
    if (op == "partition" && w.size() >= 4 && w.size() <= 5) {
        const std::string &mtms = w[2], &id = w[3];
        if (!simconsole::validName(id)) throw std::runtime_error("not a partition id: " + id);
        // "add" without a fifth word makes an active partition; "set" insists on the word being
        // there.
        bool active = true;
        if (w.size() == 5) {
            if (w[4] != "active" && w[4] != "inactive") usage();
            active = w[4] == "active";
        }
        simconsole::update([&](State& s) {
            // Runs before any branch below, so an unknown machine has already thrown and
            // s.machine(mtms) can be dereferenced unchecked.
            simconsole::Partition* p = findPartition(s, mtms, id);
            if (w[1] == "add" && p == nullptr) {
                s.machine(mtms)->partitions.push_back(simconsole::Partition{id, active});
            } else if (w[1] == "set" && p != nullptr && w.size() == 5) {
                p->active = active;
            } else if (w[1] == "remove" && p != nullptr && w.size() == 4) {
                auto& list = s.machine(mtms)->partitions;
                // Turns the pointer into an index of the same vector: for the third partition p -
                // list.data() is 2. Nothing may change the list between the look-up and this line.
                list.erase(list.begin() + (p - list.data()));
            } else {
                // Reached by adding an id that exists, setting or removing one that does not, a
                // wrong word count for the verb, or an unknown verb.
                throw std::runtime_error("cannot " + w[1] + " partition " + id + " of " + mtms);
            }
            return true;
        });
        return;
    }
    if (op == "plq" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        simconsole::update([&](State& s) {
            s.plq = w[1] == "on";
            return true;
        });
        // Follows the update, so a state that could not be changed leaves the marker alone.
        setMarker(w[1] == "on");
        return;
    }
    if (op == "fault" && w.size() >= 3 && w[1] == "ptnpoll") {
        // The fault is built before the update, so a bad status ends in usage() with the state
        // untouched. "ok" stores the default-constructed fault over an earlier one.
        simconsole::PollFault f;
        if (w[2] == "fail" && w.size() == 4)
            f = simconsole::PollFault{true, count(w[3])};
        else if (!(w[2] == "ok" && w.size() == 3))
            usage();
        simconsole::update([&](State& s) {
            s.poll = f;
            return true;
        });
        return;
    }
    if (op == "fault" && w.size() >= 3 && w[1] == "keyplant") {
        // Same order as for ptnpoll: the number of runs is checked before the state is opened for
        // change.
        simconsole::PushFault f;
        if ((w[2] == "fail" || w[2] == "nofile") && w.size() == 4)
            f = simconsole::PushFault{
                w[2] == "fail" ? simconsole::PushFault::Fail : simconsole::PushFault::NoFile,
                count(w[3])};
        else if (!(w[2] == "ok" && w.size() == 3))
            usage();
        simconsole::update([&](State& s) {
            s.push = f;
            return true;
        });
        return;
    }
    if (op == "show" && w.size() == 1) {
        std::cout << simconsole::format(simconsole::load());
        return;
    }
    if (op == "pushes" && w.size() == 1) {
        std::ifstream log(simconsole::pushLog());
        std::cout << log.rdbuf();
        return;
    }
    if (op == "key" && w.size() == 2) {
        std::string bytes;
        // Only the length is printed, never the key's bytes; a machine without a readable key
        // gives 0.
        std::cout << (simconsole::readMachineKey(w[1], &bytes) ? bytes.size() : 0) << "\n";
        return;
    }
    usage();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(std::vector<std::string>(argv + 1, argv + argc));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simconsole: %s\n", e.what());
        return 1;
    }
}
