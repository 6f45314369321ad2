// The robustness runs' load on the domain daemon and its check (see robust_load.h).
#include "robust_load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "qz/values.h"
#include "test_hosts.h"

namespace robust {

namespace {

// Client threads change nodes of their own on the domain daemon, and an optional thread rewrites
// one settings resource, while the caller kills and restarts daemons. Each node is tracked as the
// state before and after its latest request, and a lost answer leaves both possible. Once the
// threads are joined, the check reads back what is stored, accepts either state of an uncertain
// node, reports everything else as a fault and takes the stored state as the new starting point.
// The order is therefore start, stop, check, and then start again; the tracked state has no lock.
const char* const kNodes = "XELO.ManagedNode";
const char* const kCtrl = "XELO.TolmCtrl";

// The delay written together with ClusterSNum, from 1 to 59, so that the check can work out one
// from the other. Write 61 gives 61 % 59 + 1 = 3; if "sn-61" is stored with a delay of 2, only
// half of the write arrived.
uint32_t delayOf(uint64_t seq) { return static_cast<uint32_t>(seq % 59 + 1); }

// The Hostname a client's request gives a node (a define's or a rename's; each once).
std::string hostOf(int client, uint64_t seq) {
    return "k" + std::to_string(client) + "-" + std::to_string(seq);
}

// The UniversalId a client's define gives a node (each once).
uint64_t uidOf(int client, uint64_t seq) { return (uint64_t(client) + 1) * 1000000000ull + seq; }

// Names for the next requests go into the hosts file this many at a time (the daemon resolves
// every Hostname it is given).
constexpr uint64_t kNamesAhead = 256;

// One of a client's three control points.
std::string pointOf(int client, uint64_t seq) {
    // Sequence 7 of client 0 gives "cp0-1". With only three names per client, nodes share control
    // points and later changes move them between these.
    return "cp" + std::to_string(client) + "-" + std::to_string(seq % 3);
}

// Tries every 20 ms while wbxd may be away, and gives up only when the load is being stopped;
// nullptr therefore means stop, not failure.
mc_sess_hndl_t openSession(const std::atomic<bool>& running) {
    while (running.load()) {
        mc_sess_hndl_t s = nullptr;
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) == 0) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

}  // namespace

NodeLoad::NodeLoad(uint32_t seed, int clients, bool settings, bool hardware) : hardware_(hardware) {
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<Client>();
        c->id = i;
        // Each client gets a generator of its own, so threads share no random state. A seed
        // repeats the random numbers, but the requests made from them also depend on how earlier
        // ones were answered.
        c->rng.seed(seed * 7919u + static_cast<uint32_t>(c->id));
        clients_.push_back(std::move(c));
    }
    if (settings) {
        settings_ = std::make_unique<Settings>();
        settings_->rng.seed(seed ^ 0x5e77u);
    }
}

// Joins what still runs, also when a test leaves early on a failed assertion; destroying a
// joinable std::thread would end the process.
NodeLoad::~NodeLoad() { stop(); }

void NodeLoad::start() {
    // Set before any thread exists, since runSteps returns at once when it finds the flag false.
    running_ = true;
    for (auto& c : clients_) {
        // The lambda refers to the element inside clients_, so that vector must not change while
        // threads run. A second start without a stop would put two threads on one client's
        // unlocked state.
        threads_.emplace_back(
            [this, &c] { runSteps([&](mc_sess_hndl_t s) { return step(s, *c); }); });
    }
    if (settings_) {
        threads_.emplace_back(
            [this] { runSteps([&](mc_sess_hndl_t s) { return settingsStep(s, *settings_); }); });
    }
}

// A request under way is finished first, because the flag is read between steps only. After the
// joins the caller may read and change the tracked state; calling it again finds no threads and
// does nothing.
void NodeLoad::stop() {
    running_ = false;
    for (auto& t : threads_) t.join();
    threads_.clear();
}

// Counts uncertain nodes too, and reads the clients without a lock, so the load must be stopped.
size_t NodeLoad::nodes() {
    size_t n = 0;
    for (auto& c : clients_) n += c->nodes.size();
    return n;
}

void NodeLoad::count(Outcome o) {
    switch (o) {
        case Outcome::Done:
            ++done_;
            break;
        case Outcome::NotDone:
            ++notDone_;
            break;
        // Unexpected errors are counted with the lost answers; their text is kept separately and
        // becomes a fault at the next check.
        default:
            ++unknown_;
            break;
    }
}

void NodeLoad::runSteps(const std::function<Outcome(mc_sess_hndl_t)>& step) {
    mc_sess_hndl_t s = nullptr;
    while (running_.load()) {
        // Null here means that the load was stopped while waiting for a session.
        if (s == nullptr && (s = openSession(running_)) == nullptr) break;
        // A session whose connection went is ended and opened again.
        if (step(s) != Outcome::Done && mc_ping_1(s) != 0) {
            mc_end_session_1(s);
            s = nullptr;
        }
    }
    if (s != nullptr) mc_end_session_1(s);
}

