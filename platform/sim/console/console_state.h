// The simulated hardware console: the machines it manages (named by their MTMS text,
// "<model>*<serial>") with their partitions (LParID, active or not), and the switches a test
// turns: whether the console's partition provider package is installed (the package query and
// the console marker), and the faults of the two console commands.
//
// The state is one text file, "$NIMBA_ROOT/var/simconsole/state", read and rewritten whole
// under an exclusive flock of "state.lock" beside it (the file itself is replaced through a new
// file and a rename, so a reader sees the old state or the new one). Every program of the
// console (ptnpoll, keyplant, the package query, the control command) and the simulated nodes
// read it through this class. Lines:
//
//     plq on|off
//     ptnpoll ok | fail <status>
//     keyplant ok | fail <runs> | nofile <runs>
//     machine <MTMS>
//     partition <MTMS> <LParID> active|inactive
//
// A machine's secret key, once "keyplant" has received it, is kept in
// "$NIMBA_ROOT/var/simconsole/keys/<MTMS>" (mode 0600 in a 0700 directory, only its bytes),
// where the machine's simulated nodes read it to sign their requests. keyplant's runs are
// listed in "keyplant.log" (machine, key length, result; never the key).
//
// Names (MTMS and LParID): 1 to 64 characters of letters, digits, '*', '.', '_' and '-', not
// beginning with '-', '.' or '*'. Errors throw std::runtime_error with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simconsole {

struct Partition {
    std::string lparId;
    bool active = true;
    bool operator==(const Partition&) const = default;
};

struct Machine {
    std::string mtms;
    std::vector<Partition> partitions;
    bool operator==(const Machine&) const = default;
};

// ptnpoll's fault: Fail writes empty lists (a poll that broke half-way) and exits with status.
struct PollFault {
    bool fail = false;
    int status = 0;
};

// keyplant's fault for the next `runs` runs: Fail writes result 1 and exits 1, NoFile writes no
// result file and exits 1.
struct PushFault {
    enum Kind { None, Fail, NoFile } kind = None;
    int runs = 0;
};

struct State {
    bool plq = false;
    PollFault poll;
    PushFault push;
    std::vector<Machine> machines;

    Machine* machine(const std::string& mtms);
    // "<LParID>*<MTMS>": the partition name the node table builds from a node's LParID, HWModel
    // and HWSerialNum.
    static std::string partitionName(const std::string& mtms, const std::string& lparId);
};

// True for a name the console accepts (above).
bool validName(const std::string& name);

// The console's files under the root.
std::string consoleDir();  // $NIMBA_ROOT/var/simconsole
std::string keyFile(const std::string& mtms);
std::string pushLog();

// Reads the state (empty when there is none).
State load();
// Runs change on the state under the lock and writes it back when change returns true.
void update(const std::function<bool(State&)>& change);

// The text form and back (parse throws for a line it does not know).
std::string format(const State& s);
State parse(const std::string& text);

// A machine's key as keyplant stored it: true with its bytes, false when it has none.
bool readMachineKey(const std::string& mtms, std::string* bytes);
// Stores a machine's key (keyplant).
void writeMachineKey(const std::string& mtms, const std::string& bytes);

// Writes bytes whole at path (new file, then rename) with mode.
void placeText(const std::string& path, const std::string& bytes, unsigned mode);

}  // namespace simconsole
