// The in-memory NodeWBXClient of the node table's tests.
#include "domain/node_wbx/testing/fake_wbx_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "cu/cu.h"
#include "domain/node_wbx/node_wbx_iface.h"
#include "host_names.h"
#include "qz/values.h"

namespace fake_wbx {

namespace {

// The longest that waitDispatching and fire block before they return false, so a stuck dispatch
// thread fails a test instead of hanging it.
const auto kWait = std::chrono::seconds(30);

// A malloc'ed copy, because the release functions below give these strings back with std::free.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// A handle that can be computed again from host and entry index, so the undefine call finds its
// entry by comparing bytes instead of keeping a table of handles. The id's first byte is index +
// 1, so entry 0 gives 1; it is one byte wide, so indexes 256 apart would collide. The host's hash,
// from byte 8 on, keeps equal indexes of two nodes apart.
qz_resource_handle_t handleOf(const std::string& host, size_t index) {
    qz_resource_handle_t h{};
    h.header = 1;
    h.id[0] = static_cast<unsigned char>(index + 1);
    const size_t hash = std::hash<std::string>{}(host);
    std::memcpy(h.id + 8, &hash, sizeof hash);
    return h;
}

// The strings of an array joined by commas, a NULL element counting as empty: "a", NULL, "b" gives
// "a,,b". A NULL array gives "".
std::string joined(const qz_array_t* a) {
    std::string out;
    if (a == nullptr) return out;
    for (uint32_t i = 0; i < a->element_count; ++i) {
        if (i) out += ",";
        out += a->elements[i].ptr_char ? a->elements[i].ptr_char : "";
    }
    return out;
}

// One block like the host-name helpers': a string array of one element inside the block.
qz_array_t* nameBlock(const std::string& text) {
    // One calloc holds both the array and its text, so a single free releases them. The zero fill
    // also ends the string, since the copy below stops one byte before the end of the block and
    // strncpy adds no terminator to a text it has to cut.
    auto* block = static_cast<char*>(std::calloc(1, NIMBA_COMMON::HOSTNAME_RESULT_SIZE));
    if (block == nullptr) return nullptr;
    auto* a = reinterpret_cast<qz_array_t*>(block);
    a->element_count = 1;
    char* s = block + NIMBA_COMMON::HOSTNAME_TEXT_OFFSET;
    std::strncpy(s, text.c_str(),
                 NIMBA_COMMON::HOSTNAME_RESULT_SIZE - NIMBA_COMMON::HOSTNAME_TEXT_OFFSET - 1);
    a->elements[0].ptr_char = s;
    return a;
}

}  // namespace

// The publication being built: entries collect here in the order they were added, and the shared
// table_ changes only when di_refresh_table_1 applies them.
struct FakeWBXClient::Table {
    uint32_t op;
    bool named = false;
    std::vector<std::pair<uint64_t, Row>> rows;
};

// One session of the fake. Its address is the handle given to the caller. An ended session stays
// in sessions_, so a dispatch thread or a waiting fire that still holds the pointer can read its
// flags. The client's mutex guards every field.
struct FakeWBXClient::Session {
    // What a registration needs for delivery. The queue holds copies, so an event can be delivered
    // without looking its registration up again.
    struct Reg {
        mc_reg_id_t id;
        std::string className;
        mc_event_cb_2_t callback;
        void* arg;
    };
    mc_session_opts_t scope;
    std::string host;  // "" for this host
    // Ended is the caller's doing, through mc_end_session_1; dropped is a lost connection staged
    // by dropSessions. Dispatch returns a different code for each.
    bool ended = false;
    bool dropped = false;
    bool dispatching = false;
    // Above zero while a callback runs with the mutex released. An empty queue alone does not mean
    // that the last event has been handled, so fire checks both.
    int inCallback = 0;
    std::vector<Reg> regs;
    std::deque<std::pair<Reg, mc_event_2_t*>> queue;
};

FakeWBXClient::FakeWBXClient() {
    // The entry is keyed by the local host name as it is at construction; changing that name later
    // does not move the entry.
    hosts_[localHostName] = HostEntry{localPrimary, {}, {"10.9.9.9"}};
}

FakeWBXClient::~FakeWBXClient() {
    // Frees the responses and events that were never passed to mc_free_response_1. The release
    // functions do not touch blocks_, so the loop's iterator stays valid.
    for (auto& [p, release] : blocks_) release();
}

// Records how a block is to be freed and returns the same pointer, so callers can register and
// assign in one step. The caller must hold the mutex.
void* FakeWBXClient::keep(void* block, std::function<void()> release) {
    blocks_[block] = std::move(release);
    return block;
}

// The number of blocks not yet given back through mc_free_response_1. Events still waiting in a
// session's queue count too, so a leak check belongs after the sessions have ended.
size_t FakeWBXClient::outstanding() {
    std::lock_guard lock(mutex);
    return blocks_.size();
}

// The live session behind a handle, or NULL when it is unknown or ended. The handle is only a
// lookup key until it is found, so a stale one is not dereferenced. A dropped session is still
// found, because it has yet to be ended. The caller must hold the mutex.
FakeWBXClient::Session* FakeWBXClient::session(mc_sess_hndl_t handle) {
    auto it = sessions_.find(static_cast<Session*>(handle));
    return it == sessions_.end() || it->second->ended ? nullptr : it->second.get();
}

// ---- the distributed node table --------------------------------------------------------------

std::map<uint64_t, Row> FakeWBXClient::table() {
    std::lock_guard lock(mutex);
    return table_;
}

std::vector<std::string> FakeWBXClient::publications() {
    std::lock_guard lock(mutex);
    return publications_;
}

void FakeWBXClient::clearPublications() {
    std::lock_guard lock(mutex);
    publications_.clear();
}

int FakeWBXClient::di_set_dd_1() { return setDdResult; }

// Creates an empty publication, which the caller releases with di_free_table_1. An unknown
// operation returns 1 and leaves *table unset.
int FakeWBXClient::di_init_table_1(uint32_t op, DiTable* table) {
    if (op != kDiWhole && op != kDiAdd && op != kDiRemove && op != kDiUpdate) return 1;
    auto* t = new Table();
    t->op = op;
    *table = t;
    return 0;
}

int FakeWBXClient::di_mn_null_table_1(DiTable table) {
    static_cast<Table*>(table)->named = true;
    return 0;
}

int FakeWBXClient::di_mn_table_entry_1(DiTable table, uint64_t uid, const char* host,
                                       const char* const* names, unsigned nameCount,
                                       const char* const* addresses, unsigned addressCount) {
    // Uid 0 is refused, as are lists longer than 32, the limit that HostIdList::kMax sets for
    // names and for addresses.
    if (uid == 0 || nameCount > 32 || addressCount > 32) return 1;
    Row r;
    r.host = host ? host : "";
    // The strings are copied, so the caller may free its lists as soon as this call returns.
    for (unsigned i = 0; i < nameCount; ++i) r.names.push_back(names[i]);
    for (unsigned i = 0; i < addressCount; ++i) r.addresses.push_back(addresses[i]);
    static_cast<Table*>(table)->rows.emplace_back(uid, std::move(r));
    return 0;
}

// Applies the publication to table_ as a whole or not at all, and logs it either way. For example,
// adding uid 7 with host "n1" logs "add 7 n1", or "add 7 n1 refused" with table_ unchanged. The
// handle keeps its rows and still has to be freed.
int FakeWBXClient::di_refresh_table_1(DiTable handle) {
    auto* t = static_cast<Table*>(handle);
    std::lock_guard lock(mutex);
    std::string what;
    bool refused = false;
    if (t->op == kDiWhole) {
        what = "whole";
        for (auto& [uid, row] : t->rows) what += " " + std::to_string(uid);
        refused = refuseWhole;
        if (!refused) {
            // A whole publication replaces the table: a uid that is not among its rows disappears.
            table_.clear();
            for (auto& [uid, row] : t->rows) table_[uid] = row;
        }
    } else if (t->op == kDiRemove) {
        for (auto& [uid, row] : t->rows) what += "remove " + std::to_string(uid);
        refused = refuseRemove;
        if (!refused)
            for (auto& [uid, row] : t->rows) table_.erase(uid);
    } else {
        // Add and update share this branch, and both are logged as "add". One refused host refuses
        // all the rows of the publication.
        for (auto& [uid, row] : t->rows) {
            what += "add " + std::to_string(uid) + " " + row.host;
            if (refuseAddOf.count(row.host)) refused = true;
        }
        // Counted before the outcome is known, so refused attempts are included.
        ++adds;
        if (refuseAdd) refused = true;
        if (!refused)
            for (auto& [uid, row] : t->rows) table_[uid] = row;
    }
    publications_.push_back(refused ? what + " refused" : what);
    return refused ? kRefused : refreshSuccess.load();
}

void FakeWBXClient::di_free_table_1(DiTable table) { delete static_cast<Table*>(table); }

// ---- names -----------------------------------------------------------------------------------

void FakeWBXClient::setHost(const std::string& name, HostEntry entry) {
    std::lock_guard lock(mutex);
    hosts_[name] = std::move(entry);
}

// Resolves from hosts_, or makes up a stable answer for a name that was never set. An unresolvable
// name returns 0 with *entry NULL, so a caller has to check the entry as well as the result.
int FakeWBXClient::cu_gethostbyname_1(const char* name, struct hostent** entry) {
    struct Storage {
        hostent h{};
        std::string canonical;
        std::vector<std::string> aliases;
        std::vector<char*> aliasPtrs;
        std::vector<std::array<char, 4>> addrs;
        std::vector<char*> addrPtrs;
    };
    // The result lives in this thread's storage and is overwritten by the thread's next lookup, so
    // callers must copy what they want to keep.
    thread_local Storage st;
    *entry = nullptr;
    if (name == nullptr) return CU_EINVAL;
    std::lock_guard lock(mutex);
    if (unresolvable.count(name)) return 0;
    HostEntry e;
    if (auto it = hosts_.find(name); it != hosts_.end()) {
        e = it->second;
    } else {
        // An unset name gets an address derived from its hash, the same one on each lookup in a
        // run. A hash of 62751 gives the octets 10, 1, 1 and 2; the + 1 keeps the last octet
        // between 1 and 250. Two names can still share an address.
        const size_t hash = std::hash<std::string>{}(name);
        e.canonical = name;
        e.addresses = {"10." + std::to_string(hash % 250) + "." + std::to_string(hash / 250 % 250) +
                       "." + std::to_string(hash / 62500 % 250 + 1)};
    }
    // Clears the previous lookup first, since the pointer vectors would otherwise keep its entries
    // ahead of the new ones.
    st = Storage{};
    st.canonical = e.canonical;
    st.aliases = e.aliases;
    for (auto& a : st.aliases) st.aliasPtrs.push_back(a.data());
    st.aliasPtrs.push_back(nullptr);
    for (auto& text : e.addresses) {
        std::array<char, 4> bytes{};
        inet_pton(AF_INET, text.c_str(), bytes.data());
        st.addrs.push_back(bytes);
    }
    // The pointers are taken only once addrs is complete: a push_back can move the elements and
    // leave earlier pointers dangling.
    for (auto& a : st.addrs) st.addrPtrs.push_back(a.data());
    st.addrPtrs.push_back(nullptr);
    st.h.h_name = st.canonical.data();
    st.h.h_aliases = st.aliasPtrs.data();
    st.h.h_addrtype = AF_INET;
    st.h.h_length = 4;
    st.h.h_addr_list = st.addrPtrs.data();
    *entry = &st.h;
    return 0;
}

int FakeWBXClient::gethostname(char* name, size_t length) {
    std::lock_guard lock(mutex);
    // A buffer too small for the name and its terminator is an error; the name is never cut.
    if (localHostName.size() + 1 > length) return -1;
    std::memcpy(name, localHostName.c_str(), localHostName.size() + 1);
    return 0;
}

// The block comes from nameBlock and is not registered with keep, so outstanding does not count
// it.
int FakeWBXClient::fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t /*flags*/) {
    std::lock_guard lock(mutex);
    *out = nameBlock(localPrimary);
    return *out != nullptr ? 0 : 3;
}

