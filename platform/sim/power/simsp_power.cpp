// The power plug-in for simulated service processors (sim/sp): hc_init, hc_action and
// hc_cleanup of the contract in hc/hc_plugin.h, and, in the build with events
// (SIMSP_EVENTS 1, "libsimsp_power.so"), events_supported; the build without it
// ("libsimsppoll_power.so") is polled by the daemon instead.
//
// hc_action, per action:
//   "query"                     QUERY per command: action_info "on"/"off" as the control
//                               point answers.
//   "on", "off", "reboot"       ON / OFF / REBOOT per command (a class action's codes).
//   "registerNodePowerChanged"  the node-power-changed callback kept for the control point,
//                               its subscription started, and REGISTER per command: result 0
//                               registered, 1 not; a command that holds an error (its query
//                               failed) keeps it and is not registered.
//   "registerConnectionLost",   the callback kept, the subscription started; result 0.
//   "registerReconnect"
//   "unregister"                every callback dropped and the subscription ended; result 0.
//   anything else               every command gets the error "not supported".
// A command session serves the whole request: its requests are pipelined (sent without waiting
// for each answer, the answers read in order), and the session stays logged in for the next
// call on the control point until the last hc_cleanup. Every
// failure is an error record in the commands it concerns (result 1); the call returns 0 when
// every command succeeded, else 1. Every call ends within HC_CALL_TIMEOUT_MS: the wait for the
// control point's session lock, the connection, every answer and the wait for a subscription
// all end at one deadline, and a command not answered by then gets a time-out error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "command_session.h"
#include "credentials.h"
#include "hc/hc_plugin.h"
#include "plugin_state.h"
#include "power_messages.h"
#include "sp_words.h"

