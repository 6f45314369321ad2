// A WBX client session (see session.h): connection and hello, calls that wait for their
// answers, the reader thread, and dispatch of events (with the unreachable-host events of a
// named-host session that lost its connection, and the notices of events dropped from a full
// queue).
#include "session.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "cu/root.h"
#include "sec/host_proof.h"
#include "tr/tr.h"

namespace nimba::mc {

namespace {

// Sessions live in a process-wide table and are handed out as numbers. Opening one connects,
// exchanges the hello and, where a key is at hand, a proof, all on the caller's thread before any
// other thread can read. After that each request gets an id and a waiter, and whichever thread
// holds the socket sorts incoming frames by that id into answers or the event queue. Dispatch
// drains that queue and runs callbacks with the lock released. Nearly all shared state is under
// one mutex with one condition variable, so waits recheck their own condition after each wake-up.
constexpr size_t kDefaultMaxQueuedEvents = 100000;
constexpr long kMostQueuedEvents = 10000000;

// The library's trace lines (component "_MC", category "Errors", on by default). The component
// is registered at the first line, so a process that never needs one gets no trace file.
void mcTrace(const char* format, ...) {
    // The static is set once, even when several threads trace at the same moment. Its result is
    // kept, so a registration that failed silences the later lines too. TR_EEXIST counts as
    // success because the component is then already there.
    static const bool registered = [] {
        static const tr_category_description_t categories[] = {{0, "Errors", 1, 0}};
        int rc = tr_register_component_1("_MC", categories, 1, nullptr);
        return rc == TR_OK || rc == TR_EEXIST;
    }();
    if (!registered) return;
    va_list args;
    va_start(args, format);
    tr_record_data_v_1("_MC", 0, format, args);
    va_end(args);
}

// The extra five seconds put the deadline here later than the wire's own request timeout, by the
// same margin whatever that timeout is.
std::chrono::milliseconds callTimeout() { return wbx::requestTimeout() + std::chrono::seconds(5); }

int connectResult(int err) {
    // These errors mean that descriptors, buffers or the like have run out for the moment, so the
    // caller is told to try again. Others, such as ECONNREFUSED, become MC_ECONNECT.
    if (err == EAGAIN || err == EMFILE || err == ENFILE || err == ENOBUFS) return MC_EAGAIN;
    return MC_ECONNECT;
}

nimba::Mutex registryMutex;
std::unordered_map<uintptr_t, std::shared_ptr<Session>> registry GUARDED_BY(registryMutex);
// Counting starts at 1, so that a null handle never names a session.
uintptr_t nextHandle GUARDED_BY(registryMutex) = 1;

}  // namespace

size_t maxQueuedEvents() {
    const char* v = std::getenv("WBX_MAX_QUEUED_EVENTS");
    if (v == nullptr || *v == '\0') return kDefaultMaxQueuedEvents;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number in range, otherwise the default holds: "250" gives 250,
    // while "250x", "0" and "10000001" each give 100000.
    if (errno != 0 || *end != '\0' || n < 1 || n > kMostQueuedEvents) {
        return kDefaultMaxQueuedEvents;
    }
    return static_cast<size_t>(n);
}

mc_sess_hndl_t addSession(std::shared_ptr<Session> s) {
    nimba::MutexLock lock(registryMutex);
    uintptr_t h = nextHandle++;
    registry[h] = std::move(s);
    return reinterpret_cast<mc_sess_hndl_t>(h);
}

// The caller gets a share of the session, so it stays alive during use even when another thread
// removes the handle meanwhile.
std::shared_ptr<Session> findSession(mc_sess_hndl_t handle) {
    nimba::MutexLock lock(registryMutex);
    auto it = registry.find(reinterpret_cast<uintptr_t>(handle));
    return it == registry.end() ? nullptr : it->second;
}

bool sessionEnded(mc_sess_hndl_t handle) {
    nimba::MutexLock lock(registryMutex);
    uintptr_t h = reinterpret_cast<uintptr_t>(handle);
    // Handles are never reused: one below the next is open or was ended.
    return h != 0 && h < nextHandle && registry.find(h) == registry.end();
}

std::shared_ptr<Session> removeSession(mc_sess_hndl_t handle) {
    nimba::MutexLock lock(registryMutex);
    auto it = registry.find(reinterpret_cast<uintptr_t>(handle));
    if (it == registry.end()) return nullptr;
    // The reference is moved out and returned, so that a last one is not dropped under
    // registryMutex: the destructor joins the reader thread and could hold up every other handle
    // lookup.
    auto s = std::move(it->second);
    registry.erase(it);
    return s;
}

Session::Session(int fd) : fd_(fd), in_(fd), maxQueued_(maxQueuedEvents()) {}

Session::~Session() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a reader blocked on the socket, so the join can finish. The
    // descriptor is closed only afterwards, as its number could otherwise be given to another file
    // while the reader still uses it. The thread also works on this object's members, which must
    // outlive it.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
}