// Builds a name that shows both ends, such as "a-to-b" for local host "a" and target "b", so a
// test can tell which target was asked for.
int FakeWBXClient::fetchConnectivityNames(const char* target, qz_array_t** out,
                                          uint64_t /*flags*/) {
    std::lock_guard lock(mutex);
    *out = nameBlock(localHostName + "-to-" + (target ? target : ""));
    return *out != nullptr ? 0 : 7;
}

// ---- sessions --------------------------------------------------------------------------------

void FakeWBXClient::setRegErrnum(const std::string& className, int32_t errnum) {
    std::lock_guard lock(mutex);
    regErrnum_[className] = errnum;
}

int32_t FakeWBXClient::regErrnumOf(const std::string& className) {
    std::lock_guard lock(mutex);
    auto it = regErrnum_.find(className);
    return it == regErrnum_.end() ? 0 : it->second;
}

int FakeWBXClient::mc_start_session_2(const qz_contact_t* contacts, uint32_t count,
                                      mc_session_opts_t options, mc_sess_hndl_t* handle) {
    std::lock_guard lock(mutex);
    *handle = nullptr;
    // Only the first contact is read. No contact, or one without a host, means this host's daemon.
    const std::string host = count > 0 && contacts && contacts[0].host ? contacts[0].host : "";
    bool refused = false;
    if (host.empty()) {
        // Domain-scope sessions have a refusal switch of their own, so a test can fail them while
        // other local sessions still start.
        refused = options == MC_SESSION_OPTS_DM_SCOPE ? refuseDomainSession.load()
                                                      : refuseLocalSession.load();
    } else {
        // A node the test never put in nodes counts as unreachable, so the calls on a remote
        // session can rely on its entry being there.
        auto it = nodes.find(host);
        refused = it == nodes.end() || it->second.refuseSession;
    }
    if (refused) {
        cu_set_error_1(MC_ECONNECT, nullptr, nullptr, 0, -1, "wbxd cannot be reached");
        return MC_ECONNECT;
    }
    auto s = std::make_unique<Session>();
    s->scope = options;
    s->host = host;
    Session* p = s.get();
    sessions_[p] = std::move(s);
    // Counts successful starts only, by scope; ending a session does not lower it.
    ++started_[options];
    *handle = p;
    return 0;
}

