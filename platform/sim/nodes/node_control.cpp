// The simulator's control socket (see node_control.h and README.md).
#include "node_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "element_words.h"
#include "node_console.h"
#include "sp_control.h"
#include "sp_words.h"

namespace simnodes {

namespace {

// Serves the control socket: one thread accepts connections, and each connection gets a thread
// that reads a line, has answer turn its words into a reply, and writes that back. Requests for
// all nodes go on to manageAll and those about entries to entryRequest; the others act on the one
// node named. The lists of descriptors and threads, guarded by mutex_, let stop end the open
// connections and wait for them. stopping_ is the common signal that wakes the accept loop, idle
// readers and pausing retries.
std::vector<std::string> err(const std::string& text) { return {"ERR", text}; }

}  // namespace

NodeControl::NodeControl(std::string simulator, std::vector<std::shared_ptr<Node>> nodes,
                         ServerContact server, std::function<void()> onStop, size_t numbered)
    : simulator_(std::move(simulator)),
      nodes_(std::move(nodes)),
      server_(std::move(server)),
      onStop_(std::move(onStop)),
      numbered_(numbered) {}

NodeControl::~NodeControl() { stop(); }

void NodeControl::start() {
    path_ = controlSocketPath(simulator_);
    // This can throw; since the thread starts last, stop then finds nothing to join and returns at
    // once.
    listenFd_ = simsp::listenControlSocket(path_, simulator_, 64);
    thread_ = std::thread([this] { loop(); });
}

void NodeControl::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop, and covers a
    // control that never started.
    if (!thread_.joinable()) return;
    stopping_.signal();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        // The accept thread ends before the lists are taken, so no connection can be added after
        // the swap.
        thread_.join();
    }
    std::vector<std::thread> servers;
    {
        // The lock is released before the joins below: each serve thread takes mutex_ on its way
        // out, and joining it with the lock held would deadlock.
        nimba::MutexLock lock(mutex_);
        // Shut down rather than closed, because the LineSocket in serve owns the descriptor. This
        // ends a blocked read or write; a listed descriptor is still open, so its number cannot
        // belong to something else.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        servers.swap(servers_);
    }
    for (std::thread& t : servers) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void NodeControl::loop() {
    for (int fd; (fd = simsp::acceptUntilStopped(listenFd_, stopping_)) >= 0;) {
        nimba::MutexLock lock(mutex_);
        // Listed before its thread starts, so serve finds its descriptor there when it ends.
        fds_.push_back(fd);
        servers_.emplace_back([this, fd] { serve(fd); });
    }
}

void NodeControl::serve(int fd) {
    simsp::LineSocket socket(fd);
    // The read below has no deadline, so an idle connection relies on this descriptor to notice
    // the stop.
    socket.setWakeFd(stopping_.fd());
    for (;;) {
        std::string line;
        if (socket.readLine(&line, simsp::never()) != simsp::Io::Ok) break;
        std::vector<std::string> words;
        std::vector<std::string> reply;
        bool stop = false;
        if (!simsp::splitLine(line, &words) || words.empty()) {
            // A line that cannot be split gets an error answer and the connection goes on.
            reply = err("not a request");
        } else {
            reply = answer(words, &stop);
        }
        // The limit keeps a client that does not read its answers from holding this thread for
        // good.
        if (socket.writeLine(simsp::joinLine(reply), simsp::after(std::chrono::seconds(10))) !=
            simsp::Io::Ok) {
            break;
        }
        // Acted on only after the reply went out, so the client sees its OK before the simulator
        // ends.
        if (stop) {
            onStop_();
            break;
        }
    }
    nimba::MutexLock lock(mutex_);
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
        if (*it == fd) {
            fds_.erase(it);
            break;
        }
    }
    // The socket closes as it goes out of scope, after the descriptor left the list.
}

std::shared_ptr<Node> NodeControl::find(const std::string& name) const {
    for (const auto& n : nodes_) {
        if (n->name() == name) return n;
    }
    return nullptr;
}