// This host's own identity, when its private key file can be read: its name and the key file.
bool defaultIdentity(HostIdentity* id) {
    // secure_getenv returns null in a program that runs with raised privileges, so there the usual
    // key path applies whatever the environment says.
    const char* env = secure_getenv("QZSEC_TESTING_PVTK_FILE");
    id->privateKeyFile = env != nullptr ? env : nimba::rooted("/var/qz/cfg/qz_has.qkf");
    if (::access(id->privateKeyFile.c_str(), R_OK) != 0) return false;
    char host[256] = "";
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return false;
    id->host = host;
    return true;
}

int Session::open(const qz_contact_t* contacts, uint32_t count, uint32_t options,
                  const HostIdentity* identity, std::shared_ptr<Session>* out, std::string* why) {
    // No contact means the local daemon and one contact a named host; more are refused. An
    // explicit identity needs a contact, since a local session makes no proof.
    if (out == nullptr || (count > 0 && contacts == nullptr) || count > 1 ||
        (identity != nullptr && count != 1)) {
        *why = "bad session arguments";
        return MC_EINVAL;
    }
    if ((options & MC_SESSION_OPTS_DM_SCOPE) && count != 0) {
        *why = "the management domain is reached through this host's WBX daemon: no contact";
        return MC_EINVAL;
    }
    // The key is read before anything is connected: a caller that names one learns at once
    // when it cannot be used; this host's own key is used when it is there and good.
    HostIdentity own;
    // Stays empty when no proof is to be made; the end of this method looks at it to decide
    // whether to call prove.
    std::optional<sec::HostKey> key;
    if (identity != nullptr) {
        if (!sec::isProvableHostName(identity->host)) {
            *why = "\"" + identity->host + "\" is not a host name a session can prove";
            return MC_EINVAL;
        }
        try {
            key = sec::HostKey::load(identity->privateKeyFile, identity->publicKeyFile);
        } catch (const sec::HostKeyError& e) {
            *why = std::string("the host key cannot be used: ") + e.what();
            return MC_EINVAL;
        }
    } else if (count == 1 && defaultIdentity(&own)) {
        try {
            key = sec::HostKey::load(own.privateKeyFile);
            // From here this host's identity takes the same path as one given by the caller. Its
            // sourceAddress is empty, so the connection may leave from any address. The pointer is
            // good until this method returns, as own is declared outside the branch.
            identity = &own;
        } catch (const sec::HostKeyError& e) {
            // A bad default key is only traced, and the session goes on without proof; a bad key
            // that the caller named has already ended in MC_EINVAL above.
            mcTrace("this host's key cannot prove its identity: %s", e.what());
        }
    }
    int fd = -1;
    if (count == 0) {
        fd = wbx::connectLocal();
        if (fd < 0) {
            // errno is saved first, because building the message may change it before
            // connectResult sees it.
            int e = errno;
            *why = "cannot reach the WBX daemon on " + wbx::socketPath() + ": " + std::strerror(e);
            return connectResult(e);
        }
    } else {
        if (contacts[0].contact_type != QZ_CONTACT_IP || contacts[0].host == nullptr ||
            contacts[0].host[0] == '\0') {
            *why = "bad contact";
            return MC_EINVAL;
        }
        uint16_t port = contacts[0].port != 0 ? contacts[0].port : wbx::tcpPort();
        fd = wbx::connectTcp(contacts[0].host, port,
                             identity != nullptr ? identity->sourceAddress : std::string());
        if (fd < 0) {
            int e = errno;
            *why = std::string("cannot reach the WBX daemon of ") + contacts[0].host + ": " +
                   std::strerror(e);
            return connectResult(e);
        }
    }
    // The session owns the descriptor from here on, so each early return below closes it through
    // the destructor.
    std::shared_ptr<Session> s(new Session(fd));
    std::string hello = wbx::frame(wbx::Kind::Hello, 0, [&](codec::Writer& w) {
        w.u8(static_cast<uint8_t>(wbx::Role::Client));
        w.u32(options);
        w.string(std::string_view("libqz_mc"));
    });
    std::string body;
    if (!wbx::writeFrame(fd, hello) || !s->in_.read(&body, callTimeout())) {
        *why = "the WBX daemon did not answer the session request";
        return MC_ESESSREFUSED;
    }
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        // Thrown so that a frame of the wrong kind ends in the same MC_EPROTO as one that cannot
        // be decoded.
        if (h.kind != wbx::Kind::End) throw codec::DecodeError("not an end", 0);
        wbx::ErrorInfo e = wbx::decodeError(r);
        if (e.errnum == MC_EDM_UNAVAILABLE) {
            *why = e.msg;
            return MC_ENOTSUP;
        }
        if (e.errnum != 0) {
            *why = e.msg;
            return MC_ESESSREFUSED;
        }
        // In a successful answer the message field carries the host's name, which dispatch later
        // passes to makeEvent.
        s->host_ = e.msg;
    } catch (const codec::DecodeError& e) {
        *why = std::string("unreadable answer to the session request: ") + e.what();
        return MC_EPROTO;
    }
    // Set before any reader exists, because take and lost read it to decide whether resources are
    // remembered and unreachable events made.
    if (count > 0) s->namedHost_ = contacts[0].host;
    if (key) s->prove(*identity, *key, contacts[0].host);
    *out = std::move(s);
    return MC_OK;
}