// Ends the session and discards its undelivered events. Its handle then no longer works for other
// calls, and a second end returns MC_EINVAL.
int FakeWBXClient::mc_end_session_1(mc_sess_hndl_t handle) {
    std::vector<mc_event_2_t*> dropped;
    {
        std::lock_guard lock(mutex);
        Session* s = session(handle);
        if (s == nullptr) return MC_EINVAL;
        s->ended = true;
        // The events are only collected here and freed after the lock is released, because
        // mc_free_response_1 takes the mutex itself.
        for (auto& [reg, ev] : s->queue) dropped.push_back(ev);
        s->queue.clear();
    }
    // Wakes a dispatch thread, which then returns MC_ESESSENDED, and a fire that was waiting for
    // this session.
    changed_.notify_all();
    for (auto* ev : dropped) mc_free_response_1(ev);
    return 0;
}

// Only the class name decides which events a registration gets; the selection and the expressions
// are ignored. A refusal set by setRegErrnum is not the return value: the call returns 0 with the
// error in the response, so callers must check both.
int FakeWBXClient::mc_reg_event_select_bp_2(mc_sess_hndl_t handle, mc_reg_rsp_t** response,
                                            mc_reg_opts_t /*options*/, const char* className,
                                            const char* /*select*/, const char** /*names*/,
                                            uint32_t /*count*/, const char* /*expression*/,
                                            const char* /*rearm*/, mc_event_cb_2_t callback,
                                            void* arg) {
    std::lock_guard lock(mutex);
    *response = nullptr;
    Session* s = session(handle);
    if (s == nullptr) {
        cu_set_error_1(MC_EINVAL, nullptr, nullptr, 0, -1, "no such session");
        return MC_EINVAL;
    }
    auto* r = static_cast<mc_reg_rsp_t*>(std::calloc(1, sizeof(mc_reg_rsp_t)));
    const int32_t errnum = regErrnumOf(className);
    r->mc_error.mc_errnum = errnum;
    r->mc_error.mc_error_msg = dup(errnum ? "refused" : "");
    // A refused registration keeps id 0 from the calloc and is not stored, so no event reaches it.
    if (errnum == 0) {
        r->mc_registration_id = nextReg_++;
        s->regs.push_back({r->mc_registration_id, className, callback, arg});
    }
    *response = static_cast<mc_reg_rsp_t*>(keep(r, [r] {
        std::free(r->mc_error.mc_error_msg);
        std::free(r);
    }));
    changed_.notify_all();
    return 0;
}

