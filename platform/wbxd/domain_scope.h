// The management-domain scope of wbxd: sessions opened with MC_SESSION_OPTS_DM_SCOPE reach
// every node of the published node table through one authenticated link per node (NodeLink),
// shared by all such sessions while at least one is open.
//
// - Enumerations and class requests go to every node at once; each node's elements reach the
//   client as they come, a node that fails, cannot be reached (MC_ENODE_UNREACHABLE) or does
//   not answer within the deadline (MC_ENOT_RESPONDING) adds one error element naming it, and
//   the End (errnum 0) comes when every node has answered or timed out. A node still
//   connecting takes its part when its link is up (or fails).
// - Requests on a handle go to the node whose enumeration or event gave that handle.
// - An event registration is answered at once (its id in a Done element) and made on every
//   node whose link is up, and on every other one as soon as its link comes up: again after
//   each reconnection, with its options (the immediate evaluation, so that each node's state
//   arrives anew). Events carry the node's host name (the row's host) as node name. A node
//   that cannot be connected to or stops answering the liveness probe gives each registration
//   one event MC_ENOT_RESPONDING (no resource, no flag) per outage.
// - Nodes that join the table join the registrations; nodes that leave are unregistered and
//   their link closed.
// - A node whose link fails is tried again after `reconnect`, then after twice the last pause
//   with each further failure in a row, up to `reconnectMax` (retry_pause.h); a link that comes
//   up, new addresses or a first session start the pauses over.
//
// Everything runs on wbxd's one I/O thread: no lock.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "handle_key.h"
#include "node_link.h"
#include "retry_pause.h"
#include "wbx/tables.h"
#include "wbx/wire.h"

namespace nimba::wbxd {

struct DomainSettings {
    std::chrono::milliseconds probe{5000};      // WBX_DM_PROBE_MS
    std::chrono::milliseconds deadline{15000};  // WBX_DM_DEADLINE_MS
    std::chrono::milliseconds reconnect{5000};  // WBX_DM_RECONNECT_MS
    // WBX_DM_RECONNECT_MAX_MS: the longest pause before a node that keeps failing is tried
    // again (the pause doubles from `reconnect` with each failure in a row).
    std::chrono::milliseconds reconnectMax{60000};
    uint16_t port = wbx::kDefaultPort;          // the nodes' WBX port
    std::string keyFile;                        // this host's private key
    std::string host;                           // the host name proved to the nodes
};

class DomainScope : public NodeLink::Listener {
  public:
    using Clock = std::chrono::steady_clock;
    // Sends a whole frame to a client connection (dropped when it is gone).
    using Send = std::function<void(uint64_t client, std::string framed)>;
    using Log = std::function<void(const std::string&)>;

    DomainScope(asio::io_context& io, DomainSettings settings, Send send, Log log);
    ~DomainScope() override;

    // The published node table (by node id); nodes are keyed by their host name.
    void setNodes(const std::map<uint64_t, wbx::NodeRow>& rows);
    // One host's part of the table changed: its addresses now (NULL: no row names it).
    void setNode(const std::string& host, const std::vector<std::string>* addresses);
    void clientOpened(uint64_t client);
    void clientGone(uint64_t client);
    // A request of a domain-scope client with the id it gave.
    void request(uint64_t client, uint32_t id, const wbx::Request& q);
    void stop();
    // The failed links in a row of the node (0 since its link last came up, or when it is not
    // in the table): the pause before its next try doubles with each.
    uint32_t failuresInARow(const std::string& host) const;

    void linkUp(NodeLink& link) override;
    void linkDown(NodeLink& link, const std::string& why) override;
    void linkAnswer(NodeLink& link, uint32_t id, wbx::Kind kind, std::string_view body) override;
    void linkEvent(NodeLink& link, uint32_t nodeRegId, std::string_view body) override;