void Session::prove(const HostIdentity& identity, const sec::HostKey& key,
                    const std::string& contact) {
    // Returns nothing, so "return refused(...)" traces the reason and leaves. The caller gets no
    // result, and open succeeds either way.
    auto refused = [&](const std::string& text) {
        mcTrace("the WBX daemon of %s did not take the proof of %s: %s", contact.c_str(),
                identity.host.c_str(), text.c_str());
    };
    std::string body;
    if (!wbx::writeFrame(fd_, wbx::frame(wbx::Kind::Challenge, 0, [](codec::Writer&) {})) ||
        !in_.read(&body, callTimeout())) {
        return refused("no challenge");
    }
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        // An end in place of a challenge is the daemon's refusal, and its error text says why.
        if (h.kind == wbx::Kind::End) return refused(wbx::decodeError(r).msg);
        if (h.kind != wbx::Kind::Challenge) return refused("an answer that is not a challenge");
        wbx::ChallengeMsg c = wbx::decodeChallenge(r);
        wbx::ProveMsg p;
        p.host = identity.host;
        p.serverName = contact;
        // The signature covers the daemon's challenge together with both host names, and the names
        // sent in the message must be the same ones that were signed.
        p.signature = key.sign(sec::proofMessage(c.challenge, p.host, p.serverName));
        if (!wbx::writeFrame(fd_, wbx::frame(wbx::Kind::Prove, 0,
                                             [&](codec::Writer& w) { wbx::encodeProve(w, p); })) ||
            !in_.read(&body, callTimeout())) {
            return refused("no answer to the proof");
        }
        codec::Reader r2(body);
        h = wbx::decodeHeader(r2);
        if (h.kind != wbx::Kind::End) return refused("an answer that is not an end");
        wbx::ErrorInfo e = wbx::decodeError(r2);
        if (e.errnum != 0) return refused(e.msg);
    } catch (const codec::DecodeError& e) {
        return refused(std::string("an unreadable answer: ") + e.what());
    } catch (const sec::HostKeyError& e) {
        return refused(e.what());
    }
}

void Session::startReader() {
    if (readerStarted_) return;
    // Stays true after the thread has finished. That keeps the thread from being started twice,
    // and it keeps calls from reading the socket themselves ever again.
    readerStarted_ = true;
    reader_ = std::thread([this] { readerLoop(); });
}

void Session::readerLoop() {
    {
        // A call may be reading its answer: the socket is taken when it lets go.
        nimba::MutexLock lock(mutex_);
        changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return !reading_; });
        // The call that held the socket found the connection broken and has already run lost(), so
        // there is nothing left to read.
        if (lost_) return;
        reading_ = true;
    }
    std::string_view body;
    // The wait has no time limit. The loop ends when the connection fails, when end() shuts the
    // socket down or when take refuses a frame, and reading_ then stays set.
    while (in_.next(&body, std::chrono::milliseconds(-1)) && take(body)) {
    }
    lost();
}