int FakeWBXClient::mc_unreg_event_bp_1(mc_sess_hndl_t handle, mc_unreg_rsp_t** response,
                                       mc_reg_id_t id) {
    std::lock_guard lock(mutex);
    *response = nullptr;
    Session* s = session(handle);
    if (s == nullptr) return MC_EINVAL;
    // An unknown id is not an error. Events already queued carry their own copy of the
    // registration and are still delivered.
    std::erase_if(s->regs, [id](const Session::Reg& r) { return r.id == id; });
    auto* r = static_cast<mc_unreg_rsp_t*>(std::calloc(1, sizeof(mc_unreg_rsp_t)));
    r->mc_registration_id = id;
    *response = static_cast<mc_unreg_rsp_t*>(keep(r, [r] { std::free(r); }));
    return 0;
}

// Runs until the session is ended or dropped, delivering queued events one at a time on the
// calling thread. The session is looked up directly in sessions_, so one that has already ended
// gives MC_ESESSENDED instead of MC_EINVAL.
int FakeWBXClient::mc_dispatch_1(mc_sess_hndl_t handle, mc_dispatch_opts_t /*options*/) {
    std::unique_lock lock(mutex);
    auto it = sessions_.find(static_cast<Session*>(handle));
    if (it == sessions_.end()) return MC_EINVAL;
    Session* s = it->second.get();
    s->dispatching = true;
    changed_.notify_all();
    for (;;) {
        changed_.wait(lock, [s] { return s->ended || s->dropped || !s->queue.empty(); });
        // Checked before the queue, so events still queued at a drop are not delivered. They stay
        // there until the session is ended. When a session is both dropped and ended, the end
        // decides the result.
        if (s->ended || s->dropped) {
            s->dispatching = false;
            changed_.notify_all();
            return s->ended ? MC_ESESSENDED : MC_ECONNLOST;
        }
        auto [reg, ev] = s->queue.front();
        s->queue.pop_front();
        // Raised in the same locked step as the pop, so fire never sees an empty queue while this
        // event is still unhandled.
        ++s->inCallback;
        // The callback runs without the mutex, so it can call back into this client, for instance
        // to free the event it was given.
        lock.unlock();
        reg.callback(s, ev, reg.arg);
        lock.lock();
        --s->inCallback;
        changed_.notify_all();
    }
}