std::vector<std::string> NodeControl::manageAll(const std::vector<std::string>& words) {
    // MANAGE * <version> [retry=<n>] [pause=<ms>] [fields]: every node at once, each with its
    // own name and node id. With retry, a node whose request failed or was refused asks again
    // after a pause, as a node of a real cluster does, up to n more times: only an answer that
    // the server could not read the request (266) is final. The pause doubles after each
    // failure (up to 16 times the first), each drawn between its half and its whole so that
    // refused nodes do not come back all at once; the simulator's stop ends it.
    uint32_t version = static_cast<uint32_t>(std::strtoul(words[2].c_str(), nullptr, 10));
    long retries = 0, pauseMs = 1000;
    std::vector<std::string> fields;
    for (auto it = words.begin() + 3; it != words.end(); ++it) {
        // rfind with position 0 is a prefix test. Both prefixes have six characters, hence the
        // substr(6) below: "retry=5" leaves "5".
        long* option = it->rfind("retry=", 0) == 0   ? &retries
                       : it->rfind("pause=", 0) == 0 ? &pauseMs
                                                     : nullptr;
        if (option == nullptr) {
            fields.push_back(*it);
            continue;
        }
        const std::string value = it->substr(6);
        char* end = nullptr;
        *option = std::strtol(value.c_str(), &end, 10);
        // Refuses "retry=" and "retry=3x" as well as numbers out of range; an overflowing number
        // becomes LONG_MAX and fails the upper bound. That bound also keeps the longest pause, 16
        // * 3600000 = 57600000 ms, within the int that poll takes.
        if (value.empty() || *end != '\0' || *option < 0 || *option > 3600000)
            return err("not a count: " + *it);
    }
    ManageRequest parsed;
    std::string why;
    // Parsed once before any thread starts, so a bad field gives one error and no node sends a
    // request.
    if (!parseManage(fields, &parsed, &why)) return err(why);
    // One int per node, each written by its own thread. A vector<bool> would pack neighbours into
    // shared words, and those writes would race.
    std::vector<int> ok(nodes_.size(), 0);
    std::atomic<long> askedAgain{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        threads.emplace_back([&, i] {
            ManageRequest req = parsed;
            // Set after the copy of the parsed fields, so each node sends the given version and
            // the id of its own place.
            req.version = version;
            req.nodeId = defaultNodeId(numbered_ + i);
            // Seeded by place, so a run draws the same pauses again while the nodes differ. The +
            // 1 matters because this generator treats seed 0 as seed 1, which would give the first
            // two nodes equal sequences.
            std::minstd_rand random(static_cast<unsigned>(i + 1));
            // At least 1, since doubling a pause of 0 would never make it grow.
            long pause = std::max(pauseMs, 1L);
            for (long attempt = 0;; ++attempt) {
                Answer a = requestManagement(*nodes_[i], server_, req);
                ok[i] = a.size() > 1 && a[0] == "OK" && a[1] == "0";
                const bool unreadable = a.size() > 1 && a[0] == "OK" && a[1] == "266";
                // Attempts count from 0, so retry=2 allows three requests in all.
                if (ok[i] || unreadable || attempt >= retries) return;
                // With pause=1000 the first wait is 500 to 1000 ms, the next 1000 to 2000, and
                // from the fifth on 8000 to 16000.
                std::uniform_int_distribution<long> wait(pause / 2, pause);
                pollfd stop{stopping_.fd(), POLLIN, 0};
                // poll serves as the sleep: 0 means the time ran out, and more than 0 that stop
                // was signalled, which ends this node's attempts.
                if (::poll(&stop, 1, static_cast<int>(wait(random))) > 0) return;
                pause = std::min(pause * 2, std::max(pauseMs, 1L) * 16);
                ++askedAgain;
            }
        });
    }
    // The threads use this function's locals by reference, so all must end before it returns;
    // after the joins ok can be read without a lock.
    for (std::thread& t : threads) t.join();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    size_t good = 0;
    for (int v : ok) good += v;
    // The words are nodes managed, nodes not managed, elapsed milliseconds and repeated requests.
    // With 8 nodes of which 6 succeeded they begin "OK 6 2".
    return {"OK", std::to_string(good), std::to_string(nodes_.size() - good), std::to_string(ms),
            std::to_string(askedAgain.load())};
}

