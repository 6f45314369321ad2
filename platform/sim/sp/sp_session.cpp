// One connection to a simulated control point (see sp_session.h and README.md).
#include "sp_session.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>

#include "sp_words.h"

namespace simsp {

namespace {

// How long one answer may take to go out before the connection is given up (a client that
// reads nothing must not hold a session thread for ever).
constexpr std::chrono::seconds kSendLimit{10};

// At most 19 digits: 9999999999999999999 is below the 64-bit limit of 18446744073709551615, so
// strtoull() cannot overflow. The digit test keeps out the signs and leading blanks it would
// accept. *token is untouched on failure.
bool parseToken(const std::string& text, uint64_t* token) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *token = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool SpSession::pause(int ms) {
    if (ms <= 0) return true;
    auto end = after(std::chrono::milliseconds(ms));
    for (;;) {
        // Worked out afresh on each pass, so an interrupted poll() waits only for the rest: 200 ms
        // interrupted after 150 leaves 50. Rounding up makes a remaining 0.4 ms count as 1; cut to
        // 0, it would end the wait early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return true;
        pollfd p{stopFd_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return false;
        // Any other poll() failure cuts the wait short but lets the line go out.
        if (n < 0 && errno != EINTR) return true;
    }
}

// Delay and fault are read for each line, so a change by the control command reaches connections
// that are already open. Callers pass the result up to run(), where false ends the session.
bool SpSession::send(const std::string& line) {
    const int delay = cp_.delayMs();
    std::string out = line;
    switch (cp_.fault()) {
        case Fault::Refuse:
        case Fault::Drop:
            return false;
        case Fault::Timeout:
            // True keeps the session alive: it goes on reading requests while the client waits in
            // vain.
            return true;  // read, never answered
        case Fault::Garbage:
            out = kGarbageLine;
            break;
        case Fault::None:
            break;
    }
    if (!pause(delay)) return false;
    socket_.queueLine(out);
    // With a delay every line leaves after its own wait; without, the answers of requests
    // that came together leave together (flush()).
    return delay > 0 ? flush() : true;
}

// The limit starts anew with each flush; running out of time ends the connection like any other
// failure.
bool SpSession::flush() { return socket_.flush(after(kSendLimit)) == Io::Ok; }

bool SpSession::sendWords(const std::vector<std::string>& words) { return send(joinLine(words)); }

void SpSession::run() {
    cp_.countConnection();
    if (!sendWords({kGreeting, kProtocolVersion, cp_.name()}) || !flush()) return;
    std::shared_ptr<Subscription> subscription;
    for (;;) {
        // Requests are answered in turn; the answers go out when no further request has
        // come with them, so a client that sends many at once gets them in few writes.
        if (!socket_.lineReady() && !flush()) return;
        std::string line;
        Io io = socket_.readLine(&line, never());
        if (io == Io::TooLong) {
            sendWords({"ERR", kErrBadRequest, "line too long"});
            flush();
            return;
        }
        if (io != Io::Ok) {
            flush();
            return;
        }
        cp_.countRequest();
        Fault fault = cp_.fault();
        if (fault == Fault::Drop || fault == Fault::Refuse) return;
        std::vector<std::string> words;
        // A line that cannot be split, or has no words, gets an error but does not end the
        // session.
        bool ok = splitLine(line, &words) && !words.empty()
                      ? handle(words, &subscription)
                      : sendWords({"ERR", kErrBadRequest, "not a request"});
        if (!ok) {
            // BYE only queues its "OK" before handle() returns false; without this flush the
            // client would not get it.
            flush();
            return;
        }
        if (subscription) {
            // The answer with the token must leave before the first event. From here the
            // connection does not go back to handle(), and the subscription is removed however the
            // stream ends.
            if (flush()) streamEvents(subscription);
            cp_.unsubscribe(subscription->token());
            return;
        }
    }
}

// BYE and LOGIN come before the login check, and everything below it needs loggedIn_. Error
// answers return what send() returns, so a bad request alone does not close the connection.
bool SpSession::handle(const std::vector<std::string>& words,
                       std::shared_ptr<Subscription>* subscription) {
    const std::string& verb = words[0];
    const size_t args = words.size() - 1;
    auto bad = [&](const char* why) { return sendWords({"ERR", kErrBadRequest, why}); };
    auto noNode = [&](const std::string& ident) {
        return sendWords({"ERR", kErrNoNode, "no node " + ident});
    };

    if (verb == "BYE") {
        sendWords({"OK"});
        return false;
    }
    if (verb == "LOGIN") {
        if (args != 2) return bad("LOGIN takes a user id and a password");
        // The latest LOGIN counts: a refused one after an accepted one logs the session out.
        loggedIn_ = cp_.login(words[1], words[2]);
        return loggedIn_ ? sendWords({"OK"}) : sendWords({"ERR", kErrLogin, "login refused"});
    }
    if (!loggedIn_) return sendWords({"ERR", kErrLogin, "log in first"});

    if (verb == "QUERY") {
        if (args != 1) return bad("QUERY takes a node");
        std::optional<bool> on = cp_.state(words[1]);
        // Two answers in one value: an empty optional means no such node, while a present false
        // means the node is off.
        if (!on) return noNode(words[1]);
        return sendWords({"OK", *on ? "on" : "off"});
    }
    if (verb == "NODES") {
        if (args != 0) return bad("NODES takes nothing");
        std::vector<std::string> out = {"OK"};
        for (const std::string& id : cp_.nodeIds()) out.push_back(id);
        return sendWords(out);
    }
    if (verb == "ON" || verb == "OFF" || verb == "REBOOT") {
        if (args != 1) return bad("a power request takes a node");
        bool found = verb == "REBOOT" ? cp_.reboot(words[1]) : cp_.setPower(words[1], verb == "ON");
        return found ? sendWords({"OK"}) : noNode(words[1]);
    }
    if (verb == "SUBSCRIBE") {
        if (args != 0) return bad("SUBSCRIBE takes nothing");
        auto sub = cp_.subscribe();
        if (!sendWords({"OK", std::to_string(sub->token())})) {
            // run() does not know of the subscription yet, so it must be removed here or it would
            // stay registered after the connection ends.
            cp_.unsubscribe(sub->token());
            return false;
        }
        *subscription = sub;
        return true;
    }
    if (verb == "REGISTER") {
        if (args != 2) return bad("REGISTER takes a subscription and a node");
        uint64_t token = 0;
        // The token comes from SUBSCRIBE on another connection, since that one now carries events
        // only. A malformed token, an unknown subscription and an unknown node all give "OK 1",
        // not an ERR; success gives "OK 0".
        bool registered = parseToken(words[1], &token) && cp_.registerNode(token, words[2]);
        return sendWords({"OK", registered ? "0" : "1"});
    }
    return bad("unknown request");
}

void SpSession::streamEvents(const std::shared_ptr<Subscription>& subscription) {
    // Lets one readLine() wait for both the client and new events; it returns Io::Woken for the
    // latter.
    socket_.setWakeFd(subscription->wakeFd());
    for (;;) {
        std::string line;
        Io io = socket_.readLine(&line, never());
        if (io == Io::Woken) {
            // Events pass through send() like answers: each has its own delay, Garbage replaces
            // it, and under Timeout it is dropped while the stream goes on. Without a delay the
            // batch leaves in the flush below.
            for (const std::string& event : subscription->take())
                if (!send(event)) return;
            if (!flush()) return;
            continue;
        }
        if (io != Io::Ok) return;
        // A subscription takes no request but BYE.
        std::vector<std::string> words;
        // BYE counts only when it stands alone; "BYE now" gets the error below, and the stream
        // continues.
        if (splitLine(line, &words) && words.size() == 1 && words[0] == "BYE") {
            sendWords({"OK"});
            flush();
            return;
        }
        if (!sendWords({"ERR", kErrBadRequest, "a subscription takes no request"}) || !flush())
            return;
    }
}

}  // namespace simsp
