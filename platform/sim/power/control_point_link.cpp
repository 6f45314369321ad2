// What the plug-in keeps per control point (see control_point_link.h).
#include "control_point_link.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include "command_session.h"
#include "credentials.h"
#include "sp_words.h"

namespace simsppower {

// One subscription thread and what stops it.
struct ControlPointLink::Run {
    // Its descriptor is watched both by the session's waits and by the pause between attempts, so
    // one signal ends whichever the thread is in.
    simsp::Wakeup stop;
    std::thread thread;
};

namespace {

// The result indexes registrations_, which has three places for the values 0 to 2; another
// Callback kind needs a larger array.
int indexOf(Callback kind) { return static_cast<int>(kind); }

// Only the kind is put into words; the detail is dropped. None gives an empty text, which
// setPhase() takes as "keep the last reason".
const char* failureText(const SessionError& e) {
    switch (e.kind) {
        case Failure::Resolve:
            return "cannot resolve it";
        case Failure::Connect:
            return "cannot connect";
        case Failure::Timeout:
            return "no answer in time";
        case Failure::Closed:
            return "the connection was closed";
        case Failure::Garbage:
            return "an answer outside the protocol";
        case Failure::Login:
            return "the login was refused";
        case Failure::Stopped:
            return "stopped";
        case Failure::None:
            break;
    }
    return "";
}

}  // namespace

// After false the turn still belongs to someone else, so the caller must not call give().
bool SessionTurns::take(simsp::Deadline deadline) {
    nimba::MutexLock lock(mutex_);
    if (!freed_.wait_until(mutex_, deadline, [&]() REQUIRES(mutex_) { return !taken_; }))
        return false;
    taken_ = true;
    return true;
}

void SessionTurns::give() {
    {
        nimba::MutexLock lock(mutex_);
        taken_ = false;
    }
    // Notified after the lock is released, so that the woken thread does not run straight into a
    // held mutex.
    freed_.notify_one();
}

// The parameter is moved into name_, so eventName_ is copied from name_; this relies on name_
// being declared first.
ControlPointLink::ControlPointLink(std::string name, nimba::Mutex& eventMutex)
    : name_(std::move(name)), eventName_(name_), eventMutex_(eventMutex) {}

// The thread uses this object's members, so it must be joined before they are destroyed.
ControlPointLink::~ControlPointLink() {
    stopEvents();
    closeSession();
}

std::unique_ptr<CommandSession> ControlPointLink::takeSession() {
    nimba::MutexLock lock(sessionMutex_);
    // The move leaves kept_ empty, so no two callers get the same session.
    return std::move(kept_);
}

void ControlPointLink::keepSession(std::unique_ptr<CommandSession> session) {
    std::unique_ptr<CommandSession> old;
    {
        nimba::MutexLock lock(sessionMutex_);
        old = std::move(kept_);
        kept_ = std::move(session);
    }
    // Closed outside the lock because the BYE can wait for its answer; sessionMutex_ is held only
    // for the swap.
    if (old) old->close();
}

void ControlPointLink::closeSession() {
    std::unique_ptr<CommandSession> session = takeSession();
    if (session) session->close();
}

void ControlPointLink::setCallback(Callback kind, hc_callback_t func, void* context) {
    nimba::MutexLock lock(eventMutex_);
    // Function and context change together under the lock, so deliver() never pairs a new function
    // with an old context.
    registrations_[indexOf(kind)] = {func, context};
}

void ControlPointLink::clearCallbacks() {
    nimba::MutexLock lock(eventMutex_);
    for (Registration& r : registrations_) r = {};
}

void ControlPointLink::deliver(Callback kind, const char* target, const char* state) {
    // The lock is held through the call itself. That is what makes clearCallbacks() wait for a
    // running callback, and why a callback that registers from this thread would block on itself.
    nimba::MutexLock lock(eventMutex_);
    const Registration r = registrations_[indexOf(kind)];
    if (r.func == nullptr) return;
    // The records live on this stack for the time of the call, as the contract says.
    cmd_t cmd{};
    cmd.target_name = const_cast<char*>(target);
    cmd.action_info = const_cast<char*>(state);
    hwc event{};
    event.hcp_hostname = eventName_.data();
    event.cb_context = r.context;
    event.cb_func = r.func;
    // Only a node-power event carries a command record; for the other kinds target and state are
    // null and the list stays null.
    event.cmd_list = kind == Callback::NodePower ? &cmd : nullptr;
    // An exception that left the thread's function would end the whole process, so it stops here
    // and the subscription goes on.
    try {
        r.func(&event);
    } catch (const std::exception& e) {
        fprintf(stderr, "simsp power plug-in: a callback for %s failed: %s\n", name_.c_str(),
                e.what());
    } catch (...) {
        fprintf(stderr, "simsp power plug-in: a callback for %s failed\n", name_.c_str());
    }
}

// While a run exists the call does nothing, and its settings are not taken over. Connecting is set
// before the thread starts, so a token() call that follows at once waits for the first attempt.
// The thread gets its own copy of the settings and its own share of the Run.
void ControlPointLink::startEvents(const Settings& settings) {
    nimba::MutexLock lock(linkMutex_);
    if (run_) return;
    auto run = std::make_shared<Run>();
    run_ = run;
    phase_ = Phase::Connecting;
    token_.reset();
    run->thread = std::thread([this, run, settings] { runEvents(run, settings); });
}

void ControlPointLink::stopEvents() {
    std::shared_ptr<Run> run;
    {
        nimba::MutexLock lock(linkMutex_);
        // Taking run_ away first makes setPhase() ignore whatever the ending thread still reports.
        // The notify lets waiters in token() return at once instead of at their deadline.
        run = std::move(run_);
        run_.reset();
        phase_ = Phase::Idle;
        token_.reset();
        downReason_ = "the subscription was stopped";
        phaseChanged_.notify_all();
    }
    if (!run) return;
    // Signalled and joined without linkMutex_, which the thread may need in setPhase(): joining
    // under it would deadlock. The same holds for a caller that has the event lock, which
    // deliver() needs.
    run->stop.signal();
    if (run->thread.joinable()) run->thread.join();
}

// Only startEvents() sets Connecting. After a first failure the phase stays Down through the
// retries, so this returns none at once rather than waiting for the next attempt.
std::optional<uint64_t> ControlPointLink::token(simsp::Deadline deadline) {
    nimba::MutexLock lock(linkMutex_);
    phaseChanged_.wait_until(linkMutex_, deadline,
                             [&]() REQUIRES(linkMutex_) { return phase_ != Phase::Connecting; });
    if (phase_ == Phase::Up) return token_;
    return std::nullopt;
}

std::string ControlPointLink::downReason() {
    nimba::MutexLock lock(linkMutex_);
    return phase_ == Phase::Connecting ? "the subscription is not up yet" : downReason_;
}

void ControlPointLink::setPhase(const std::shared_ptr<Run>& run, Phase phase,
                                std::optional<uint64_t> token, const std::string& reason) {
    nimba::MutexLock lock(linkMutex_);
    if (run_ != run) return;  // stopped: a later run owns the state
    phase_ = phase;
    token_ = token;
    if (!reason.empty()) downReason_ = reason;
    phaseChanged_.notify_all();
}

// The result tells whether the subscription was ever up, not how it ended: a stop after that also
// gives true. The login is looked up anew on each attempt.
bool ControlPointLink::subscribeOnce(const std::shared_ptr<Run>& run, const Settings& settings,
                                     bool reconnecting) {
    const simsp::Deadline deadline =
        simsp::after(std::chrono::milliseconds(settings.callTimeoutMs));
    Login login;
    std::string why;
    if (!findLogin(name_, &login, &why)) {
        setPhase(run, Phase::Down, std::nullopt, why);
        return false;
    }
    CommandSession session;
    SessionError error;
    std::vector<std::string> answer;
    uint64_t token = 0;
    bool up = session.open(name_, settings.port, login, deadline, &error, run->stop.fd()) &&
              session.request({"SUBSCRIBE"}, deadline, &answer, &error);
    // An ERR answer also gets here, as request() returns true for it. Only digits are allowed
    // because stoull would also take a sign or leading blanks, and at most 19 of them because even
    // 19 nines fit into 64 bits, so the conversion cannot throw.
    if (up && (answer.size() != 2 || answer[0] != "OK" ||
               answer[1].find_first_not_of("0123456789") != std::string::npos ||
               answer[1].empty() || answer[1].size() > 19)) {
        error = {Failure::Garbage, shownLine(simsp::joinLine(answer))};
        up = false;
    }
    if (!up) {
        setPhase(run, Phase::Down, std::nullopt, failureText(error));
        return false;
    }
    token = std::stoull(answer[1]);
    // The token is published before the reconnect callback, so that whoever acts on the callback
    // finds the subscription up.
    setPhase(run, Phase::Up, token, "");
    if (reconnecting) deliver(Callback::Reconnect, nullptr, nullptr);

    for (;;) {
        std::vector<std::string> words;
        // No deadline: a control point with nothing to report may stay silent. A stop, a lost
        // connection or an unexpected line ends the loop.
        if (!session.next(simsp::never(), &words, &error)) break;
        if (words.size() == 3 && words[0] == "EVENT") {
            deliver(Callback::NodePower, words[1].c_str(), words[2].c_str());
            continue;
        }
        error = {Failure::Garbage, shownLine(simsp::joinLine(words))};
        break;
    }
    setPhase(run, Phase::Down, std::nullopt, failureText(error));
    // A wanted stop is no loss, so no callback follows. Otherwise close() says BYE only after an
    // unexpected but readable line, since a failed read has already cleared the session's good
    // order.
    if (error.kind == Failure::Stopped) return true;
    session.close();
    deliver(Callback::ConnectionLost, nullptr, nullptr);
    return true;
}

void ControlPointLink::runEvents(const std::shared_ptr<Run>& run, Settings settings) {
    bool lost = false;
    for (;;) {
        // lost stays true once a subscription was up, so every later success calls the reconnect
        // callback, while failures before the first success lead to none.
        if (subscribeOnce(run, settings, lost)) lost = true;
        // Stopped, or a pause before the next attempt (a stop ends it early).
        pollfd p{run->stop.fd(), POLLIN, 0};
        int n;
        while ((n = ::poll(&p, 1, settings.reconnectMs)) < 0 && errno == EINTR) {
        }
        // 0 means that the pause has passed and the next attempt is due. A stop, or a poll error
        // other than an interruption, ends the thread.
        if (n != 0) return;
    }
}

}  // namespace simsppower
