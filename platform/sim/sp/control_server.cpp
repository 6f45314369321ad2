// The simulator's control socket (see control_server.h and README.md).
#include "control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sp_control.h"
#include "sp_words.h"

namespace simsp {

namespace {

// Serves control requests on one thread: loop() accepts a connection, serveConnection() reads its
// lines and writes the replies, and answer() carries each request out on the shared
// ServiceProcessor objects. Those objects do their own locking, so nothing is locked here. stop()
// wakes the thread through stopping_ before it joins it, and closes and unlinks the socket last.
constexpr std::chrono::seconds kLineLimit{5};

// Takes whole decimal text from 0 to 3600000 (one hour): "250" gives 250, while "", "5s" and "-1"
// are refused and leave *ms untouched. A number too large for long is clamped by strtol and then
// fails the range check.
bool parseMs(const std::string& text, int* ms) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 3600000) return false;
    *ms = static_cast<int>(v);
    return true;
}

}  // namespace

ControlServer::ControlServer(std::string simulator,
                             std::vector<std::shared_ptr<ServiceProcessor>> cps,
                             std::function<void()> onStop)
    : simulator_(std::move(simulator)), cps_(std::move(cps)), onStop_(std::move(onStop)) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::start() {
    path_ = controlSocketPath(simulator_);
    listenFd_ = listenControlSocket(path_, simulator_, 16);
    thread_ = std::thread([this] { loop(); });
}

void ControlServer::stop() {
    // Makes a repeated stop(), or one without a started thread, do nothing, so the destructor can
    // call it in any case.
    if (!thread_.joinable()) return;
    stopping_.signal();
    // A thread cannot join itself, and onStop_ runs on the control thread.
    if (thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else
        thread_.detach();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void ControlServer::loop() {
    // The next connection is accepted only when this one has ended, so a client that stays
    // connected holds up the others.
    for (int fd; (fd = acceptUntilStopped(listenFd_, stopping_)) >= 0;) serveConnection(fd);
}

void ControlServer::serveConnection(int fd) {
    LineSocket socket(fd);
    // Lets stop() interrupt the wait for a request, which could otherwise delay the join by up to
    // ten minutes.
    socket.setWakeFd(stopping_.fd());
    for (;;) {
        std::string line;
        if (socket.readLine(&line, after(std::chrono::minutes(10))) != Io::Ok) return;
        std::vector<std::string> words;
        bool stop = false;
        // A line that is empty or cannot be split gets an ERR reply and the connection stays open;
        // answer() may therefore rely on w[0].
        std::vector<std::string> out = splitLine(line, &words) && !words.empty()
                                           ? answer(words, &stop)
                                           : std::vector<std::string>{"ERR", "not a request"};
        if (socket.writeLine(joinLine(out), after(kLineLimit)) != Io::Ok) return;
        // Acted on only after the OK was written, so the client has its reply before the shutdown
        // begins.
        if (stop) {
            if (onStop_) onStop_();
            return;
        }
    }
}

ServiceProcessor* ControlServer::find(const std::string& name) {
    for (const auto& cp : cps_)
        if (cp->name() == name) return cp.get();
    return nullptr;
}

// Verb and word count are matched together, so a known verb with too many or too few words ends in
// an ERR. {"STATE", "cp1", "n1"} passes both lookups and gives {"OK", "on"} for a node that is on.
std::vector<std::string> ControlServer::answer(const std::vector<std::string>& w, bool* stop) {
    const std::string& verb = w[0];
    auto err = [](const std::string& why) { return std::vector<std::string>{"ERR", why}; };
    if (verb == "PING" && w.size() == 1) return {"OK"};
    if (verb == "PID" && w.size() == 1) return {"OK", std::to_string(::getpid())};
    if (verb == "STOP" && w.size() == 1) {
        *stop = true;
        return {"OK"};
    }
    if (verb == "CPS" && w.size() == 1) {
        std::vector<std::string> out{"OK"};
        for (const auto& cp : cps_) out.push_back(cp->name());
        return out;
    }
    // The requests below name a control point in w[1], which this check keeps in range.
    if (w.size() < 2) return err("unknown request or wrong number of words: " + verb);
    ServiceProcessor* cp = find(w[1]);
    if (cp == nullptr) return err("no control point " + w[1]);

    if (verb == "ADDRESS" && w.size() == 2) return {"OK", cp->addressText()};
    if (verb == "NODES" && w.size() == 2) {
        std::vector<std::string> out{"OK"};
        for (const std::string& id : cp->nodeIds()) out.push_back(id);
        return out;
    }
    if (verb == "STATE" && w.size() == 3) {
        std::optional<bool> on = cp->state(w[2]);
        if (!on) return err("no node " + w[2]);
        return {"OK", *on ? "on" : "off"};
    }
    if (verb == "POWER" && w.size() == 4 && (w[3] == "on" || w[3] == "off")) {
        if (!cp->setPower(w[2], w[3] == "on")) return err("no node " + w[2]);
        return {"OK"};
    }
    if (verb == "FAULT" && w.size() == 3) {
        Fault fault;
        if (!parseFault(w[2], &fault)) return err("no fault " + w[2]);
        cp->setFault(fault);
        return {"OK"};
    }
    if (verb == "DELAY" && w.size() == 3) {
        int ms;
        if (!parseMs(w[2], &ms)) return err("not milliseconds: " + w[2]);
        cp->setDelayMs(ms);
        return {"OK"};
    }
    // Two words remove the credentials, after which login() accepts any user; four words set a new
    // pair.
    if (verb == "CREDS" && (w.size() == 2 || w.size() == 4)) {
        if (w.size() == 2)
            cp->setCredentials(std::nullopt);
        else
            cp->setCredentials(std::make_pair(w[2], w[3]));
        return {"OK"};
    }
    if (verb == "STATS" && w.size() == 2) {
        // One copy made under the lock, so the four counters belong to the same moment; the
        // subscriber count is read separately.
        Counters c = cp->counters();
        return {"OK",
                "connections",
                std::to_string(c.connections),
                "logins",
                std::to_string(c.logins),
                "refused",
                std::to_string(c.refusedLogins),
                "requests",
                std::to_string(c.requests),
                "subscribers",
                std::to_string(cp->subscriberCount())};
    }
    return err("unknown request or wrong number of words: " + verb);
}

}  // namespace simsp