namespace simsppower {

namespace {

enum class Kind { Query, On, Off, Reboot, RegisterNodePower };

bool perNodeAction(const std::string& action, Kind* kind, const char** verb) {
    static const struct {
        const char* action;
        Kind kind;
        const char* verb;
    } kActions[] = {{HC_ACTION_QUERY, Kind::Query, "QUERY"},
                    {"on", Kind::On, "ON"},
                    {"off", Kind::Off, "OFF"},
                    {"reboot", Kind::Reboot, "REBOOT"},
                    {HC_ACTION_REG_NODE_POWER, Kind::RegisterNodePower, "REGISTER"}};
    for (const auto& a : kActions) {
        if (action == a.action) {
            *kind = a.kind;
            *verb = a.verb;
            return true;
        }
    }
    return false;
}

// The commands a per-node action works on: every one, except that a registration leaves
// the commands whose query failed as they are.
std::vector<cmd_t*> eligible(hwc* request, Kind kind) {
    std::vector<cmd_t*> out;
    for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next)
        if (kind != Kind::RegisterNodePower || c->error == nullptr) out.push_back(c);
    return out;
}

void failAll(const std::vector<cmd_t*>& cmds, Msg msg, const char* cp, const char* a = nullptr) {
    for (cmd_t* c : cmds) setError(c, msg, cp, a);
}

// The error of a session failure, written into a command.
void setSessionError(cmd_t* cmd, const char* cp, const SessionError& e, int timeoutMs) {
    switch (e.kind) {
        case Failure::Resolve:
            setError(cmd, kMsgCannotResolve, cp, e.detail.c_str());
            return;
        case Failure::Connect:
            setError(cmd, kMsgCannotConnect, cp, e.detail.c_str());
            return;
        case Failure::Timeout:
        case Failure::Stopped:
            setTimeoutError(cmd, cp, timeoutMs);
            return;
        case Failure::Closed:
            setError(cmd, kMsgClosed, cp);
            return;
        case Failure::Garbage:
            setError(cmd, kMsgGarbage, cp, e.detail.c_str());
            return;
        case Failure::Login:
            setError(cmd, kMsgLoginRefused, cp, e.detail.c_str());
            return;
        case Failure::None:
            break;
    }
    setError(cmd, kMsgInternal, cp, "a session failed without a reason");
}

// Fills a command from its request's answer; false when the answer is not one the request
// can have.
bool takeAnswer(cmd_t* c, Kind kind, const char* cp, const std::vector<std::string>& answer,
                int* failed) {
    if (answer[0] == "ERR") {
        setError(c, kMsgRefused, cp, c->target_name,
                 answer.size() > 2 ? answer[2].c_str() : answer[1].c_str());
        *failed = 1;
        return true;
    }
    const bool twoWords = answer.size() == 2;
    if (kind == Kind::Query && twoWords) {
        if (!setInfo(c, answer[1].c_str())) {
            setError(c, kMsgInternal, cp, "no memory for the answer");
            *failed = 1;
            return true;
        }
        c->result = 0;
        return true;
    }
    if (kind == Kind::RegisterNodePower && twoWords && (answer[1] == "0" || answer[1] == "1")) {
        c->result = answer[1] == "0" ? 0 : 1;
        *failed |= c->result;
        return true;
    }
    if ((kind == Kind::On || kind == Kind::Off || kind == Kind::Reboot) && answer.size() == 1) {
        c->result = 0;
        return true;
    }
    return false;
}

// Runs one per-node action in one command session (the one the last call left open, or a new
// one), its requests pipelined; 0 when every command succeeded.
int runPerNode(ControlPointLink& link, const Settings& settings, hwc* request, Kind kind,
               const char* verb) {
    const std::string& cp = link.name();
    const char* cpName = cp.c_str();
    const simsp::Deadline deadline =
        simsp::after(std::chrono::milliseconds(settings.callTimeoutMs));
    std::vector<cmd_t*> cmds = eligible(request, kind);
    if (cmds.empty()) return kind == Kind::RegisterNodePower && request->cmd_list ? 1 : 0;

    std::string token;
    if (kind == Kind::RegisterNodePower) {
        link.setCallback(Callback::NodePower, request->cb_func, request->cb_context);
        link.startEvents(settings);
        std::optional<uint64_t> t = link.token(deadline);
        if (!t) {
            failAll(cmds, kMsgNoSubscription, cpName, link.downReason().c_str());
            return 1;
        }
        token = std::to_string(*t);
    }

    if (!link.sessionTurns().take(deadline)) {
        for (cmd_t* c : cmds) setTimeoutError(c, cpName, settings.callTimeoutMs);
        return 1;
    }
    struct Turn {
        SessionTurns& turns;
        ~Turn() { turns.give(); }
    } turn{link.sessionTurns()};
    Login login;
    std::string why;
    if (!findLogin(cp, &login, &why)) {
        link.closeSession();
        failAll(cmds, kMsgNoCredentials, cpName, why.c_str());
        return 1;
    }

    // The requests of the commands that have a target, in order.
    std::vector<std::string> lines;
    std::vector<cmd_t*> sent;
    for (cmd_t* c : cmds) {
        if (c->target_name == nullptr || *c->target_name == '\0') continue;
        std::vector<std::string> words{verb};
        if (kind == Kind::RegisterNodePower) words.push_back(token);
        words.push_back(c->target_name);
        lines.push_back(simsp::joinLine(words));
        sent.push_back(c);
    }

    int failed = 0;
    SessionError error;
    size_t answered = 0;
    const CommandSession::AnswerFn onAnswer = [&](size_t i, const std::vector<std::string>& a) {
        return takeAnswer(sent[i], kind, cpName, a, &failed);
    };
    // A kept session serves when it is still in good order and logged in as the credentials
    // are now; a control point may have closed it meanwhile without a word reaching us, so a
    // kept session that ends before its first answer is replaced by a new one (nothing has
    // been answered, so nothing is sent twice that the control point acknowledged).
    std::unique_ptr<CommandSession> session = link.takeSession();
    bool reused = session != nullptr && session->usable() && session->loggedInAs(login);
    if (!reused && session != nullptr) session->close();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!reused) {
            session = std::make_unique<CommandSession>();
            if (!session->open(cp, settings.port, login, deadline, &error)) {
                for (cmd_t* c : cmds) setSessionError(c, cpName, error, settings.callTimeoutMs);
                return 1;
            }
        }
        answered = lines.empty() ? 0 : session->pipeline(lines, deadline, onAnswer, &error);
        if (answered > 0 || answered == lines.size() || !reused || error.kind != Failure::Closed)
            break;
        session->close();
        reused = false;
    }

    // Commands after the first unanswered request get the session's error; commands without a
    // target before it get their own.
    bool broken = false;
    size_t next = 0;
    for (cmd_t* c : cmds) {
        const bool hasTarget = next < sent.size() && sent[next] == c;
        if (hasTarget && next++ >= answered) broken = true;
        if (broken) {
            setSessionError(c, cpName, error, settings.callTimeoutMs);
            failed = 1;
        } else if (!hasTarget) {
            setError(c, kMsgNoTarget, cpName, c->hostname != nullptr ? c->hostname : "(null)");
            failed = 1;
        }
    }
    if (answered == lines.size() && session->usable())
        link.keepSession(std::move(session));
    else
        session->close();
    return failed;
}