Outcome NodeLoad::step(mc_sess_hndl_t s, Client& c) {
    std::vector<size_t> live;
    // Nodes with a lost answer are left alone until the check settles them: a further change would
    // add possible states beyond the two that are tracked.
    for (size_t i = 0; i < c.nodes.size(); ++i)
        if (!c.nodes[i].uncertain) live.push_back(i);
    auto pick = [&](size_t n) { return static_cast<size_t>(c.rng() % n); };
    // Used up even when the request is refused, so no Hostname, comment or UniversalId is given
    // out a second time.
    const uint64_t seq = ++c.seq;
    const std::string tag = std::to_string(c.id) + "-" + std::to_string(seq);
    // The names must be in the hosts file before the request that uses them. A batch starting at
    // 257 covers 257 to 512, and the next is written at 513.
    if (seq > c.named) {
        std::vector<std::string> names;
        for (uint64_t n = seq; n < seq + kNamesAhead; ++n) names.push_back(hostOf(c.id, n));
        nimba::testing::addHosts(names);
        c.named = seq + kNamesAhead - 1;
    }
    Answer a;
    Tracked t;
    size_t at = 0;
    enum { Define, Comment, Rename, Undefine } op;
    // Below 6 usable nodes the client must define, which also keeps the pick from live from
    // dividing by zero. From 6 to 23 it defines in three of ten cases, and from 24 on not at all.
    // The other requests split into 5 comments, 2 renames and 3 undefines in ten.
    if (live.size() < 6 || (live.size() < 24 && pick(10) < 3)) {
        op = Define;
    } else {
        const size_t r = pick(10);
        op = r < 5 ? Comment : r < 7 ? Rename : Undefine;
        at = live[pick(live.size())];
        // A copy, so that a refused request can return early and leave the tracked node as it was.
        t = c.nodes[at];
    }
    switch (op) {
        case Define:
            t.after = {true, hostOf(c.id, seq), "c" + tag, uidOf(c.id, seq), {}, false};
            {
                std::vector<mc_attribute_t> attrs = {strAttr("Hostname", t.after.host),
                                                     u64Attr("UniversalId", t.after.uid),
                                                     strAttr("UserComment", t.after.comment)};
                // The values outlive the call: the attributes point into them.
                const std::string point = pointOf(c.id, seq), id = std::to_string(seq);
                const std::string method = "testpoll", type = "t";
                if (hardware_) {
                    attrs.push_back(strAttr("HWControlPoint", point));
                    attrs.push_back(strAttr("PowerMethod", method));
                    attrs.push_back(strAttr("HWControlNodeId", id));
                    attrs.push_back(strAttr("HWType", type));
                }
                a = defineResource(s, kNodes, attrs);
            }
            // The handle is known only from the answer. After a lost define the check compares the
            // node without it and then takes the stored one.
            if (a.outcome() == Outcome::Done) {
                t.after.handle = a.handle;
                t.after.handleKnown = true;
            }
            break;
        case Comment:
            t.after.comment = "c" + tag;
            {
                std::vector<mc_attribute_t> attrs = {strAttr("UserComment", t.after.comment)};
                const std::string point = pointOf(c.id, seq);
                // Moves the node to another control point, which the hardware daemon's mirror has
                // to follow. The move is not tracked here, and the check does not compare it.
                if (hardware_) attrs.push_back(strAttr("HWControlPoint", point));
                a = setAttrs(s, t.before.handle, attrs);
            }
            break;
        case Rename:
            t.after.host = hostOf(c.id, seq);
            t.after.comment = "c" + tag;
            // Name and comment go in one request, so a node with the new name and the old comment
            // matches neither state and shows up as a half-stored write.
            a = setAttrs(
                s, t.before.handle,
                {strAttr("Hostname", t.after.host), strAttr("UserComment", t.after.comment)});
            break;
        case Undefine:
            t.after.exists = false;
            a = undefineResource(s, t.before.handle);
            break;
    }
    const Outcome o = a.outcome();
    count(o);
    // Nothing changed, so the copy is dropped and a refused define is not tracked. The sleep keeps
    // clients from spinning while the daemon is away.
    if (o == Outcome::NotDone) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return o;
    }
    if (o == Outcome::Unexpected)
        c.unexpected.push_back("client " + std::to_string(c.id) + " request " + tag + ": " +
                               a.text());
    // Any answer other than done, an unexpected error included, leaves it open whether the change
    // was stored, so both states stay possible.
    if (o == Outcome::Done) {
        t.before = t.after;
        t.uncertain = false;
    } else {
        t.uncertain = true;
    }
    if (op == Define) {
        c.nodes.push_back(t);
    } else if (o == Outcome::Done && op == Undefine) {
        // Hostnames are not reused, so finding this one in any later check means that the undefine
        // was undone.
        c.gone.push_back(c.nodes[at].before.host);
        c.nodes.erase(c.nodes.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        c.nodes[at] = t;
    }
    return o;
}