  private:
    // A registration as one node holds it.
    struct NodeReg {
        uint32_t nodeRegId = 0;  // the node's id while registered
        uint32_t pending = 0;    // the link's request id of a registration under way
        bool downReported = false;
        int32_t failed = 0;  // the errnum of the last refusal (reported once)
        Clock::time_point tried{};
    };
    struct Reg {
        uint64_t client = 0;
        wbx::Request q;
        std::map<std::string, NodeReg> nodes;
    };
    // A request spread over nodes (or sent to one: single).
    struct Fan {
        uint64_t client = 0;
        uint32_t clientId = 0;
        wbx::Op op = wbx::Op::Ping;
        bool single = false;
        std::shared_ptr<wbx::Request> q;
        std::map<std::string, uint32_t> waiting;  // host -> the link's request id (0: queued)
        Clock::time_point deadline;
    };
    enum class PartKind { Fan, Register, Unregister };
    struct Part {
        PartKind kind = PartKind::Fan;
        uint32_t id = 0;  // fan or registration
    };
    struct Node {
        explicit Node(RetryPause pause) : retry(pause) {}
        std::string host;
        std::vector<std::string> addresses;
        std::shared_ptr<NodeLink> link;
        Clock::time_point nextConnect{};
        Clock::time_point lastProbe{};
        bool down = false;  // the last link failed (logged once until it is up again)
        RetryPause retry;   // the pause after each failure in a row
        // When the node is to be looked at next (its place in the queue), while queued.
        Clock::time_point due{};
        bool queued = false;
        std::unordered_map<uint32_t, Part> parts;       // the link's request id -> what
        std::unordered_map<uint32_t, uint32_t> events;  // the node's registration -> ours
    };

    Node* nodeOf(const NodeLink& link);
    void connect(Node& n);
    // The node's link is gone: its parts end with errnum, its registrations hear of it once.
    void nodeDown(Node& n, int32_t errnum, const std::string& why);
    void closeAll();
    void registerOn(uint32_t regId, Reg& reg, Node& n);
    void unregisterOn(Reg& reg, Node& n);
    void sendPart(uint32_t fanId, Fan& f, Node& n);
    // One node's part of a fan is over; an error element unless errnum is 0.
    void endPart(uint32_t fanId, const std::string& host, int32_t errnum, const std::string& msg);
    void finishIfDone(uint32_t fanId);
    void fanOut(uint64_t client, uint32_t id, const wbx::Request& q, std::vector<Node*> nodes,
                bool single);
    void event(uint64_t client, uint32_t regId, wbx::EventMsg ev);
    void end(uint64_t client, uint32_t id, int32_t errnum, const std::string& msg);
    void learn(const qz_resource_handle_t& h, const std::string& host);
    // Nothing is swept on a clock: each node is queued for the time its state next needs a
    // look (a try, a session's deadline, a probe, its answer's deadline, a registration tried
    // again), each request spread over nodes for its deadline, and one timer waits for the
    // earliest of them. A domain of nodes that stay down costs only their tries.
    void schedule(Node& n);
    void unqueue(Node& n);
    void arm();
    void disarm();
    void onTimer();
    // Looks at every node now (a first session, or a new table).
    void sweep();
    // Does what is due for the node now and queues it for its next look.
    void sweepNode(Node& n, Clock::time_point now);

    asio::io_context& io_;
    DomainSettings s_;
    Send send_;
    Log log_;
    asio::steady_timer timer_;
    bool stopping_ = false;
    bool armed_ = false;
    Clock::time_point armedAt_{};
    Clock::duration grain_;  // the timer's resolution: what is due within one grain waits
    std::set<std::pair<Clock::time_point, Node*>> queue_;
    std::set<std::pair<Clock::time_point, uint32_t>> fanDue_;  // fans' deadlines (some gone)
    std::minstd_rand random_;
    NodeLink::Identity identity_;
    std::set<uint64_t> clients_;
    std::map<std::string, Node> nodes_;
    std::map<uint32_t, Reg> regs_;
    std::map<uint32_t, Fan> fans_;
    uint32_t nextReg_ = 1;
    uint32_t nextFan_ = 1;
    std::unordered_map<qz_resource_handle_t, std::string, HandleHash, HandleEq> handles_;
};

}  // namespace nimba::wbxd
