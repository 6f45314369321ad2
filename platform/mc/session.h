// One WBX client session: a connection to a wbxd, the reading that sorts what arrives into the
// answers of waiting calls and the queue of events, and the dispatch loop that runs the event
// callbacks on the thread that asks for them.
//
// Who reads: until the session registers for events (or dispatch is called), only answers can
// arrive, so a call reads its own answer on its own thread: one waiting call at a time holds
// the socket (reading_) and sorts every frame that comes, also the answers of the others, which
// wait on the condition variable and take over the reading when it lets go. This spares a
// request the wake-up of a second thread on its way back. From the first registration (or
// dispatch) on, a reader thread takes the socket for good, as events must be taken in whether
// or not a call waits; calls then wait for it to hand them their answers.
//
// Locks: writeMutex_ serialises whole frames onto the socket; mutex_ guards the waiters, the
// event queue, the callbacks and the state flags, and who reads. Neither is held while a
// callback runs, while a thread reads the socket, or while a call waits for its answer (the
// condition variable releases mutex_).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cu/thread_annotations.h"
#include "mc/mc.h"
#include "sec/host_proof.h"
#include "wbx/wire.h"

namespace nimba::mc {

// The answer of one request: its elements in order and the error of its end.
struct Answer {
    std::vector<wbx::Element> elements;
    wbx::ErrorInfo end;
};

// The host a session to a named host proves (mc_host_identity_t), or none.
struct HostIdentity {
    std::string host;
    std::string privateKeyFile;
    std::string publicKeyFile;  // "": not checked
    std::string sourceAddress;  // "": any
};

class Session {
  public:
    // Connects and says hello; a session to a named host then proves *identity when it is given
    // (MC_EINVAL when its key files cannot be used), or this host's identity when this host's
    // private key file can be read. Returns MC_OK or a call result, with a message in *why.
    static int open(const qz_contact_t* contacts, uint32_t count, uint32_t options,
                    const HostIdentity* identity, std::shared_ptr<Session>* out, std::string* why);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // An answer's element as it arrives, read in place (its strings and blob are views of the
    // frame, good during the call only; its data value is made in the call's memory): true
    // when it was taken (it is not kept in the answer). Elements that carry attributes are not
    // offered (they go into the answer). Called by whichever thread reads, with the session's
    // lock held, so it must not call into the session, and must not throw.
    using ElementTake = std::function<bool(const wbx::ElementView& element)>;

    // Sends q and waits for its whole answer. A RegEvent request registers callback for the
    // registration id as soon as it is known, before any of its events can be dispatched.
    // take (optional, with the memory its elements' data values are made in) sees each element
    // of the answer as it arrives, so that a long answer is used while the rest of it comes.
    int call(wbx::Request& q, Answer* answer, std::string* why, mc_event_cb_2_t callback = nullptr,
             void* arg = nullptr, ElementTake take = nullptr, codec::ValueMemory* memory = nullptr);

    // Runs callbacks until the session ends: MC_ESESSENDED after end(), MC_ECONNLOST when the
    // connection was lost. A session to a named host that loses its connection first gives
    // every registration one MC_ENODE_UNREACHABLE event (flag MC_EVENT_UNASSIGN, the host as
    // node name) per resource it has had events of, carrying the attributes of that resource's
    // last event, or one event without resource when it has had none.
    //
    // At most maxQueuedEvents() events wait to be dispatched (and as many for registrations not
    // yet known); beyond that the oldest is dropped, and the registration it belonged to gets,
    // before its next event, one MC_EEVENTS_LOST event carrying how many it lost.
    int dispatch(mc_sess_hndl_t handle);

    // Ends the session (this process's own decision).
    void end();

    void forgetRegistration(uint32_t regId);
    const std::string& hostName() const { return host_; }