Outcome NodeLoad::settingsStep(mc_sess_hndl_t s, Settings& st) {
    // Looked up once and kept across restarts, which lets the check notice a resource that came
    // back under another handle. A failed lookup sends no write and is not counted as an answer.
    if (!st.handleKnown) {
        std::vector<qz_resource_handle_t> handles;
        std::string why;
        if (!enumerate(s, kCtrl, handles, why) || handles.size() != 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Outcome::NotDone;
        }
        st.handle = handles[0];
        st.handleKnown = true;
    }
    const uint64_t seq = ++st.seq;
    // The temporary string lives until the end of this statement, so the attribute's pointer into
    // it stays valid during the call.
    Answer a = setAttrs(s, st.handle,
                        {strAttr("ClusterSNum", "sn-" + std::to_string(seq)),
                         u32Attr("RegSyncDelay", delayOf(seq))});
    const Outcome o = a.outcome();
    count(o);
    switch (o) {
        case Outcome::Done:
            st.stored = seq;
            // This write replaces whatever the earlier uncertain ones may have left, so their
            // values are no longer acceptable.
            st.candidates.clear();
            break;
        case Outcome::NotDone:
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        case Outcome::Unexpected:
            st.unexpected.push_back("settings write " + std::to_string(seq) + ": " + a.text());
            st.candidates.push_back(seq);
            break;
        case Outcome::Unknown:
            st.candidates.push_back(seq);
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(st.rng() % 4));
    return o;
}