bool Session::readFor(const Waiter& w, std::chrono::steady_clock::time_point deadline) {
    std::string_view body;
    for (;;) {
        {
            nimba::MutexLock lock(mutex_);
            // The flags are looked at before each read, since the frame just taken may have
            // completed this very answer; reading on would then block for a frame that may not
            // come.
            if (w.done || ended_) return true;
        }
        // A frame that has arrived whole is taken without looking at the clock.
        std::chrono::milliseconds left(0);
        if (!in_.ready()) {
            // The cast drops fractions, so 0.6 ms left becomes 0 and counts as the deadline
            // passed.
            left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
        }
        if (!in_.next(&body, left)) {
            // A timeout leaves the connection usable for other calls. Any other failure ends it,
            // and true is returned because the caller then finds lost_ set for itself.
            if (in_.timedOut()) return false;
            lost();
            return true;
        }
        if (!take(body)) {
            lost();
            return true;
        }
    }
}

bool Session::take(std::string_view body) {
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        if (h.kind == wbx::Kind::Event) {
            wbx::EventMsg ev = wbx::decodeEvent(r);
            uint32_t startedDropping = 0;
            {
                nimba::MutexLock lock(mutex_);
                // Must come before the event is moved into the queue below, which would leave
                // nothing to copy from.
                if (!namedHost_.empty()) remember(h.id, ev);
                if (events_.size() >= maxQueued_) {
                    // Read before makeRoom removes the front event. Only the first drop since the
                    // last notice gives a number to trace, so a long overflow does not write a
                    // line per event.
                    uint32_t reg = events_.front().first;
                    if (makeRoom(events_)) startedDropping = reg;
                }
                events_.emplace_back(h.id, std::move(ev));
                changed_.notify_all();
            }
            if (startedDropping != 0) {
                mcTrace("registration %" PRIu32
                        ": %zu events wait for dispatch; the oldest "
                        "are dropped until the client dispatches them",
                        startedDropping, maxQueued_);
            }
            return true;
        }
        if (h.kind != wbx::Kind::Element && h.kind != wbx::Kind::End) return false;
        nimba::MutexLock lock(mutex_);
        auto it = waiters_.find(h.id);
        if (it == waiters_.end()) return true;  // a call that gave up waiting
        Waiter& w = *it->second;
        if (h.kind == wbx::Kind::Element) {
            if (w.take && w.memory != nullptr) {
                // Decoding the view moves the reader forward. This copy lets the element be
                // decoded again from its start when the view cannot be used or the caller declines
                // it.
                const codec::Reader at = r;
                wbx::ElementView v;
                if (wbx::decodeElementView(r, *w.memory, &v)) {
                    if (w.take(v)) {
                        noteRegistration(w, v.op, v.id);
                        return true;
                    }
                    r = at;  // read again in full for the answer
                }
            }
            wbx::Element e = wbx::decodeElement(r);
            noteRegistration(w, e.op, e.id);
            w.answer.elements.push_back(std::move(e));
        } else {
            w.answer.end = wbx::decodeError(r);
            w.done = true;
            // The call still shares the waiter, so its answer survives the erase. All waiting
            // threads are woken because they share one condition variable, and only the right one
            // finds its done flag set.
            waiters_.erase(it);
            changed_.notify_all();
        }
        return true;
    } catch (const codec::DecodeError&) {
        return false;  // wbxd sent something unreadable: the session cannot go on
    } catch (const std::bad_alloc&) {
        return false;  // no memory for what came: the session cannot go on either
    }
}

void Session::noteRegistration(const Waiter& w, wbx::ElementOp op, int32_t id) {
    // Ids of zero or below name no registration, which leaves 0 free to mean "none" in noticeDue
    // and in the trace checks.
    if (w.callback == nullptr || op != wbx::ElementOp::Done || id <= 0) return;
    uint32_t reg = static_cast<uint32_t>(id);
    callbacks_[reg] = Callback{w.callback, w.arg};
    // Events that came before the registration was known go back in line.
    for (auto p = parked_.begin(); p != parked_.end();) {
        if (p->first == reg) {
            // Parked events go to the back of the queue in their own order. With 7, 9, 7 parked
            // and 7 becoming known, both events of 7 move in the order they came and 9 stays.
            events_.push_back(std::move(*p));
            p = parked_.erase(p);
        } else {
            ++p;
        }
    }
    changed_.notify_all();
}