  private:
    struct Waiter;
    explicit Session(int fd);
    // The challenge and the proof on a new connection to a named host, before the reader
    // starts. A refused or impossible proof leaves the session unauthenticated (traced).
    void prove(const HostIdentity& identity, const sec::HostKey& key, const std::string& contact);
    // Starts the reader thread once; it takes the socket when the call reading it lets go.
    void startReader() REQUIRES(mutex_);
    void readerLoop();
    // Sorts one frame that arrived into a waiter's answer or the event queue; false when it
    // cannot be read or is of a kind a client never gets (the session cannot go on).
    bool take(std::string_view body);
    // The calling thread, holding reading_, reads until w's answer is complete, the connection
    // is lost (lost() is called) or the deadline passes; false for the deadline.
    bool readFor(const Waiter& w, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
    void lost();

    // Its fields are under mutex_.
    struct Waiter {
        Answer answer;
        bool done = false;
        mc_event_cb_2_t callback = nullptr;
        void* arg = nullptr;
        ElementTake take;
        codec::ValueMemory* memory = nullptr;
    };
    // A Done element of a RegEvent answer names the registration: its callback is known from
    // here on, and its events that came before go back in line.
    void noteRegistration(const Waiter& w, wbx::ElementOp op, int32_t id) REQUIRES(mutex_);
    struct Callback {
        mc_event_cb_2_t fn = nullptr;
        void* arg = nullptr;
    };
    // The last attributes of one resource of a registration (named-host sessions).
    struct LastSeen {
        qz_resource_handle_t handle{};
        std::vector<wbx::Attr> attrs;
    };
    void remember(uint32_t regId, const wbx::EventMsg& ev) REQUIRES(mutex_);
    void queueUnreachable() REQUIRES(mutex_);
    using EventQueue = std::deque<std::pair<uint32_t, wbx::EventMsg>>;
    // Makes room for one more event in q, dropping its oldest and counting it against its
    // registration; true when that registration had lost none since its last notice.
    bool makeRoom(EventQueue& q) REQUIRES(mutex_);
    // A registration with a known callback that is owed a notice of lost events, or 0.
    uint32_t noticeDue() const REQUIRES(mutex_);

    int fd_;
    // Used by open(), then only by the thread that holds reading_ (a call, or the reader).
    wbx::FrameReader in_;
    std::string host_;
    std::thread reader_;      // started under mutex_ (startReader), joined by the destructor
    const size_t maxQueued_;  // WBX_MAX_QUEUED_EVENTS, read when the session opens
    // The contact of a named-host session ("" for a local one): set by open() before the reader
    // starts, then only read.
    std::string namedHost_;

    nimba::Mutex writeMutex_;  // serialises whole frames onto fd_

    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    uint32_t nextId_ GUARDED_BY(mutex_) = 1;
    bool ended_ GUARDED_BY(mutex_) = false;
    bool lost_ GUARDED_BY(mutex_) = false;
    bool reading_ GUARDED_BY(mutex_) = false;        // a thread reads the socket
    bool readerStarted_ GUARDED_BY(mutex_) = false;  // the reader thread runs (or ran)
    std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
    EventQueue events_ GUARDED_BY(mutex_);
    EventQueue parked_ GUARDED_BY(mutex_);  // events of ids not yet known
    // Events dropped per registration since its last MC_EEVENTS_LOST notice.
    std::unordered_map<uint32_t, uint64_t> dropped_ GUARDED_BY(mutex_);
    // Registrations this process ended: their late events are dropped, not parked.
    std::unordered_set<uint32_t> forgotten_ GUARDED_BY(mutex_);
    std::unordered_map<uint32_t, Callback> callbacks_ GUARDED_BY(mutex_);
    std::unordered_map<uint32_t, std::unordered_map<std::string, LastSeen>> lastSeen_
        GUARDED_BY(mutex_);
};

// The most events a session keeps waiting for dispatch: WBX_MAX_QUEUED_EVENTS (1 to 10,000,000;
// default 100,000).
size_t maxQueuedEvents();

// The registry of open sessions: handles are small numbers, so a handle used after
// mc_end_session_1 is recognised instead of followed.
mc_sess_hndl_t addSession(std::shared_ptr<Session> s);
std::shared_ptr<Session> findSession(mc_sess_hndl_t handle);
std::shared_ptr<Session> removeSession(mc_sess_hndl_t handle);
// True for a handle that was open and has been ended.
bool sessionEnded(mc_sess_hndl_t handle);

}  // namespace nimba::mc