// Waits until a live session with a registration on className is inside mc_dispatch_1. Call it
// before fire when the code under test starts its dispatch thread by itself; otherwise the event
// may find no registration yet.
bool FakeWBXClient::waitDispatching(const std::string& className) {
    std::unique_lock lock(mutex);
    return changed_.wait_for(lock, kWait, [&] {
        for (auto& [p, s] : sessions_)
            if (!s->ended && !s->dropped && s->dispatching)
                for (auto& r : s->regs)
                    if (r.className == className) return true;
        return false;
    });
}

// Queues one event for each live registration on className and waits until the sessions concerned
// have handled everything. False when there is no registration or the wait times out. It must not
// be called from a callback of such a session: it would wait for that very callback to return.
bool FakeWBXClient::fire(const std::string& className, const Event& event) {
    std::unique_lock lock(mutex);
    std::vector<Session*> targets;
    for (auto& [p, s] : sessions_) {
        if (s->ended || s->dropped) continue;
        for (auto& r : s->regs) {
            if (r.className != className) continue;
            const size_t n = event.strings.size() + event.numbers.size();
            auto* ev = static_cast<mc_event_2_t*>(std::calloc(1, sizeof(mc_event_2_t)));
            ev->mc_error.mc_errnum = event.errnum;
            ev->mc_error.mc_error_msg = dup("");
            ev->mc_event_flags = event.flags;
            ev->mc_registration_id = r.id;
            ev->mc_node_name = event.node.empty() ? nullptr : dup(event.node);
            ev->mc_attr_count = static_cast<uint32_t>(n);
            // One attribute more than needed, so that an event without attributes does not ask
            // calloc for zero elements.
            ev->mc_attrs = static_cast<mc_attribute_t*>(std::calloc(n + 1, sizeof(mc_attribute_t)));
            size_t k = 0;
            // Numbers come first, then strings: one number and two strings take the indexes 0, 1
            // and 2.
            for (auto& [name, value] : event.numbers) {
                ev->mc_attrs[k].mc_at_name = dup(name);
                ev->mc_attrs[k].mc_at_dtype = QZ_UINT32;
                ev->mc_attrs[k++].mc_at_value.val_uint32 = value;
            }
            for (auto& [name, value] : event.strings) {
                ev->mc_attrs[k].mc_at_name = dup(name);
                ev->mc_attrs[k].mc_at_dtype = QZ_CHAR_PTR;
                ev->mc_attrs[k++].mc_at_value.ptr_char = dup(value);
            }
            // Only string values are freed; a number lies in the same union and is no pointer.
            keep(ev, [ev] {
                for (uint32_t i = 0; i < ev->mc_attr_count; ++i) {
                    std::free(ev->mc_attrs[i].mc_at_name);
                    if (ev->mc_attrs[i].mc_at_dtype == QZ_CHAR_PTR)
                        std::free(ev->mc_attrs[i].mc_at_value.ptr_char);
                }
                std::free(ev->mc_attrs);
                std::free(ev->mc_node_name);
                std::free(ev->mc_error.mc_error_msg);
                std::free(ev);
            });
            s->queue.emplace_back(r, ev);
            // A session with two matching registrations gets two events and is listed twice here,
            // which only repeats its check below.
            targets.push_back(s.get());
        }
    }
    if (targets.empty()) return false;
    changed_.notify_all();
    // Ended and dropped sessions count as finished, since they deliver nothing more.
    return changed_.wait_for(lock, kWait, [&] {
        for (Session* s : targets)
            if (!s->ended && !s->dropped && (!s->queue.empty() || s->inCallback > 0)) return false;
        return true;
    });
}

