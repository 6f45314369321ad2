// A define-and-change load on XELO.ManagedNode and XELO.TolmCtrl for the robustness runs, and
// the check of what the domain daemon answers afterwards. Client threads define, change, rename
// and undefine nodes of their own (every Hostname and UniversalId is used once only) and one
// more writes the settings; each keeps what it was told: a change answered as done must be
// there afterwards, one answered "not done" (no daemon served the class) must not, and one
// whose answer was lost (the daemon or wbxd went away while it ran) may be either; such a node
// is left alone until the check finds out which. The check, run while the load is stopped,
// fails on a lost or half-made change, on two nodes of one Hostname or UniversalId, and on a
// node that nobody defined.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mc/mc.h"
#include "robust_calls.h"

namespace robust {

class NodeLoad {
  public:
    // `clients` node clients and, when `settings` is true, one writer of XELO.TolmCtrl's
    // ClusterSNum and RegSyncDelay (always in one request). With `hardware`, every node also
    // names a control point of power method "testpoll" (HWControlPoint, HWControlNodeId,
    // HWType), and a change of its comment moves it to another of its client's three control
    // points, so that the hardware daemon's mirror has nodes to follow.
    NodeLoad(uint32_t seed, int clients, bool settings, bool hardware = false);
    ~NodeLoad();  // stops the threads
    NodeLoad(const NodeLoad&) = delete;
    NodeLoad& operator=(const NodeLoad&) = delete;

    // Starts the client threads; each opens its own session (again, when wbxd went away).
    void start();
    // Stops them and waits until each has its last answer.
    void stop();

    // Checks every node and the settings against what the daemon answers now, through a
    // session of its own; the load must be stopped. Adds a line per fault to `faults` and
    // resolves every change whose answer was lost to what is stored. False when anything
    // was wrong.
    bool check(std::vector<std::string>& faults);

    // A node the test defined itself (not through the load): the check lets it be.
    void otherNode(const std::string& host) { others_.push_back(host); }

    // Requests answered as done, not done, and with a lost answer, since the start.
    uint64_t done() const { return done_.load(); }
    uint64_t notDone() const { return notDone_.load(); }
    uint64_t unknown() const { return unknown_.load(); }
    // The answers the checks so far held the daemon to: every request answered before the
    // last check.
    uint64_t checked() const { return checked_; }
    // The nodes the load holds now (known or still to be resolved).
    size_t nodes();

  private:
    struct NodeState {
        bool exists = false;
        std::string host;
        std::string comment;
        uint64_t uid = 0;
        qz_resource_handle_t handle{};
        bool handleKnown = false;
    };
    // One node of a client: what is stored, or (uncertain) one of two states.
    struct Tracked {
        NodeState before;
        NodeState after;
        bool uncertain = false;
    };
    struct Client {
        int id = 0;
        std::mt19937 rng;
        uint64_t seq = 0;
        uint64_t named = 0;  // the names of requests up to this one are in the hosts file
        std::vector<Tracked> nodes;
        std::vector<std::string> gone;  // hosts answered as undefined (never used again)
        std::vector<std::string> unexpected;
    };
    struct Settings {
        std::mt19937 rng;
        uint64_t seq = 0;
        uint64_t stored = 0;               // the last write answered as done (0: defaults)
        std::vector<uint64_t> candidates;  // writes since then whose answer was lost
        std::vector<std::string> unexpected;
        qz_resource_handle_t handle{};
        bool handleKnown = false;
    };

    // Runs step on a session of its own until the load stops.
    void runSteps(const std::function<Outcome(mc_sess_hndl_t)>& step);
    Outcome step(mc_sess_hndl_t session, Client& c);
    Outcome settingsStep(mc_sess_hndl_t session, Settings& s);
    void count(Outcome o);

    std::vector<std::unique_ptr<Client>> clients_;
    std::unique_ptr<Settings> settings_;
    bool hardware_ = false;
    std::vector<std::string> others_;
    std::vector<std::thread> threads_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> done_{0}, notDone_{0}, unknown_{0};
    uint64_t checked_ = 0;
};

// The closing line of a run, which bench/robust sums over many runs:
// "[robust] totals of WHAT: K kills, R restarts, S of N rounds survived; C answers checked
// (D done, X not done, L lost); M nodes stored".
void printTotals(const char* what, int kills, int restarts, int survived, int rounds,
                 NodeLoad& load);

}  // namespace robust