void Session::remember(uint32_t regId, const wbx::EventMsg& ev) {
    if (!ev.hasHandle) return;
    // The raw bytes of the handle serve as the map key; the length is given, so zero bytes inside
    // it do not cut it short.
    std::string key(reinterpret_cast<const char*>(&ev.handle), sizeof(ev.handle));
    auto& seen = lastSeen_[regId];
    if (ev.flags & MC_EVENT_UNASSIGN) {
        seen.erase(key);  // the registration no longer covers the resource
        return;
    }
    LastSeen& l = seen[key];
    l.handle = ev.handle;
    // The new event replaces the older attributes and is not merged with them, so an attribute
    // missing from the latest event is gone here too.
    l.attrs.clear();
    for (const auto& a : ev.attrs) {
        wbx::Attr c;
        c.name = a.name;
        c.id = a.id;
        c.value = wbx::OwnedValue::copyOf(a.value.type(), a.value.value());
        l.attrs.push_back(std::move(c));
    }
}

void Session::queueUnreachable() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    auto event = [&](const LastSeen* l) {
        wbx::EventMsg ev;
        ev.error.errnum = MC_ENODE_UNREACHABLE;
        ev.error.msg = "The WBX daemon of " + namedHost_ + " cannot be reached.";
        ev.flags = MC_EVENT_UNASSIGN;
        ev.seconds = now.tv_sec;
        ev.microseconds = static_cast<int32_t>(now.tv_usec);
        ev.node = namedHost_;
        if (l != nullptr) {
            ev.hasHandle = true;
            ev.handle = l->handle;
            for (const auto& a : l->attrs) {
                wbx::Attr c;
                c.name = a.name;
                c.id = a.id;
                c.value = wbx::OwnedValue::copyOf(a.value.type(), a.value.value());
                ev.attrs.push_back(std::move(c));
            }
        }
        return ev;
    };
    // A registration with three remembered resources gets three events, one with none gets a
    // single event without a handle. They go behind what is already queued, so the client sees the
    // real events first.
    for (const auto& [reg, cb] : callbacks_) {
        auto seen = lastSeen_.find(reg);
        if (seen == lastSeen_.end() || seen->second.empty()) {
            events_.emplace_back(reg, event(nullptr));
            continue;
        }
        for (const auto& [key, l] : seen->second) events_.emplace_back(reg, event(&l));
    }
    lastSeen_.clear();
}

void Session::lost() {
    nimba::MutexLock lock(mutex_);
    // lost_ is tested before it is set, so a second call queues nothing twice. A session that this
    // process ended gets no unreachable events either.
    if (!namedHost_.empty() && !ended_ && !lost_) queueUnreachable();
    lost_ = true;
    for (auto& [id, w] : waiters_) w->done = false;
    changed_.notify_all();
}