// Simulates losing the daemon for this host's sessions of one scope; sessions to nodes are left
// alone. A dispatch in progress returns MC_ECONNLOST, and the caller must still end the session.
void FakeWBXClient::dropSessions(mc_session_opts_t scope) {
    {
        std::lock_guard lock(mutex);
        for (auto& [p, s] : sessions_)
            if (s->scope == scope && s->host.empty()) s->dropped = true;
    }
    changed_.notify_all();
}

int FakeWBXClient::openSessions() {
    std::lock_guard lock(mutex);
    int n = 0;
    // A dropped session counts as open until it is ended.
    for (auto& [p, s] : sessions_) n += s->ended ? 0 : 1;
    return n;
}

int FakeWBXClient::registrations(const std::string& className) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& [p, s] : sessions_)
        if (!s->ended && !s->dropped)
            for (auto& r : s->regs) n += r.className == className ? 1 : 0;
    return n;
}

int FakeWBXClient::sessionsStarted(mc_session_opts_t scope) {
    std::lock_guard lock(mutex);
    return started_[scope];
}

// ---- the nodes' entries ----------------------------------------------------------------------

int FakeWBXClient::mc_enumerate_resources_bp_1(mc_sess_hndl_t handle, mc_enumerate_rsp_t** response,
                                               uint32_t* count, const char* className,
                                               const char* select) {
    std::lock_guard lock(mutex);
    *response = nullptr;
    *count = 0;
    Session* s = session(handle);
    if (s == nullptr || s->host.empty()) return MC_EINVAL;
    // Recorded before matching, so a test also sees selections that found nothing.
    selections.push_back(select ? select : "");
    Node& node = nodes[s->host];
    std::vector<qz_resource_handle_t> found;
    for (size_t i = 0; i < node.entries.size(); ++i) {
        const Entry& e = node.entries[i];
        // An empty hostname marks an entry already undefined. It keeps its place, because handles
        // are built from the index.
        if (e.hostname.empty() || std::strcmp(className, "XELO.ManagementServer") != 0) continue;
        char a[NodeWBXIface::kMaxSelection], b[NodeWBXIface::kMaxSelection];
        const bool sync = NodeWBXIface::syncSelection(e.hostname.c_str(), a, sizeof a) &&
                          select != nullptr && std::strcmp(select, a) == 0 &&
                          e.managerType == "NIMBA";
        // Removal matches an entry whatever its manager type, while the sync selection above also
        // requires "NIMBA".
        const bool removal = NodeWBXIface::removalSelection(e.hostname.c_str(), b, sizeof b) &&
                             select != nullptr && std::strcmp(select, b) == 0;
        if (sync || removal) found.push_back(handleOf(s->host, i));
    }
    auto* r = static_cast<mc_enumerate_rsp_t*>(std::calloc(1, sizeof(mc_enumerate_rsp_t)));
    r->mc_error.mc_error_msg = dup("");
    r->mc_count = static_cast<uint32_t>(found.size());
    r->mc_rsrc_hndls = static_cast<qz_resource_handle_t*>(
        std::calloc(found.size() + 1, sizeof(qz_resource_handle_t)));
    for (size_t i = 0; i < found.size(); ++i) r->mc_rsrc_hndls[i] = found[i];
    *response = static_cast<mc_enumerate_rsp_t*>(keep(r, [r] {
        std::free(r->mc_rsrc_hndls);
        std::free(r->mc_error.mc_error_msg);
        std::free(r);
    }));
    *count = 1;
    return 0;
}

