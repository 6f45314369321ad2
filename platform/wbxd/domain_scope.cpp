// The management-domain scope of wbxd (see domain_scope.h).
#include "domain_scope.h"

#include <sys/time.h>

#include <algorithm>

#include "mc/mc.h"

namespace nimba::wbxd {

namespace {

using wbx::ElementOp;
using wbx::Kind;
using wbx::Op;

// The bound on handles_: once it holds this many, learn() takes in no new handle, though one
// already there can still change its node. A request by a handle that was not taken in is answered
// with MC_ERSRC_GONE.
constexpr size_t kMostHandles = 1000000;

// Operations that go to all the nodes of the domain. The client sees one answer: the elements of
// all nodes under its own id, then a single End.
bool fannedOut(Op op) {
    return op == Op::Enumerate || op == Op::QueryClassAttrs || op == Op::SetClassAttrs ||
           op == Op::InvokeClassAction;
}

// Operations that go to the one node that handles_ names for their handles; that node's End is
// passed on as the answer.
bool byHandle(Op op) {
    return op == Op::QueryAttrs || op == Op::SetAttrs || op == Op::InvokeAction ||
           op == Op::Undefine || op == Op::Validate;
}

// A node's registration that its own daemon may grant later: tried again.
bool passing(int32_t errnum) {
    // A refusal with another number is not tried again by the timer; that registration waits until
    // the node's link comes up anew and linkUp() registers it again.
    return errnum == MC_ERM_NOT_RUNNING || errnum == MC_ESERVER_GONE ||
           errnum == MC_ENOT_RESPONDING;
}

// Puts a 4-byte length, low byte first, before the body and overwrites the id in bytes 1 to 4 of
// the body, which are bytes 5 to 8 of the frame; byte 0 of the body stays. An id of 0x0102 is
// written as 02 01 00 00. The body must have at least 5 bytes.
std::string reframe(std::string_view body, uint32_t id) {
    std::string out(4 + body.size(), '\0');
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    std::memcpy(out.data() + 4, body.data(), body.size());
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    return out;
}

// A deep copy of what a node needs of a request.
wbx::Request copyRequest(const wbx::Request& q) {
    // The copy outlives the caller's request: a fan sends it to nodes that connect later, and a
    // registration sends it again after each reconnect. So attribute values and input are copied
    // too. The regId is left out, since it means something else on every link. A new field of
    // Request that nodes need must be added here.
    wbx::Request c;
    c.op = q.op;
    c.className = q.className;
    c.hasHandle = q.hasHandle;
    c.handle = q.handle;
    c.select = q.select;
    c.names = q.names;
    for (const auto& a : q.attrs) {
        wbx::Attr at;
        at.name = a.name;
        at.id = a.id;
        at.value = wbx::OwnedValue::copyOf(a.value.type(), a.value.value());
        c.attrs.push_back(std::move(at));
    }
    c.action = q.action;
    c.input = wbx::OwnedValue::copyOf(q.input.type(), q.input.value());
    c.expression = q.expression;
    c.rearm = q.rearm;
    c.options = q.options;
    c.handles = q.handles;
    return c;
}

wbx::ErrorInfo errorInfo(int32_t errnum, std::string msg) {
    wbx::ErrorInfo e;
    e.errnum = errnum;
    e.msg = std::move(msg);
    return e;
}

}  // namespace

// The grain is computed from s_, so s_ must stay declared before grain_. A probe of 1000 ms with a
// deadline of 200 ms gives a grain of 50 ms.
DomainScope::DomainScope(asio::io_context& io, DomainSettings settings, Send send, Log log)
    : io_(io),
      s_(std::move(settings)),
      send_(std::move(send)),
      log_(std::move(log)),
      timer_(io),
      // As late as a probe or a deadline may be looked at: a quarter of the shorter, within
      // 10 to 100 ms.
      grain_(std::clamp(std::min(s_.probe, s_.deadline) / 4, std::chrono::milliseconds(10),
                        std::chrono::milliseconds(100))),
      random_(std::random_device{}()) {}

DomainScope::~DomainScope() { stop(); }

// stopping_ is set before the links are closed, so that schedule() and arm() start nothing new
// from then on. A second call, such as the destructor's after an explicit stop, does nothing.
void DomainScope::stop() {
    if (stopping_) return;
    stopping_ = true;
    closeAll();
}

// A host that is not in the domain gives 0, the same as one without failures.
uint32_t DomainScope::failuresInARow(const std::string& host) const {
    auto it = nodes_.find(host);
    return it == nodes_.end() ? 0 : it->second.retry.failures();
}

// Compares the link itself and not just the host: a node that reconnected has a new link, and a
// late call from the old one must not touch the new one's state. The callbacks from links all
// start here and give up on null.
DomainScope::Node* DomainScope::nodeOf(const NodeLink& link) {
    auto it = nodes_.find(link.host());
    if (it == nodes_.end() || it->second.link.get() != &link) return nullptr;
    return &it->second;
}

// Brings nodes_ in line with the rows. If two rows name the same host, the addresses of the one
// with the lower uid count, as the map is walked in that order.
void DomainScope::setNodes(const std::map<uint64_t, wbx::NodeRow>& rows) {
    std::map<std::string, std::vector<std::string>> want;
    for (const auto& [uid, row] : rows) {
        if (!want.count(row.host)) want[row.host] = row.addresses;
    }
    // Gathered first because setNode() erases from nodes_, which would break the loop over it.
    std::vector<std::string> gone;
    for (const auto& [host, n] : nodes_)
        if (!want.count(host)) gone.push_back(host);
    for (const std::string& host : gone) setNode(host, nullptr);
    // Each node new or moved is looked at by setNode; the others keep their place in the queue.
    for (const auto& [host, addresses] : want) setNode(host, &addresses);
}

// Null addresses remove the node, others add or move it. Unchanged addresses return at once, so a
// repeated setNodes() does not disturb a working link.
void DomainScope::setNode(const std::string& host, const std::vector<std::string>* addresses) {
    auto it = nodes_.find(host);
    if (it != nodes_.end()) {
        if (addresses != nullptr && *addresses == it->second.addresses) return;
        Node& n = it->second;
        // Must come before the close: unregisterOn() can tell the node to drop the registration
        // only while the link is up.
        for (auto& [id, reg] : regs_) unregisterOn(reg, n);
        // Its parts end now; a node that only moved reconnects at once.
        if (n.link) n.link->close();
        // The empty reason marks this as no failure: nothing is logged, the node is not marked
        // down and registrations get no event, but requests waiting for the node end with an
        // error.
        nodeDown(n, MC_ENODE_UNREACHABLE, "");
        // After nodeDown(), which makes an entry for the host in each registration again. For a
        // moved node, linkUp() makes a new one.
        for (auto& [id, reg] : regs_) reg.nodes.erase(n.host);
        if (addresses == nullptr) {
            for (auto h = handles_.begin(); h != handles_.end();) {
                h = h->second == host ? handles_.erase(h) : std::next(h);
            }
            log_("node " + host + " left the management domain");
            // queue_ holds plain pointers to nodes and nodeDown() may just have queued this one,
            // so it has to leave the queue before the node is destroyed.
            unqueue(n);
            nodes_.erase(it);
            return;
        }
        n.addresses = *addresses;
        // nodeDown() set a pause before the next connect; the zero time lifts it, so that the
        // sweepNode() below connects to the new addresses now.
        n.nextConnect = {};
        n.down = false;
        n.retry.succeeded();
    } else {
        if (addresses == nullptr) return;
        it = nodes_.try_emplace(host, RetryPause(s_.reconnect, s_.reconnectMax)).first;
        it->second.host = host;
        it->second.addresses = *addresses;
    }
    // Without clients no link is opened; the first clientOpened() sweeps all nodes.
    if (!clients_.empty()) sweepNode(it->second, Clock::now());
}

void DomainScope::clientOpened(uint64_t client) {
    // Only the first client brings the links up, later ones share them. It has to be in clients_
    // before sweep(), which does nothing while that set is empty.
    bool first = clients_.empty();
    clients_.insert(client);
    if (!first) return;
    // This host's key, read again for each first session (it may have been made meanwhile).
    identity_.host = s_.host;
    try {
        identity_.key = std::make_shared<const sec::HostKey>(sec::HostKey::load(s_.keyFile));
    } catch (const sec::HostKeyError& e) {
        identity_.key.reset();
        log_("no host key for the management domain (" + s_.keyFile + "): " + e.what());
    }
    // Drops any pause left from earlier sessions, so the sweep tries every node without a link
    // now.
    for (auto& [host, n] : nodes_) n.nextConnect = {};
    sweep();
}

// The registrations of the client are ended on the nodes and forgotten. An unknown client, or a
// second call for the same one, changes nothing.
void DomainScope::clientGone(uint64_t client) {
    if (!clients_.erase(client)) return;
    for (auto it = regs_.begin(); it != regs_.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        for (auto& [host, n] : nodes_) unregisterOn(it->second, n);
        it = regs_.erase(it);
    }
    // The client's running requests are not cut off: client 0 means that nobody is told. Their
    // answers are still taken in, and handles learnt from them, until the nodes have answered or
    // the deadline ends them. A real client must therefore not have the id 0.
    for (auto& [id, f] : fans_) {
        if (f.client == client) f.client = 0;
    }
    if (clients_.empty()) closeAll();
}

// Drops links, requests and registrations without sending the clients an End. The nodes and the
// learnt handles stay for the next session. As queue_ is emptied in one go, queued must be cleared
// on each node too, or schedule() could take a node for queued and leave it out.
void DomainScope::closeAll() {
    disarm();
    queue_.clear();
    fanDue_.clear();
    for (auto& [host, n] : nodes_) {
        if (n.link) n.link->close();
        n.link.reset();
        n.parts.clear();
        n.events.clear();
        n.down = false;
        n.queued = false;
        n.retry.succeeded();
    }
    fans_.clear();
    regs_.clear();
}

// Gives the node a fresh link with the current addresses and key. The caller must call schedule()
// afterwards, as sweepNode() does, or the deadline for coming up is not watched.
void DomainScope::connect(Node& n) {
    n.link = std::make_shared<NodeLink>(io_, *this, n.host, n.addresses, s_.port, identity_);
    n.link->start();
}

void DomainScope::linkUp(NodeLink& link) {
    Node* n = nodeOf(link);
    if (n == nullptr) return;
    if (n->down) log_("node " + n->host + " answers again");
    n->down = false;
    n->retry.succeeded();
    // Counts the time to the first probe from now, not from a probe on an earlier link.
    n->lastProbe = Clock::now();
    for (auto& [id, f] : fans_) {
        auto w = f.waiting.find(n->host);
        // A link id of 0 marks a part that was not sent because the node was still connecting; it
        // goes out now. The fan's deadline has been running since the request came.
        if (w != f.waiting.end() && w->second == 0) sendPart(id, f, *n);
    }
    for (auto& [id, reg] : regs_) registerOn(id, reg, *n);
    schedule(*n);
}

void DomainScope::linkDown(NodeLink& link, const std::string& why) {
    Node* n = nodeOf(link);
    if (n == nullptr) return;
    nodeDown(*n, MC_ENODE_UNREACHABLE, why);
}

// The one way a node loses its link while sessions go on. A reason in why means a failure, which
// is logged once per outage and told to the registrations; an empty why means the link was closed
// on purpose.
void DomainScope::nodeDown(Node& n, int32_t errnum, const std::string& why) {
    if (!why.empty() && !n.down) log_("node " + n.host + ": " + why);
    if (!why.empty()) n.down = true;
    n.link.reset();
    // A failure makes the next pause longer; a link closed here (the node moved) is not one.
    n.nextConnect = Clock::now() + (why.empty() ? s_.reconnect : n.retry.failed(random_));
    n.parts.clear();
    n.events.clear();
    std::string text = why.empty() ? "the node " + n.host + " is no longer reached"
                                   : "the node " + n.host + " cannot be reached: " + why;
    // The ids are gathered first because endPart() may erase the fan from fans_.
    std::vector<uint32_t> fans;
    for (auto& [id, f] : fans_) {
        if (f.waiting.count(n.host)) fans.push_back(id);
    }
    for (uint32_t id : fans) endPart(id, n.host, errnum, text);
    for (auto& [id, reg] : regs_) {
        // The ids were given on the lost link and mean nothing on the next one. With both at 0,
        // registerOn() sends the registration again when the node is back.
        NodeReg& nr = reg.nodes[n.host];
        nr.nodeRegId = 0;
        nr.pending = 0;
        // One event per outage: the flag stays set through failed reconnects and is cleared when
        // the node accepts the registration again.
        if (why.empty() || nr.downReported) continue;
        nr.downReported = true;
        wbx::EventMsg ev;
        ev.error = errorInfo(MC_ENOT_RESPONDING, "The node " + n.host + " does not answer: " + why);
        ev.node = n.host;
        event(reg.client, id, std::move(ev));
    }
    schedule(n);
}

// Makes a session's registration on one node. If the node is not up, nothing is sent and linkUp()
// calls again later; a node known to be down is reported to the client once.
void DomainScope::registerOn(uint32_t regId, Reg& reg, Node& n) {
    NodeReg& nr = reg.nodes[n.host];
    if (!n.link || !n.link->up()) {
        if (n.down && !nr.downReported) {
            nr.downReported = true;
            wbx::EventMsg ev;
            ev.error = errorInfo(MC_ENOT_RESPONDING, "The node " + n.host + " does not answer.");
            ev.node = n.host;
            event(reg.client, regId, std::move(ev));
        }
        return;
    }
    // Already registered, or the answer is still to come: sending again would register twice on
    // the node and deliver its events twice.
    if (nr.nodeRegId != 0 || nr.pending != 0) return;
    nr.tried = Clock::now();
    nr.pending = n.link->send(reg.q);
    n.parts[nr.pending] = Part{PartKind::Register, regId};
}

// The entry in reg.nodes stays, with its ids at 0. The caller erases the registration itself,
// after this has run for each node concerned.
void DomainScope::unregisterOn(Reg& reg, Node& n) {
    auto it = reg.nodes.find(n.host);
    if (it == reg.nodes.end()) return;
    NodeReg& nr = it->second;
    if (nr.pending != 0) n.parts.erase(nr.pending);
    if (nr.nodeRegId != 0 && n.link && n.link->up()) {
        wbx::Request q;
        q.op = Op::UnregEvent;
        q.regId = nr.nodeRegId;
        // The part is kept just so that linkAnswer() recognises the node's answer and drops it at
        // its End.
        n.parts[n.link->send(q)] = Part{PartKind::Unregister, 0};
    }
    // Taken out now and not when the node confirms, so that events still on their way are dropped
    // by linkEvent().
    if (nr.nodeRegId != 0) n.events.erase(nr.nodeRegId);
    nr.nodeRegId = 0;
    nr.pending = 0;
}

// Sorts a request by where it goes: to all nodes, to the node of its handles, to any node that is
// up, or answered here. What is refused here still gets an End, so the client is not left waiting.
void DomainScope::request(uint64_t client, uint32_t id, const wbx::Request& q) {
    if (fannedOut(q.op)) {
        std::vector<Node*> all;
        for (auto& [host, n] : nodes_) all.push_back(&n);
        fanOut(client, id, q, all, false);
        return;
    }
    if (byHandle(q.op)) {
        std::vector<qz_resource_handle_t> hs = q.handles;
        if (q.hasHandle) hs.insert(hs.begin(), q.handle);
        if (hs.empty()) return end(client, id, MC_EBADREQUEST, "The request names no handle.");
        std::string host;
        for (const auto& h : hs) {
            auto it = handles_.find(h);
            if (it == handles_.end()) {
                return end(client, id, MC_ERSRC_GONE,
                           "The resource is not known in the management domain.");
            }
            // Two handles learnt from different nodes are refused, because one node answers the
            // whole request and its End becomes the client's.
            if (!host.empty() && host != it->second) {
                return end(client, id, MC_EBADREQUEST,
                           "The resources of one request must be on one node.");
            }
            host = it->second;
        }
        auto n = nodes_.find(host);
        if (n == nodes_.end()) return end(client, id, MC_ERSRC_GONE, "The node left the domain.");
        fanOut(client, id, q, {&n->second}, true);
        return;
    }
    switch (q.op) {
        case Op::NodeOf: {
            auto it = q.hasHandle ? handles_.find(q.handle) : handles_.end();
            if (it == handles_.end()) {
                return end(client, id, MC_ERSRC_GONE,
                           "The resource is not known in the management domain.");
            }
            return end(client, id, 0, it->second);
        }
        case Op::ListClasses:
        case Op::ClassDefinitions: {
            // Answered by one node: the first that is up.
            for (auto& [host, n] : nodes_) {
                if (n.link && n.link->up()) return fanOut(client, id, q, {&n}, true);
            }
            return end(client, id, MC_ENODE_UNREACHABLE,
                       "No node of the management domain is reached now.");
        }
        case Op::RegEvent: {
            uint32_t regId = nextReg_++;
            // When the counter wraps it passes 0, which stands for no registration.
            if (regId == 0) regId = nextReg_++;
            Reg& reg = regs_[regId];
            reg.client = client;
            reg.q = copyRequest(q);
            reg.q.regId = 0;
            // Answered at once: nothing waits for the nodes.
            wbx::Element done;
            // The Done element tells the client its registration id. It and the End must go out
            // before registerOn(), which may at once send an event under that id for a node that
            // is down.
            done.op = ElementOp::Done;
            done.id = static_cast<int32_t>(regId);
            send_(client, wbx::frame(Kind::Element, id,
                                     [&](codec::Writer& w) { wbx::encodeElement(w, done); }));
            end(client, id, 0, "");
            for (auto& [host, n] : nodes_) registerOn(regId, reg, n);
            return;
        }
        case Op::UnregEvent: {
            auto it = regs_.find(q.regId);
            // Another client's registration is answered like an unknown one, so a client can end
            // only its own.
            if (it == regs_.end() || it->second.client != client) {
                return end(
                    client, id, MC_EBADREQUEST,
                    "No event registration " + std::to_string(q.regId) + " on this session.");
            }
            for (auto& [host, n] : nodes_) unregisterOn(it->second, n);
            regs_.erase(it);
            return end(client, id, 0, "");
        }
        default:
            return end(client, id, MC_EBADREQUEST,
                       "This request names no node: a management-domain session cannot make it.");
    }
}

// Sends one request to the given nodes and tracks in waiting which have not finished: 0 for a part
// not sent yet, otherwise its id on the node's link. With single there is one node and its End
// goes to the client as it came; without it the End is made here once waiting is empty.
void DomainScope::fanOut(uint64_t client, uint32_t id, const wbx::Request& q,
                         std::vector<Node*> nodes, bool single) {
    uint32_t fanId = nextFan_++;
    if (fanId == 0) fanId = nextFan_++;
    Fan& f = fans_[fanId];
    f.client = client;
    f.clientId = id;
    f.op = q.op;
    f.single = single;
    f.q = std::make_shared<wbx::Request>(copyRequest(q));
    f.deadline = Clock::now() + s_.deadline;
    // This entry is not removed when the fan ends early; onTimer() passes over it.
    fanDue_.emplace(f.deadline, fanId);
    arm();
    // Nodes that are down are ended only after the loop. If the first of three were ended inside
    // it, waiting would be empty and the client would get its End before the other two were asked.
    std::vector<std::string> unreachable;
    for (Node* n : nodes) {
        f.waiting[n->host] = 0;
        if (n->link && n->link->up()) {
            sendPart(fanId, f, *n);
        } else if (!n->link && n->down) {
            unreachable.push_back(n->host);
        }
        // Otherwise the node is connecting, or about to: its part waits for the link.
    }
    for (const auto& host : unreachable) {
        endPart(fanId, host, MC_ENODE_UNREACHABLE, "The node " + host + " is not reached now.");
        // endPart() erases the fan with its last part, and f no longer refers to anything then.
        if (!fans_.count(fanId)) return;
    }
    // Matters for a domain without nodes: no part was added, so the client gets an End with 0 at
    // once.
    finishIfDone(fanId);
}

// The link id is noted on both sides: parts leads from an answer to the fan, waiting leads from
// the fan to the part to drop. The link must be up.
void DomainScope::sendPart(uint32_t fanId, Fan& f, Node& n) {
    uint32_t linkId = n.link->send(*f.q);
    f.waiting[n.host] = linkId;
    n.parts[linkId] = Part{PartKind::Fan, fanId};
}

// Ends one node's part, whether by its answer, its loss or the deadline. A fan or host already
// finished is passed over, so a second call does no harm.
void DomainScope::endPart(uint32_t fanId, const std::string& host, int32_t errnum,
                          const std::string& msg) {
    auto it = fans_.find(fanId);
    if (it == fans_.end()) return;
    Fan& f = it->second;
    auto w = f.waiting.find(host);
    if (w == f.waiting.end()) return;
    if (w->second != 0) {
        auto n = nodes_.find(host);
        // With the part gone, linkAnswer() ignores whatever the node still sends for it.
        if (n != nodes_.end()) n->second.parts.erase(w->second);
    }
    f.waiting.erase(w);
    if (f.single) {
        end(f.client, f.clientId, errnum, msg);
        fans_.erase(it);
        return;
    }
    // In a request to many nodes, one node's failure does not fail the whole: if one of three
    // fails, the client gets an error element for it, the results of the other two and an End with
    // 0.
    if (errnum != 0 && f.client != 0) {
        wbx::Element e;
        bool action = f.op == Op::InvokeClassAction;
        e.op = action ? ElementOp::ActionError : ElementOp::Error;
        e.error = errorInfo(errnum, msg);
        send_(f.client, wbx::frame(Kind::Element, f.clientId,
                                   [&](codec::Writer& w) { wbx::encodeElement(w, e); }));
    }
    finishIfDone(fanId);
}

void DomainScope::finishIfDone(uint32_t fanId) {
    auto it = fans_.find(fanId);
    if (it == fans_.end() || !it->second.waiting.empty()) return;
    end(it->second.client, it->second.clientId, 0, "");
    fans_.erase(it);
}

// Finds by the link's id what a frame answers and handles it by the kind of part. Elements leave
// the part in place, an End removes it. An id without a part, such as one that timed out, is
// dropped.
void DomainScope::linkAnswer(NodeLink& link, uint32_t id, Kind kind, std::string_view body) {
    Node* n = nodeOf(link);
    if (n == nullptr) return;
    auto p = n->parts.find(id);
    if (p == n->parts.end()) return;
    // A copy, because the part is erased below while its id is still needed.
    Part part = p->second;
    if (part.kind == PartKind::Unregister) {
        if (kind == Kind::End) n->parts.erase(p);
        return;
    }
    if (part.kind == PartKind::Register) {
        auto r = regs_.find(part.id);
        if (r == regs_.end()) {
            if (kind == Kind::End) n->parts.erase(p);
            return;
        }
        NodeReg& nr = r->second.nodes[n->host];
        codec::Reader rd(body);
        wbx::decodeHeader(rd);
        if (kind == Kind::Element) {
            wbx::Element e = wbx::decodeElement(rd);
            if (e.op == ElementOp::Done && e.id > 0) {
                nr.nodeRegId = static_cast<uint32_t>(e.id);
                // Entered when the id arrives, before the End, so that an event the node sends in
                // between already finds its registration.
                n->events[nr.nodeRegId] = part.id;
            }
            return;
        }
        n->parts.erase(p);
        nr.pending = 0;
        wbx::ErrorInfo err = wbx::decodeError(rd);
        // An End without error counts as success only if a Done element brought an id before it;
        // otherwise it is treated as a refusal.
        if (err.errnum == 0 && nr.nodeRegId != 0) {
            nr.failed = 0;
            nr.downReported = false;
            return;
        }
        if (nr.nodeRegId != 0) n->events.erase(nr.nodeRegId);
        nr.nodeRegId = 0;
        if (err.errnum == 0) err = errorInfo(MC_EBADREQUEST, "no registration id");
        // The client hears of a refusal when its number changes. A node that answers
        // MC_ERM_NOT_RUNNING to ten tries in a row causes one event, not ten.
        bool tell = nr.failed != err.errnum;
        nr.failed = err.errnum;
        // A refusal that may pass is tried again later.
        schedule(*n);
        if (tell) {
            wbx::EventMsg ev;
            ev.error = err;
            ev.error.msg = "The node " + n->host + " refused the registration: " + err.msg;
            ev.node = n->host;
            event(r->second.client, part.id, std::move(ev));
        }
        return;
    }
    auto f = fans_.find(part.id);
    if (f == fans_.end()) {
        if (kind == Kind::End) n->parts.erase(p);
        return;
    }
    if (kind == Kind::Element) {
        // Enumerate answers are where handles_ is filled from, so they are decoded even if the
        // client has gone. They must be learnt before the frame is passed on, so that the client
        // can use the handles at once.
        if (f->second.op == Op::Enumerate) {
            codec::Reader rd(body);
            wbx::decodeHeader(rd);
            wbx::Element e = wbx::decodeElement(rd);
            if (e.op == ElementOp::Handles) {
                std::vector<qz_resource_handle_t> hs;
                wbx::decodeHandles(e.blob, &hs);
                for (const auto& h : hs) learn(h, n->host);
            } else if (e.op == ElementOp::AddHandle && e.hasHandle) {
                learn(e.handle, n->host);
            }
        }
        if (f->second.client != 0) send_(f->second.client, reframe(body, f->second.clientId));
        return;
    }
    codec::Reader rd(body);
    wbx::decodeHeader(rd);
    wbx::ErrorInfo err = wbx::decodeError(rd);
    Fan& fan = f->second;
    if (fan.op == Op::InvokeClassAction && fan.client != 0 && !fan.single) {
        // The next node's results form elements of their own.
        wbx::Element e;
        e.op = ElementOp::ElementComplete;
        send_(fan.client, wbx::frame(Kind::Element, fan.clientId,
                                     [&](codec::Writer& w) { wbx::encodeElement(w, e); }));
    }
    // The node's End is passed on whole with the client's id. endPart() would write a new one from
    // number and text, so part and fan are dropped here instead.
    if (fan.single) {
        n->parts.erase(p);
        fan.waiting.clear();
        if (fan.client != 0) send_(fan.client, reframe(body, fan.clientId));
        fans_.erase(f);
        return;
    }
    std::string msg = err.errnum == 0 ? "" : "The node " + n->host + " answered: " + err.msg;
    endPart(part.id, n->host, err.errnum, msg);
}

// Translates the node's registration id into the session's and adds the node's name before the
// event goes to the client.
void DomainScope::linkEvent(NodeLink& link, uint32_t nodeRegId, std::string_view body) {
    Node* n = nodeOf(link);
    if (n == nullptr) return;
    auto it = n->events.find(nodeRegId);
    if (it == n->events.end()) return;
    uint32_t regId = it->second;
    auto r = regs_.find(regId);
    if (r == regs_.end()) return;
    codec::Reader rd(body);
    wbx::decodeHeader(rd);
    wbx::EventMsg ev = wbx::decodeEvent(rd);
    ev.node = n->host;
    if (ev.hasHandle) learn(ev.handle, n->host);
    if (ev.error.errnum == MC_ERM_NOT_RUNNING && (ev.flags & MC_EVENT_UNASSIGN)) {
        // The node's own daemon went away: that node's registration ended, not the session's.
        // It is made again while the node answers.
        ev.flags &= ~MC_EVENT_UNASSIGN;
        NodeReg& nr = r->second.nodes[n->host];
        // Ends the node's registration here and records the error as a passing one, so that
        // schedule() plans a new try s_.reconnect from now. As failed already holds this number, a
        // refusal with the same number is not reported again.
        n->events.erase(it);
        nr.nodeRegId = 0;
        nr.failed = ev.error.errnum;
        nr.tried = Clock::now();
        schedule(*n);
    }
    event(r->second.client, regId, std::move(ev));
}

void DomainScope::event(uint64_t client, uint32_t regId, wbx::EventMsg ev) {
    // Events made here, and those a node sent without a time, get the current time; a time set by
    // the node is kept.
    if (ev.seconds == 0) {
        timeval now{};
        ::gettimeofday(&now, nullptr);
        ev.seconds = now.tv_sec;
        ev.microseconds = static_cast<int32_t>(now.tv_usec);
    }
    send_(client,
          wbx::frame(Kind::Event, regId, [&](codec::Writer& w) { wbx::encodeEvent(w, ev); }));
}

void DomainScope::end(uint64_t client, uint32_t id, int32_t errnum, const std::string& msg) {
    if (client != 0) send_(client, wbx::endFrame(id, errnum, msg));
}

// The last node to report a handle counts.
void DomainScope::learn(const qz_resource_handle_t& h, const std::string& host) {
    auto it = handles_.find(h);
    if (it != handles_.end()) {
        it->second = host;
    } else if (handles_.size() < kMostHandles) {
        handles_.emplace(h, host);
    }
}

// Works out when the node next needs a look and queues it for that time. With the last probe at 0
// ms, a probe interval of 2000 ms and a deadline of 500 ms, a probe sent at 0 ms makes it due at
// 500 ms, otherwise at 2000 ms. Call it after any change to the link, the probes or a
// registration's failure.
void DomainScope::schedule(Node& n) {
    auto at = Clock::time_point::max();
    if (!stopping_ && !clients_.empty()) {
        if (!n.link) {
            at = n.nextConnect;
        } else if (!n.link->up()) {
            at = n.link->since() + s_.deadline;
        } else {
            at = n.lastProbe + s_.probe;
            auto sent = n.link->probeSent();
            if (sent != NodeLink::Clock::time_point{}) at = std::min(at, sent + s_.deadline);
            for (const auto& [id, reg] : regs_) {
                auto nr = reg.nodes.find(n.host);
                if (nr != reg.nodes.end() && nr->second.nodeRegId == 0 &&
                    nr->second.pending == 0 && passing(nr->second.failed)) {
                    at = std::min(at, nr->second.tried + s_.reconnect);
                }
            }
        }
    }
    if (n.queued && n.due == at) return;
    unqueue(n);
    if (at == Clock::time_point::max()) return;
    // due is half of the key in queue_, so it may change only while the node is out of the queue;
    // otherwise unqueue() does not find the entry.
    n.due = at;
    n.queued = true;
    queue_.emplace(at, &n);
    arm();
}

void DomainScope::unqueue(Node& n) {
    if (!n.queued) return;
    queue_.erase({n.due, &n});
    n.queued = false;
}

// Sets the one timer for the earliest of the node checks and request deadlines.
void DomainScope::arm() {
    if (stopping_ || clients_.empty()) return;
    auto next = Clock::time_point::max();
    if (!queue_.empty()) next = queue_.begin()->first;
    if (!fanDue_.empty()) next = std::min(next, fanDue_.begin()->first);
    if (next == Clock::time_point::max()) return;
    // Up to the next grain, so that what falls due close together is done in one wake-up.
    auto since = next.time_since_epoch();
    // Rounds up, never down, so that what woke the timer is really due. With a grain of 50 ms, 101
    // ms becomes 150 ms, and exactly 100 ms stays.
    next = Clock::time_point((since + grain_ - Clock::duration(1)) / grain_ * grain_);
    // An earlier wake-up is good enough, since onTimer() arms again for what is left.
    if (armed_ && armedAt_ <= next) return;
    armed_ = true;
    armedAt_ = next;
    timer_.expires_at(next);  // a wait for a later time ends (aborted)
    timer_.async_wait([this](const asio::error_code& ec) {
        // A wait that was replaced or cancelled ends here without touching armed_, which by then
        // may belong to a newer wait.
        if (ec) return;
        armed_ = false;
        onTimer();
    });
}

void DomainScope::disarm() {
    timer_.cancel();
    armed_ = false;
}

void DomainScope::onTimer() {
    if (stopping_ || clients_.empty()) return;
    auto now = Clock::now();
    // The due nodes are taken out before any is looked at, because sweepNode() queues them again
    // and could otherwise keep this loop going.
    std::vector<Node*> due;
    while (!queue_.empty() && queue_.begin()->first <= now) {
        Node* n = queue_.begin()->second;
        queue_.erase(queue_.begin());
        n->queued = false;
        due.push_back(n);
    }
    for (Node* n : due) {
        // A client gone while its answers were written may have closed every link.
        if (clients_.empty()) return;
        sweepNode(*n, now);
    }
    std::vector<uint32_t> late;
    while (!fanDue_.empty() && fanDue_.begin()->first <= now) {
        late.push_back(fanDue_.begin()->second);
        fanDue_.erase(fanDue_.begin());
    }
    for (uint32_t id : late) {
        auto it = fans_.find(id);
        // The fan may have ended long ago, or its id may have come round again for a newer request
        // whose deadline is still ahead.
        if (it == fans_.end() || now < it->second.deadline) continue;
        // Copied, because endPart() removes from waiting and erases the fan with the last host.
        std::vector<std::string> hosts;
        for (auto& [host, linkId] : it->second.waiting) hosts.push_back(host);
        for (const auto& host : hosts) {
            endPart(id, host, MC_ENOT_RESPONDING,
                    "No answer from the node " + host + " within " +
                        std::to_string(s_.deadline.count()) + " ms.");
        }
    }
    arm();
}

// Takes the step that is due for a node: connect, give up a link that does not come up, give up
// one whose probe is unanswered, or send a probe and retry registrations. Looking too early is
// harmless, as each step checks its own time.
void DomainScope::sweepNode(Node& n, Clock::time_point now) {
    if (!n.link) {
        if (now >= n.nextConnect) connect(n);
    } else if (!n.link->up()) {
        if (now - n.link->since() >= s_.deadline) {
            n.link->close();
            nodeDown(n, MC_ENODE_UNREACHABLE,
                     "no session within " + std::to_string(s_.deadline.count()) + " ms");
        }
    } else {
        auto sent = n.link->probeSent();
        if (sent != NodeLink::Clock::time_point{} && now - sent >= s_.deadline) {
            n.link->close();
            nodeDown(n, MC_ENOT_RESPONDING,
                     "no answer to the probe within " + std::to_string(s_.deadline.count()) +
                         " ms");
        } else {
            if (now - n.lastProbe >= s_.probe) {
                n.lastProbe = now;
                n.link->probe();
            }
            for (auto& [id, reg] : regs_) {
                NodeReg& nr = reg.nodes[n.host];
                if (nr.nodeRegId == 0 && nr.pending == 0 && passing(nr.failed) &&
                    now - nr.tried >= s_.reconnect) {
                    registerOn(id, reg, n);
                }
            }
        }
    }
    // Needed on every path: onTimer() took the node out of the queue, and without a new entry the
    // timer would not come back to it.
    schedule(n);
}

void DomainScope::sweep() {
    if (clients_.empty()) return;
    auto now = Clock::now();
    for (auto& [host, n] : nodes_) sweepNode(n, now);
}

}  // namespace nimba::wbxd