std::vector<std::string> NodeControl::answer(const std::vector<std::string>& w, bool* stop) {
    *stop = false;
    const std::string& op = w[0];
    if (op == "PING" && w.size() == 1) return {"OK"};
    if (op == "PID" && w.size() == 1) return {"OK", std::to_string(::getpid())};
    if (op == "STOP" && w.size() == 1) {
        *stop = true;
        return {"OK"};
    }
    if (op == "NODES" && w.size() == 1) {
        std::vector<std::string> out{"OK"};
        for (const auto& n : nodes_) out.push_back(n->name());
        return out;
    }
    // Must come before the lookup by name, which would take "*" for an unknown node.
    if (op == "MANAGE" && w.size() >= 3 && w[1] == "*") return manageAll(w);
    // These also accept "*", so entryRequest picks its nodes itself.
    if (op == "TRUST" || op == "ENTRY" || op == "SYNCANSWER" || op == "SYNCSEEN") {
        return entryRequest(w);
    }
    if (w.size() < 2) return err("unknown request or wrong number of words");
    std::shared_ptr<Node> node = find(w[1]);
    if (!node) return err("no node " + w[1]);
    // The loop ends because find returned a pointer out of nodes_. The place gives the node its
    // default node id.
    size_t index = 0;
    while (nodes_[index] != node) ++index;
    if (op == "ADDRESS" && w.size() == 2) return {"OK", node->addressText()};
    if (op == "KEYS" && w.size() == 2) {
        return {"OK", node->privateKeyFile(), node->publicKeyFile()};
    }
    if (op == "SERVERKEY" && w.size() == 2) {
        // Tells only the token's length, 0 while the node has none.
        return {"OK", std::to_string(node->serverToken().size())};
    }
    if (op == "FAULT" && (w.size() == 3 || w.size() == 4)) {
        if (w[2] == "none" && w.size() == 3) {
            node->setFault(Fault::None, 0);
        } else if (w[2] == "silent" && w.size() == 3) {
            node->setFault(Fault::Silent, 0);
        } else if (w[2] == "slow" && w.size() == 4) {
            char* end = nullptr;
            long ms = std::strtol(w[3].c_str(), &end, 10);
            if (w[3].empty() || *end != '\0' || ms < 0 || ms > 3600000) return err("not a delay");
            node->setFault(Fault::Slow, static_cast<int>(ms));
        } else {
            return err("FAULT <node> none|silent|slow <ms>");
        }
        return {"OK"};
    }
    if (op == "MANAGE" && w.size() >= 3) {
        ManageRequest req;
        // Version and default node id are in place before parseManage works on the same request,
        // whereas manageAll sets them after parsing.
        req.version = static_cast<uint32_t>(std::strtoul(w[2].c_str(), nullptr, 10));
        req.nodeId = defaultNodeId(numbered_ + index);
        std::string why;
        if (!parseManage(std::vector<std::string>(w.begin() + 3, w.end()), &req, &why)) {
            return err(why);
        }
        return requestManagement(*node, server_, req);
    }
    if ((op == "SETACL" || op == "CLEARACL") && w.size() >= 2) {
        ConsoleRequest req;
        std::string why;
        if (!parseConsole(std::vector<std::string>(w.begin() + 2, w.end()), &req, &why))
            return err(why);
        return op == "SETACL" ? requestSetACL(*node, server_, req)
                              : requestClearACL(*node, server_, req);
    }
    if (op == "MALFORMED" && w.size() == 3) {
        if (!isMalformedKind(w[2])) return err("unknown malformed request " + w[2]);
        return requestMalformed(*node, server_, defaultNodeId(numbered_ + index), w[2]);
    }
    if (op == "SESSION" && (w.size() == 2 || w.size() == 3)) {
        std::string key = w.size() == 3 ? w[2] : "own";
        if (key != "own" && key != "stranger") return err("SESSION <node> [own|stranger]");
        return checkSession(*node, server_, key);
    }
    return err("unknown request or wrong number of words");
}