// Plays the node's side of "SyncData": it records the input for the test to inspect, then builds
// the answer the test configured. Other actions and local sessions give MC_EINVAL.
int FakeWBXClient::mc_invoke_action_bp_1(mc_sess_hndl_t handle, mc_action_rsp_t** response,
                                         uint32_t* count, const qz_resource_handle_t* /*h*/,
                                         const char* action, const qz_structured_data_t* input) {
    std::lock_guard lock(mutex);
    *response = nullptr;
    *count = 0;
    Session* s = session(handle);
    if (s == nullptr || s->host.empty() || std::strcmp(action, "SyncData") != 0) return MC_EINVAL;
    Node& node = nodes[s->host];
    node.lastInputCount = input ? input->element_count : 0;
    node.lastInputTypes.clear();
    node.lastInputTexts.clear();
    // The console form keeps its lists beyond the count: only the counted elements are read.
    for (uint32_t i = 0; input && i < input->element_count; ++i) {
        // Each counted element leaves one type and one text, so the two lists match by index.
        // Numbers are cut to their low 32 bits: an int32 of -1 is recorded as "4294967295".
        const qz_structured_data_element_t& e = input->elements[i];
        node.lastInputTypes.push_back(e.data_type);
        if (e.data_type == QZ_CHAR_PTR)
            node.lastInputTexts.push_back(e.value.ptr_char ? e.value.ptr_char : "(null)");
        else if (e.data_type == QZ_CHAR_PTR_ARRAY)
            node.lastInputTexts.push_back(joined(e.value.ptr_array));
        else
            node.lastInputTexts.push_back(std::to_string(e.value.val_int64 & 0xffffffff));
    }
    // Success without any response: *response stays NULL and *count 0, a case the caller has to
    // handle apart from an error.
    if (node.replyElements == 0) return 0;
    auto* r =
        static_cast<mc_action_rsp_t*>(std::calloc(node.replyElements, sizeof(mc_action_rsp_t)));
    // Each response element carries the same error, but only the first one gets data.
    for (uint32_t k = 0; k < node.replyElements; ++k) {
        r[k].mc_error.mc_errnum = node.replyErrnum;
        r[k].mc_error.mc_error_msg = dup(node.replyErrnum ? "the node refused" : "");
    }
    const size_t sds = node.answer.size();
    r[0].mc_count = static_cast<uint32_t>(sds);
    r[0].mc_data =
        static_cast<qz_structured_data_t**>(std::calloc(sds + 1, sizeof(qz_structured_data_t*)));
    for (size_t d = 0; d < sds; ++d) {
        const auto& pairs = node.answer[d];
        // Element 0 comes before the pairs; pair p then has its key at 1 + 2p and its value at 2 +
        // 2p. Three pairs make 7 elements, the last pair at 5 and 6.
        qz_structured_data_t* sd = qz_sd_new(static_cast<uint32_t>(1 + 2 * pairs.size()));
        sd->elements[0].data_type = QZ_UINT32;
        for (size_t p = 0; p < pairs.size(); ++p) {
            auto& key = sd->elements[1 + 2 * p];
            auto& val = sd->elements[2 + 2 * p];
            key.data_type = QZ_INT32;
            key.value.val_int32 = pairs[p].key;
            val.data_type = pairs[p].type;
            // A null value keeps its declared type, so the reader meets, for example, a string
            // element whose pointer is NULL.
            if (pairs[p].null) {
                val.value.ptr = nullptr;
            } else if (pairs[p].type == QZ_CHAR_PTR) {
                val.value.ptr_char = dup(pairs[p].text);
            } else if (qz_type_is_pointer(pairs[p].type)) {
                // Any pointer type other than a plain string is sent as a two-byte binary value,
                // whatever type the test named.
                val.data_type = QZ_BINARY_PTR;
                val.value.ptr_binary = qz_binary_new("xy", 2);
            } else {
                val.value.val_uint64 = pairs[p].number;
            }
        }
        r[0].mc_data[d] = sd;
    }
    // The release function captures the counts by value, since the test may change the node's
    // settings before the response is freed.
    const uint32_t n = node.replyElements;
    *response = static_cast<mc_action_rsp_t*>(keep(r, [r, n, sds] {
        for (size_t d = 0; d < sds; ++d) qz_sd_free(r[0].mc_data[d]);
        std::free(r[0].mc_data);
        for (uint32_t k = 0; k < n; ++k) std::free(r[k].mc_error.mc_error_msg);
        std::free(r);
    }));
    *count = n;
    return 0;
}