int Session::call(wbx::Request& q, Answer* answer, std::string* why, mc_event_cb_2_t callback,
                  void* arg, ElementTake take, codec::ValueMemory* memory) {
    // One deadline is fixed at the start and covers the sending as well as each wait and read
    // below, however often the reading changes hands.
    auto deadline = std::chrono::steady_clock::now() + callTimeout();
    auto w = std::make_shared<Waiter>();
    w->callback = callback;
    w->arg = arg;
    w->take = std::move(take);
    w->memory = memory;
    uint32_t id;
    {
        nimba::MutexLock lock(mutex_);
        // Events can follow a registration: from here on the reader thread takes them in.
        if (q.op == wbx::Op::RegEvent) startReader();
        if (ended_) {
            *why = "the session has ended";
            return MC_ESESSENDED;
        }
        if (lost_) {
            *why = "the connection to the WBX daemon was lost";
            return MC_ECONNLOST;
        }
        id = nextId_++;
        // After 4294967295 the counter wraps to 0, which is skipped and 1 taken instead, since the
        // hello and proof frames use 0.
        if (id == 0) id = nextId_++;
        // The waiter is entered before the request is sent, because another thread may read the
        // answer before this one gets the lock back.
        waiters_[id] = w;
    }
    std::string framed;
    try {
        framed = wbx::frame(wbx::Kind::Request, id,
                            [&](codec::Writer& wr) { wbx::encodeRequest(wr, q); });
    } catch (const codec::EncodeError& e) {
        nimba::MutexLock lock(mutex_);
        waiters_.erase(id);
        *why = std::string("the request cannot be encoded: ") + e.what();
        return MC_EINVAL;
    }
    if (framed.size() - 4 > wbx::kMaxFrame) {
        nimba::MutexLock lock(mutex_);
        waiters_.erase(id);
        *why = "the request is too large";
        return MC_EINVAL;
    }
    bool sent;
    {
        // Only the write lock is held while sending, so a slow write does not stop another thread
        // from sorting frames or dispatching events.
        nimba::MutexLock lock(writeMutex_);
        sent = wbx::writeFrame(fd_, framed);
    }
    nimba::UniqueLock lock(mutex_);
    if (!sent) {
        waiters_.erase(id);
        *why = "the connection to the WBX daemon was lost";
        return MC_ECONNLOST;
    }
    // This call reads its answer itself while nobody else reads; otherwise it waits to be
    // handed its answer, or to take over the reading.
    for (;;) {
        if (w->done || lost_ || ended_) break;
        if (!reading_ && !readerStarted_) {
            reading_ = true;
            // readFor and take lock mutex_ themselves, so it must be free here; reading_ alone
            // keeps other threads off the socket meanwhile.
            lock.unlock();
            bool inTime = readFor(*w, deadline);
            lock.lock();
            reading_ = false;
            changed_.notify_all();  // another call, or the reader thread, takes the socket
            if (!inTime) break;
            continue;
        }
        // Besides its own result, a waiting call wakes when the socket becomes free, and then goes
        // round the loop to take over the reading. Otherwise its answer could lie unread after the
        // reading call has left.
        if (!changed_.wait_until(mutex_, deadline, [&]() REQUIRES(mutex_) {
                return w->done || lost_ || ended_ || (!reading_ && !readerStarted_);
            })) {
            break;
        }
    }
    // Checked first, so an answer that was completed counts even when the deadline passed or the
    // connection broke just after it.
    if (w->done) {
        *answer = std::move(w->answer);
        return MC_OK;
    }
    // Once the waiter is gone, take discards late frames of this id. No thread can then reach the
    // caller's element function or memory, which may not outlive this call.
    waiters_.erase(id);
    if (ended_) {
        *why = "the session has ended";
        return MC_ESESSENDED;
    }
    if (lost_) {
        *why = "the connection to the WBX daemon was lost";
        return MC_ECONNLOST;
    }
    *why = "no answer from the WBX daemon within the deadline";
    return MC_ETIMEDOUT;
}

void Session::end() {
    {
        nimba::MutexLock lock(mutex_);
        // Set before the shutdown, so that the reader, which the shutdown wakes, finds the session
        // ended and does not report the host as unreachable.
        ended_ = true;
        changed_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);
}

void Session::forgetRegistration(uint32_t regId) {
    nimba::MutexLock lock(mutex_);
    callbacks_.erase(regId);
    lastSeen_.erase(regId);
    dropped_.erase(regId);
    // Events of this id may still be queued or on their way. Dispatch finds no callback for them
    // and, seeing the id here, discards them where it would otherwise park them.
    forgotten_.insert(regId);
    auto mine = [&](const EventQueue::value_type& e) { return e.first == regId; };
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(), mine), parked_.end());
}

bool Session::makeRoom(EventQueue& q) {
    if (q.empty()) return false;
    uint32_t reg = q.front().first;
    q.pop_front();
    if (forgotten_.count(reg)) return false;  // ended here: nobody to tell
    // The count before the increment decides: the first drop turns 0 into 1 and returns true, the
    // second turns 1 into 2 and returns false. A notice erases the entry, so the next drop is a
    // first one again.
    return dropped_[reg]++ == 0;
}

uint32_t Session::noticeDue() const {
    for (const auto& [reg, n] : dropped_) {
        // Losses of a registration whose callback is not yet known stay counted, and the notice
        // falls due once noteRegistration adds the callback.
        if (n > 0 && callbacks_.count(reg)) return reg;
    }
    return 0;
}