int runAction(const char* actionText, hwc* request) {
    if (request == nullptr) return 1;
    std::vector<cmd_t*> all;
    for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next) all.push_back(c);
    const char* cp = request->hcp_hostname;
    Settings settings;
    std::string why;
    if (!PluginState::instance().ready(&settings, &why)) {
        failAll(all, kMsgNotInitialised, cp, why.c_str());
        return 1;
    }
    if (cp == nullptr || *cp == '\0') {
        failAll(all, kMsgNoControlPoint, cp);
        return 1;
    }
    const std::string action = actionText != nullptr ? actionText : "";
    std::shared_ptr<ControlPointLink> link = PluginState::instance().link(cp);

    if (action == HC_ACTION_REG_CONN_LOST || action == HC_ACTION_REG_RECONNECT) {
        link->setCallback(
            action == HC_ACTION_REG_CONN_LOST ? Callback::ConnectionLost : Callback::Reconnect,
            request->cb_func, request->cb_context);
        link->startEvents(settings);
        for (cmd_t* c : all) c->result = 0;
        return 0;
    }
    if (action == HC_ACTION_UNREGISTER) {
        link->clearCallbacks();
        link->stopEvents();
        for (cmd_t* c : all) c->result = 0;
        return 0;
    }
    Kind kind;
    const char* verb;
    if (!perNodeAction(action, &kind, &verb)) {
        failAll(all, kMsgUnsupported, cp, action.c_str());
        return 1;
    }
    return runPerNode(*link, settings, request, kind, verb);
}

// An error that escaped (memory ran out) becomes every command's error.
void failEscaped(hwc* request, const char* what) {
    if (request == nullptr) return;
    try {
        for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next)
            setError(c, kMsgInternal, request->hcp_hostname, what);
    } catch (...) {
        fprintf(stderr, "simsp power plug-in: cannot record an error: %s\n", what);
    }
}

}  // namespace

}  // namespace simsppower

extern "C" {

#if SIMSP_EVENTS
HC_EXPORT int events_supported = 1;
#endif

HC_EXPORT int hc_init(void) {
    try {
        return simsppower::PluginState::instance().init();
    } catch (const std::exception& e) {
        fprintf(stderr, "simsp power plug-in: hc_init: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "simsp power plug-in: hc_init failed\n");
    }
    return 1;
}

HC_EXPORT int hc_action(char* action, hwc* request) {
    try {
        return simsppower::runAction(action, request);
    } catch (const std::exception& e) {
        simsppower::failEscaped(request, e.what());
    } catch (...) {
        simsppower::failEscaped(request, "an unknown exception");
    }
    return 1;
}

HC_EXPORT int hc_cleanup(void) {
    try {
        return simsppower::PluginState::instance().cleanup();
    } catch (const std::exception& e) {
        fprintf(stderr, "simsp power plug-in: hc_cleanup: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "simsp power plug-in: hc_cleanup failed\n");
    }
    return 1;
}

}  // extern "C"