// Undefines the entry behind the handle, unless the node is set to refuse. As with registration, a
// refusal is in the response while the call returns 0. A handle that matches no entry also gives
// success.
int FakeWBXClient::mc_undefine_resource_bp_1(mc_sess_hndl_t handle, mc_undefine_rsp_t** response,
                                             const qz_resource_handle_t* h,
                                             const qz_structured_data_t* options) {
    std::lock_guard lock(mutex);
    *response = nullptr;
    Session* s = session(handle);
    if (s == nullptr || s->host.empty() || h == nullptr) return MC_EINVAL;
    Node& node = nodes[s->host];
    auto* r = static_cast<mc_undefine_rsp_t*>(std::calloc(1, sizeof(mc_undefine_rsp_t)));
    r->mc_rsrc_hndl = *h;
    r->mc_error.mc_errnum = node.undefineErrnum;
    r->mc_error.mc_error_msg = dup(node.undefineErrnum ? "refused" : "");
    // The options must be exactly one uint32 of value 1. Anything else does not fail the call but
    // marks the recorded name with " (wrong options)", which a test comparing names will notice.
    const bool optionsRight = options != nullptr && options->element_count == 1 &&
                              options->elements[0].data_type == QZ_UINT32 &&
                              options->elements[0].value.val_uint32 == 1;
    if (node.undefineErrnum == 0) {
        for (size_t i = 0; i < node.entries.size(); ++i) {
            qz_resource_handle_t mine = handleOf(s->host, i);
            if (std::memcmp(&mine, h, sizeof mine) == 0) {
                node.undefined.push_back(node.entries[i].hostname +
                                         (optionsRight ? "" : " (wrong options)"));
                node.entries[i].hostname.clear();  // handles of the others stay
            }
        }
    }
    *response = static_cast<mc_undefine_rsp_t*>(keep(r, [r] {
        std::free(r->mc_error.mc_error_msg);
        std::free(r);
    }));
    return 0;
}

// Frees a response or an event by the function that keep stored for it. NULL, unknown and already
// freed pointers are ignored.
void FakeWBXClient::mc_free_response_1(void* response) {
    if (response == nullptr) return;
    std::function<void()> release;
    {
        std::lock_guard lock(mutex);
        auto it = blocks_.find(response);
        if (it == blocks_.end()) return;
        // The function is moved out and its record erased under the lock, so two threads passing
        // the same pointer cannot both run it; the freeing itself happens after the lock is
        // released.
        release = std::move(it->second);
        blocks_.erase(it);
    }
    release();
}

}  // namespace fake_wbx
