// What the plug-in keeps per control point (per distinct hcp_hostname, compared exactly): the
// lock that serialises its command sessions, the command session kept open between calls,
// the callbacks and contexts of the latest registration of each kind, and its event
// subscription.
//
// The kept session: a call that ended in good order leaves its session here (keepSession),
// and the next call takes it (takeSession) instead of connecting and logging in again; the
// link closes it when it ends (the last hc_cleanup drops every link).
//
// The subscription is a thread of the plug-in's own, started by the first registration: it
// logs in, subscribes, and reads the control point's events; each one goes to the registered
// node-power-changed callback with the identifier the node was registered under. When a
// subscription that was up ends (the control point closed it, dropped it, or said something
// that is not the protocol), the connection-lost callback is called and the thread tries
// again every SIMSP_RECONNECT_MS; when it is up again, the reconnect callback. Registrations
// at the control point belong to the subscription, so after a reconnect the daemon's retry
// polls register the nodes again.
//
// Callbacks run on the subscription threads, one at a time, under the plug-in's event lock;
// the callbacks are read and changed only under it. So when clearCallbacks() returns, no
// callback of this control point runs or will run.
//
// Threads: every member may be called from any thread but the subscription's own (a callback
// never calls into the plug-in). Lock order: the event lock is never held while linkMutex_ is
// taken by the same thread, and neither is held during network waits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "command_session.h"
#include "cu/thread_annotations.h"
#include "hc/hc_plugin.h"
#include "line_socket.h"
#include "settings.h"

namespace simsppower {

enum class Callback { NodePower, ConnectionLost, Reconnect };

// Command sessions to one control point take turns: a turn is waited for until a deadline.
// (A mutex and a condition variable rather than std::timed_mutex, whose timed wait the thread
// sanitizer does not see.)
class SessionTurns {
  public:
    // Waits for the turn until the deadline; false when it did not come.
    bool take(simsp::Deadline deadline) EXCLUDES(mutex_);
    void give() EXCLUDES(mutex_);

  private:
    nimba::Mutex mutex_;
    nimba::CondVar freed_;
    bool taken_ GUARDED_BY(mutex_) = false;
};

class ControlPointLink {
  public:
    ControlPointLink(std::string name, nimba::Mutex& eventMutex);
    ~ControlPointLink();  // stopEvents()
    ControlPointLink(const ControlPointLink&) = delete;
    ControlPointLink& operator=(const ControlPointLink&) = delete;

    const std::string& name() const { return name_; }
    // Held for the whole of a command session; taken with the call's deadline.
    SessionTurns& sessionTurns() { return sessionTurns_; }
    // The session a call left open, or none; called with the turn held.
    std::unique_ptr<CommandSession> takeSession() EXCLUDES(sessionMutex_);
    // Keeps a session that ended its call in good order for the next call.
    void keepSession(std::unique_ptr<CommandSession> session) EXCLUDES(sessionMutex_);
    // Says BYE on the kept session, if any, and closes it.
    void closeSession() EXCLUDES(sessionMutex_);

    void setCallback(Callback kind, hc_callback_t func, void* context) EXCLUDES(eventMutex_);
    void clearCallbacks() EXCLUDES(eventMutex_);

    // Starts the subscription with these settings when none runs.
    void startEvents(const Settings& settings) EXCLUDES(linkMutex_);
    // The token of the subscription while it is up. While its attempt is under way, waits for
    // it until the deadline; none when it is down (or was never started).
    std::optional<uint64_t> token(simsp::Deadline deadline) EXCLUDES(linkMutex_);
    // Why the subscription is not up (for messages).
    std::string downReason() EXCLUDES(linkMutex_);
    // Ends the subscription and waits for its thread.
    void stopEvents() EXCLUDES(linkMutex_);

  private:
    enum class Phase { Idle, Connecting, Up, Down };
    struct Run;
    struct Registration {
        hc_callback_t func = nullptr;
        void* context = nullptr;
    };

    void runEvents(const std::shared_ptr<Run>& run, Settings settings) EXCLUDES(linkMutex_);
    // One subscription from login to its end; true when it was up.
    bool subscribeOnce(const std::shared_ptr<Run>& run, const Settings& settings, bool reconnecting)
        EXCLUDES(linkMutex_);
    void setPhase(const std::shared_ptr<Run>& run, Phase phase, std::optional<uint64_t> token,
                  const std::string& reason) EXCLUDES(linkMutex_);
    void deliver(Callback kind, const char* target, const char* state) EXCLUDES(eventMutex_);

    const std::string name_;
    std::string eventName_;  // a copy of the name handed to callbacks as hcp_hostname
    SessionTurns sessionTurns_;
    nimba::Mutex sessionMutex_;
    std::unique_ptr<CommandSession> kept_ GUARDED_BY(sessionMutex_);

    nimba::Mutex& eventMutex_;
    Registration registrations_[3] GUARDED_BY(eventMutex_);

    nimba::Mutex linkMutex_;
    nimba::CondVar phaseChanged_;
    std::shared_ptr<Run> run_ GUARDED_BY(linkMutex_);
    Phase phase_ GUARDED_BY(linkMutex_) = Phase::Idle;
    std::optional<uint64_t> token_ GUARDED_BY(linkMutex_);
    std::string downReason_ GUARDED_BY(linkMutex_) = "the subscription was never started";
};

}  // namespace simsppower