// Defined in mc_api.cpp: turns a decoded event into the caller's mc_event_2_t.
mc_event_2_t* makeEvent(const wbx::EventMsg& ev, uint32_t regId, const std::string& host);

namespace {

// The notice of events dropped for registration reg: no resource, the count as argument 1.
wbx::EventMsg lostNotice(uint32_t reg, uint64_t count) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    wbx::EventMsg ev;
    ev.error.errnum = MC_EEVENTS_LOST;
    ev.error.msg = std::to_string(count) + " events of registration " + std::to_string(reg) +
                   " were dropped because they were not dispatched in time. Enumerate the "
                   "resources again for their current state.";
    wbx::ErrorArg n;
    n.type = CU_ARG_UINT64;
    // The arguments repeat the numbers of the message in the same order: for 12 events lost by
    // registration 5 they are 12 and then 5.
    n.bits = count;
    ev.error.args.push_back(std::move(n));
    wbx::ErrorArg id;
    id.type = CU_ARG_UINT32;
    id.bits = reg;
    ev.error.args.push_back(std::move(id));
    ev.seconds = now.tv_sec;
    ev.microseconds = static_cast<int32_t>(now.tv_usec);
    return ev;
}

}  // namespace

int Session::dispatch(mc_sess_hndl_t handle) {
    nimba::UniqueLock lock(mutex_);
    startReader();  // events, and the loss of the connection, come without a call
    for (;;) {
        changed_.wait(mutex_, [&]() REQUIRES(mutex_) {
            return ended_ || !events_.empty() || lost_ || noticeDue() != 0;
        });
        // An ended session returns at once and leaves queued events undelivered, whereas a lost
        // one delivers them first.
        if (ended_) return MC_ESESSENDED;
        if (uint32_t reg = noticeDue(); reg != 0) {
            // Everything still queued came after the events that were dropped: the notice goes
            // first, so that the client enumerates again before it reads them.
            uint64_t count = dropped_[reg];
            // Erased before the lock is released, so that drops during the callback start a new
            // count and lead to a notice of their own.
            dropped_.erase(reg);
            Callback c = callbacks_[reg];
            lock.unlock();
            mcTrace("registration %" PRIu32 ": %" PRIu64
                    " events were dropped; the client is "
                    "told with error 0x%x",
                    reg, count, static_cast<unsigned>(MC_EEVENTS_LOST));
            mc_event_2_t* out = makeEvent(lostNotice(reg, count), reg, host_);
            if (out != nullptr) c.fn(handle, out, c.arg);
            lock.lock();
            continue;
        }
        // Reached only when the connection is lost and no notice is due, since the wait above ends
        // for no other reason with an empty queue.
        if (events_.empty()) return MC_ECONNLOST;
        auto [reg, ev] = std::move(events_.front());
        events_.pop_front();
        auto cb = callbacks_.find(reg);
        if (cb == callbacks_.end()) {
            if (forgotten_.count(reg)) continue;  // ended here: nobody to tell
            uint32_t startedDropping = 0;
            if (parked_.size() >= maxQueued_) {
                // Taken before makeRoom removes it. The event dropped may belong to another
                // registration than the one being parked, and the loss is counted against its
                // owner.
                uint32_t oldest = parked_.front().first;
                if (makeRoom(parked_)) startedDropping = oldest;
            }
            parked_.emplace_back(reg, std::move(ev));
            if (startedDropping != 0) {
                lock.unlock();
                mcTrace("registration %" PRIu32
                        ": %zu events wait for the registration to be "
                        "known; the oldest are dropped",
                        startedDropping, maxQueued_);
                lock.lock();
            }
            continue;
        }
        // A copy, because the entry may be erased just below or by another thread once the lock is
        // released; the last event of a registration still reaches its callback this way.
        Callback c = cb->second;
        if (ev.flags & MC_EVENT_UNASSIGN) {
            // The registration ends with this event when it no longer covers anything at all.
            if (ev.error.errnum == MC_ERM_NOT_RUNNING) callbacks_.erase(cb);
        }
        // Callbacks run unlocked, so they may make calls on this session, and the thread that
        // reads can go on queueing events.
        lock.unlock();
        mc_event_2_t* out = makeEvent(ev, reg, host_);
        if (out != nullptr) c.fn(handle, out, c.arg);
        lock.lock();
    }
}

}  // namespace nimba::mc