std::vector<std::string> NodeControl::entryRequest(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (w.size() < 2) return err(op + " needs a node");
    std::vector<std::shared_ptr<Node>> targets;
    if (w[1] == "*") {
        targets = nodes_;
    } else if (auto n = find(w[1])) {
        targets.push_back(n);
    } else {
        return err("no node " + w[1]);
    }
    size_t done = 0;
    if (op == "TRUST" && w.size() == 3) {
        // The server's public host token in hexadecimal: the node takes the server's proofs
        // as a management answer would have taught it.
        std::string token;
        if (!tokenOfWord(w[2], &token)) return err("not a hexadecimal token");
        for (auto& n : targets) n->setServerToken(token);
        return {"OK", std::to_string(targets.size())};
    }
    if (op == "ENTRY" && w.size() >= 3) {
        const std::string& what = w[2];
        // Shows one entry only; with several targets "show" falls through to the usage error in
        // the loop.
        if (what == "show" && w.size() == 3 && targets.size() == 1) {
            EntryState s = targets[0]->entry().state();
            // "-" stands for an empty host name so that its place in the answer is not blank.
            return {"OK", s.defined ? "1" : "0", s.hostname.empty() ? "-" : s.hostname,
                    std::to_string(s.configChanged), s.garbled ? "1" : "0"};
        }
        std::optional<std::string> host;
        if (w.size() == 4) host = w[3];
        if (w.size() > 4 || ((what == "remove" || what == "garble") && host)) {
            return err("ENTRY <node|*> define|change [hostname] | remove | garble | show");
        }
        // The operation is the same for each target, so an unknown one returns at the first node,
        // before anything was changed.
        for (auto& n : targets) {
            ManagementEntry& e = n->entry();
            if (what == "define") {
                e.define(host ? *host : server_.host);
                ++done;
            } else if (what == "change") {
                // The bool adds 1 or 0, so done counts the nodes that had an entry: "change" on
                // three nodes, one without an entry, answers "OK 2".
                done += e.change(host);
            } else if (what == "remove") {
                done += e.remove();
            } else if (what == "garble") {
                done += e.garble();
            } else {
                return err("ENTRY <node|*> define|change [hostname] | remove | garble | show");
            }
        }
        return {"OK", std::to_string(done)};
    }
    if (op == "SYNCANSWER" && w.size() >= 2) {
        // none: an answer without data; otherwise (attribute id)=(element word) pairs.
        bool empty = w.size() == 3 && w[2] == "none";
        // The words are parsed anew for each node because the pairs are moved into its entry. A
        // bad word is found at the first node, before an answer was set.
        for (auto& n : targets) {
            std::vector<std::pair<int32_t, nimba::wbx::OwnedValue>> pairs;
            for (size_t i = 2; i < w.size() && !empty; ++i) {
                size_t eq = w[i].find('=');
                nimba::wbx::OwnedValue v;
                char* end = nullptr;
                long id = eq == std::string::npos ? 0 : std::strtol(w[i].c_str(), &end, 10);
                // The number must end exactly at the '=': "12=" and a value passes, "12x=" does
                // not.
                if (eq == std::string::npos || end != w[i].c_str() + eq ||
                    !parseElementWord(w[i].substr(eq + 1), &v)) {
                    return err("not <attribute id>=<value>: " + w[i]);
                }
                pairs.emplace_back(static_cast<int32_t>(id), std::move(v));
            }
            n->entry().setSyncAnswer(std::move(pairs), empty);
        }
        return {"OK", std::to_string(targets.size())};
    }
    if (op == "SYNCSEEN" && w.size() == 2 && targets.size() == 1) {
        std::vector<std::string> out{"OK"};
        for (auto& word : targets[0]->entry().lastSync()) out.push_back(word);
        return out;
    }
    return err("unknown request or wrong number of words");
}

}  // namespace simnodes