// Call it with the load stopped. Returns true when this call added no fault, whatever the list
// held before, and it changes the tracked state as it goes.
bool NodeLoad::check(std::vector<std::string>& faults) {
    const size_t before = faults.size();
    checked_ = done() + notDone() + unknown();
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
        faults.push_back("no session to check with");
        return false;
    }
    struct Found {
        qz_resource_handle_t handle;
        std::string host, name, comment;
        uint64_t uid = 0;
        bool claimed = false;
    };
    std::vector<Found> found;
    std::vector<qz_resource_handle_t> handles;
    std::string why;
    if (!enumerate(s, kNodes, handles, why)) faults.push_back(why);
    for (const auto& h : handles) {
        std::vector<std::string> v;
        if (!query(s, h, {"Hostname", "Name", "UserComment", "UniversalId"}, v)) {
            faults.push_back("a listed node does not answer its query");
            continue;
        }
        found.push_back({h, v[0], v[1], v[2], std::strtoull(v[3].c_str(), nullptr, 10), false});
    }
    std::map<std::string, size_t> byHost;
    std::set<uint64_t> uids;
    for (size_t i = 0; i < found.size(); ++i) {
        const Found& f = found[i];
        // The first node of a name stays in the map. A second one remains unclaimed and is
        // reported again at the end.
        if (!byHost.emplace(f.host, i).second) faults.push_back("two nodes named " + f.host);
        // Zero counts as having no UniversalId, so several nodes may hold it.
        if (f.uid != 0 && !uids.insert(f.uid).second)
            faults.push_back("two nodes with UniversalId " + std::to_string(f.uid));
        if (f.name != f.host) faults.push_back("node " + f.host + " has Name " + f.name);
    }
    // All values must come from the same state; a mix of old and new does not match.
    auto matches = [](const NodeState& want, const Found& f) {
        return want.exists && want.host == f.host && want.comment == f.comment &&
               want.uid == f.uid && (!want.handleKnown || sameHandle(want.handle, f.handle));
    };
    auto describe = [](const NodeState& n) {
        return n.exists ? n.host + " (comment " + n.comment + ")" : std::string("no node");
    };
    for (auto& c : clients_) {
        for (const std::string& msg : c->unexpected) faults.push_back(msg);
        c->unexpected.clear();
        for (const std::string& host : c->gone) {
            if (byHost.count(host) != 0)
                faults.push_back("node " + host + " is back after its answered undefine");
        }
        for (auto it = c->nodes.begin(); it != c->nodes.end();) {
            Tracked& t = *it;
            std::vector<const NodeState*> states = {&t.before};
            // After a lost rename from k1-7 to k1-9, either name is accepted, each with its own
            // comment.
            if (t.uncertain) states.push_back(&t.after);
            // The stored node of this tracked one: found under one of its possible names.
            std::vector<size_t> at;
            for (const NodeState* st : states) {
                if (!st->exists) continue;
                auto f = byHost.find(st->host);
                // A comment change has the same Hostname in both states; without this test its one
                // node would count as stored twice.
                if (f != byHost.end() && (at.empty() || at.back() != f->second))
                    at.push_back(f->second);
            }
            if (at.size() > 1) {
                faults.push_back("one node stored twice: " + t.before.host + " and " +
                                 t.after.host);
            }
            bool ok = false;
            if (at.empty()) {
                // Absence is right if one possible state has no node, as when an undefine took
                // effect but its answer was lost.
                for (const NodeState* st : states) ok = ok || !st->exists;
                if (!ok)
                    faults.push_back("lost: " + describe(t.before) +
                                     (t.uncertain ? " or " + describe(t.after) : ""));
                it = c->nodes.erase(it);
                continue;
            }
            // With two stored nodes this is the one under the old name; the other stays unclaimed
            // and is reported below as well.
            Found& f = found[at.front()];
            f.claimed = true;
            for (const NodeState* st : states) ok = ok || matches(*st, f);
            if (!ok) {
                faults.push_back("node " + f.host + " holds comment " + f.comment + ", uid " +
                                 std::to_string(f.uid) + "; expected " + describe(t.before) +
                                 (t.uncertain ? " or " + describe(t.after) : "") +
                                 (t.before.handleKnown && !sameHandle(t.before.handle, f.handle)
                                      ? " (its handle changed)"
                                      : ""));
            }
            // From now on the load goes on from what is stored.
            t.before = {true, f.host, f.comment, f.uid, f.handle, true};
            // Taking over even a wrong node keeps the same fault from being reported in every
            // later round.
            t.after = t.before;
            t.uncertain = false;
            ++it;
        }
    }
    // What no tracked node claimed must be one of the names in others_. Otherwise it is a fault,
    // such as a define answered as not done that was stored all the same.
    for (Found& f : found) {
        for (const std::string& other : others_) f.claimed = f.claimed || f.host == other;
        if (!f.claimed) faults.push_back("node " + f.host + " was never answered as defined");
    }

    if (settings_) {
        Settings& st = *settings_;
        for (const std::string& msg : st.unexpected) faults.push_back(msg);
        st.unexpected.clear();
        std::vector<qz_resource_handle_t> ctrl;
        std::vector<std::string> v;
        if (!enumerate(s, kCtrl, ctrl, why)) {
            faults.push_back(why);
        } else if (ctrl.size() != 1) {
            faults.push_back(std::to_string(ctrl.size()) + " XELO.TolmCtrl resources");
        } else if (st.handleKnown && !sameHandle(ctrl[0], st.handle)) {
            faults.push_back("XELO.TolmCtrl has a new handle");
        } else if (!query(s, ctrl[0], {"ClusterSNum", "RegSyncDelay"}, v)) {
            faults.push_back("XELO.TolmCtrl does not answer its query");
        } else {
            // A value without the prefix counts as write 0, meaning that none was stored yet;
            // RegSyncDelay must then be 1.
            const uint64_t seq =
                v[0].rfind("sn-", 0) == 0 ? std::strtoull(v[0].c_str() + 3, nullptr, 10) : 0;
            bool allowed = seq == st.stored;
            for (uint64_t c : st.candidates) allowed = allowed || seq == c;
            const uint32_t delay = static_cast<uint32_t>(std::strtoul(v[1].c_str(), nullptr, 10));
            if (!allowed) {
                faults.push_back("settings hold ClusterSNum \"" + v[0] + "\"; the last write " +
                                 "answered as done was " + std::to_string(st.stored));
            } else if (delay != (seq == 0 ? 1 : delayOf(seq))) {
                faults.push_back("settings hold ClusterSNum \"" + v[0] + "\" with RegSyncDelay " +
                                 v[1] + ": half of one write");
            }
            // A lost write found stored becomes the baseline, so a later restart must not fall
            // back behind it.
            st.stored = seq;
            st.candidates.clear();
        }
    }
    mc_end_session_1(s);
    return faults.size() == before;
}

// The load must be stopped, since the nodes are counted without a lock. The "lost" figure includes
// unexpected errors.
void printTotals(const char* what, int kills, int restarts, int survived, int rounds,
                 NodeLoad& load) {
    std::printf(
        "[robust] totals of %s: %d kills, %d restarts, %d of %d rounds survived; %llu "
        "answers checked (%llu done, %llu not done, %llu lost); %zu nodes stored\n",
        what, kills, restarts, survived, rounds, static_cast<unsigned long long>(load.checked()),
        static_cast<unsigned long long>(load.done()),
        static_cast<unsigned long long>(load.notDone()),
        static_cast<unsigned long long>(load.unknown()), load.nodes());
    std::fflush(stdout);
}

}  // namespace robust
