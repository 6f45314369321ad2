// The simulator as its clients see it: a real simsp process, reached by the names of its hosts
// block through the platform's look-up, speaking the line protocol of README.md: command
// sessions, credentials, subscriptions and their events, faults and their end, and the hosts
// block over the simulator's life.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

#include "cu/cu.h"
#include "cu/root.h"
#include "line_socket.h"
#include "simulator.h"
#include "sp_words.h"

namespace {

using simsp::Io;
using simsp::testing::Simulator;
using Words = std::vector<std::string>;

constexpr char kConfig[] =
    "cp sp1\n"
    "node n1 1*M1*S1 on\n"
    "node n2 2*M2*S%20two off\n"
    "cp sp2\n"
    "node x - off\n";

// The address a name has for the platform's look-up ("" when none).
std::string resolve(const std::string& name) {
    hostent* he = nullptr;
    if (cu_gethostbyname_1(name.c_str(), &he) != 0 || he == nullptr) return "";
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, he->h_addr_list[0], text, sizeof text);
}

uint16_t port() {
    uint16_t p = 0;
    simsp::portSetting(&p);
    return p;
}

// One connection to a control point, by its name.
class Client {
  public:
    Io open(const std::string& cp) {
        in_addr a{};
        if (inet_pton(AF_INET, resolve(cp).c_str(), &a) != 1) return Io::Failed;
        return simsp::LineSocket::connectTo(a, port(), simsp::after(std::chrono::seconds(5)),
                                            &socket_);
    }
    // The next line's words; {"<timed out>"}, {"<closed>"} or {"<not words>", line} otherwise.
    Words next(int ms = 10000) {
        std::string line;
        Io io = socket_.readLine(&line, simsp::after(std::chrono::milliseconds(ms)));
        if (io == Io::TimedOut) return {"<timed out>"};
        if (io != Io::Ok) return {"<closed>"};
        Words w;
        if (!simsp::splitLine(line, &w)) return {"<not words>", line};
        return w;
    }
    Words ask(const Words& request, int ms = 10000) {
        if (socket_.writeLine(simsp::joinLine(request), simsp::after(std::chrono::seconds(5))) !=
            Io::Ok)
            return {"<closed>"};
        return next(ms);
    }
    bool sendRaw(const std::string& line) {
        return socket_.writeLine(line, simsp::after(std::chrono::seconds(5))) == Io::Ok;
    }
    // Opens, reads the greeting and logs in.
    void login(const std::string& cp, const std::string& user = "u", const std::string& pw = "p") {
        ASSERT_EQ(open(cp), Io::Ok);
        ASSERT_EQ(next(), (Words{"SIMSP", "1", cp}));
        ASSERT_EQ(ask({"LOGIN", user, pw}), (Words{"OK"}));
    }

  private:
    simsp::LineSocket socket_;
};

// Runs a program; its exit status and standard output.
std::pair<int, std::string> run(Words argv) {
    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) != pid) return {-1, text};
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

std::string hostsFile() {
    std::ifstream in(nimba::rooted("/etc/hosts"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether a line of the hosts file names `name` (after its address, before any comment).
bool fileNames(const std::string& name) {
    std::istringstream lines(hostsFile());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;  // the address
        while (words >> word)
            if (word == name) return true;
    }
    return false;
}

TEST(SimspProtocol, HostsBlockNamesEveryControlPointForTheSimulatorsLife) {
    auto a = std::make_unique<Simulator>(kConfig, "alpha");
    Simulator b("cp spb 127.1.200.7\nnode 1 - on\n", "beta");
    EXPECT_EQ(resolve("sp1"), a->address("sp1"));
    EXPECT_EQ(resolve("sp2"), a->address("sp2"));
    EXPECT_NE(resolve("sp1"), resolve("sp2"));
    EXPECT_EQ(resolve("spb"), "127.1.200.7");
    EXPECT_EQ(resolve("sp1").rfind("127.1.", 0), 0u);

    // A second simulator of a name that runs refuses to start and leaves the file alone.
    const std::string before = hostsFile();
    EXPECT_THROW(Simulator("cp other\n", "alpha"), std::runtime_error);
    EXPECT_EQ(hostsFile(), before);

    EXPECT_EQ(a->stop(SIGTERM), 0);
    EXPECT_FALSE(fileNames("sp1"));
    EXPECT_EQ(hostsFile().find("simsp:alpha"), std::string::npos);
    EXPECT_EQ(resolve("spb"), "127.1.200.7");

    // One killed without a chance to clean up leaves its block; its next start replaces it.
    Simulator c(kConfig, "gamma");
    c.stop(SIGKILL);
    Simulator d(kConfig, "gamma");
    const std::string text = hostsFile();
    EXPECT_EQ(text.find("# begin simsp:gamma"), text.rfind("# begin simsp:gamma"));
    EXPECT_EQ(resolve("sp1"), d.address("sp1"));
}

// A test process that dies without stopping its simulator takes it along: the simulator's
// standard input ends, and it stops as on SIGTERM, removing its block.
TEST(SimspProtocol, SimulatorEndsWithTheProcessThatStartedIt) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        try {
            Simulator sim(kConfig, "orphan");
            std::string addr = sim.address("sp1");
            (void)!write(report[1], addr.data(), addr.size());
            _exit(0);  // the simulator's parent ends here, and its Simulator is never stopped
        } catch (...) {
        }
        _exit(1);
    }
    close(report[1]);
    char buf[64] = {};
    ssize_t n = read(report[0], buf, sizeof buf - 1);
    close(report[0]);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_GT(n, 0) << "the child could not start its simulator";
    // _exit above skipped the destructor: only the lifeline can end the simulator.
    EXPECT_TRUE(simsp::testing::waitUntil([] { return !fileNames("sp1"); }));
    EXPECT_EQ(hostsFile().find("simsp:orphan"), std::string::npos);
}

TEST(SimspProtocol, CommandSession) {
    Simulator sim(kConfig);
    Client c;
    ASSERT_EQ(c.open("sp1"), Io::Ok);
    struct Step {
        Words request, answer;
    } steps[] = {
        {{}, {"SIMSP", "1", "sp1"}},
        {{"QUERY", "n1"}, {"ERR", "401", "log in first"}},
        {{"LOGIN", "anyone", "any password"}, {"OK"}},  // no credentials set: any login
        {{"QUERY", "n1"}, {"OK", "on"}},
        {{"NODES"}, {"OK", "n1", "n2"}},
        {{"NODES", "n1"}, {"ERR", "400", "NODES takes nothing"}},
        {{"QUERY", "2*M2*S two"}, {"OK", "off"}},  // by MTMS
        {{"QUERY", "n3"}, {"ERR", "404", "no node n3"}},
        {{"OFF", "n1"}, {"OK"}},
        {{"QUERY", "1*M1*S1"}, {"OK", "off"}},
        {{"ON", "2*M2*S two"}, {"OK"}},
        {{"QUERY", "n2"}, {"OK", "on"}},
        {{"REBOOT", "n1"}, {"OK"}},
        {{"QUERY", "n1"}, {"OK", "on"}},
        {{"ON", "x"}, {"ERR", "404", "no node x"}},  // sp2's node, not sp1's
        {{"QUERY"}, {"ERR", "400", "QUERY takes a node"}},
        {{"query", "n1"}, {"ERR", "400", "unknown request"}},
        {{"BYE"}, {"OK"}},
        {{"QUERY", "n1"}, {"<closed>"}},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.request.empty() ? c.next() : c.ask(s.request), s.answer)
            << (s.request.empty() ? "greeting" : s.request[0]);
    EXPECT_EQ(sim.state("sp1", "n1"), "on");
    EXPECT_EQ(sim.state("sp1", "n2"), "on");

    Client raw;
    raw.login("sp1");
    EXPECT_EQ((raw.sendRaw("QUERY %ZZ"), raw.next()), (Words{"ERR", "400", "not a request"}));
    EXPECT_EQ((raw.sendRaw(std::string(simsp::kMaxLine + 10, 'A')), raw.next()),
              (Words{"ERR", "400", "line too long"}));
    EXPECT_EQ(raw.next(), Words{"<closed>"});
}

// Requests that arrive together (a client that does not wait for each answer) are answered
// one by one in their order, the failing ones included, and the connection goes on after them.
TEST(SimspProtocol, PipelinedRequestsAreAnsweredInTurn) {
    Simulator sim(kConfig);
    Client c;
    c.login("sp1");
    struct Step {
        std::string request;
        Words answer;
    } steps[] = {
        {"QUERY n1", {"OK", "on"}},
        {"OFF n1", {"OK"}},
        {"QUERY n3", {"ERR", "404", "no node n3"}},
        {"QUERY n1", {"OK", "off"}},
        {"QUERY %ZZ", {"ERR", "400", "not a request"}},
        {"ON 2*M2*S%20two", {"OK"}},
        {"QUERY", {"ERR", "400", "QUERY takes a node"}},
        {"QUERY n2", {"OK", "on"}},
        {"REBOOT n1", {"OK"}},
        {"QUERY n1", {"OK", "on"}},
    };
    // Many rounds of the steps in one write, more than one read of the control point's.
    constexpr int kRounds = 60;
    std::string all;
    for (int r = 0; r < kRounds; ++r)
        for (const Step& s : steps) all += (all.empty() ? "" : "\n") + s.request;
    ASSERT_TRUE(c.sendRaw(all + "\nBYE"));
    for (int r = 0; r < kRounds; ++r)
        for (const Step& s : steps)
            ASSERT_EQ(c.next(), s.answer) << "round " << r << " " << s.request;
    EXPECT_EQ(c.next(), Words{"OK"});
    EXPECT_EQ(c.next(), Words{"<closed>"});
    EXPECT_EQ(sim.state("sp1", "n1"), "on");
    EXPECT_EQ(sim.state("sp1", "n2"), "on");
}

TEST(SimspProtocol, CredentialsAreCheckedOnlyWhenSet) {
    Simulator sim("cp sp1\ncreds admin s%20cret\nnode n1 - on\n");
    struct Case {
        std::string user, password;
        bool accepted;
    } cases[] = {{"admin", "s cret", true},
                 {"admin", "wrong", false},
                 {"other", "s cret", false},
                 {"admin", "s cret ", false}};
    for (const Case& c : cases) {
        Client cl;
        ASSERT_EQ(cl.open("sp1"), Io::Ok);
        cl.next();
        const Words expected = c.accepted ? Words{"OK"} : Words{"ERR", "401", "login refused"};
        EXPECT_EQ(cl.ask({"LOGIN", c.user, c.password}), expected) << c.user << "/" << c.password;
        if (!c.accepted) {
            EXPECT_EQ(cl.ask({"QUERY", "n1"}), (Words{"ERR", "401", "log in first"}));
        }
    }
    auto stats = sim.stats("sp1");
    EXPECT_EQ(stats["logins"], 1u);
    EXPECT_EQ(stats["refused"], 3u);

    sim.noCredentials("sp1");
    Client any;
    any.login("sp1", "who", "ever");
    sim.credentials("sp1", "new", "pw");
    Client changed;
    changed.login("sp1", "new", "pw");
}

TEST(SimspProtocol, SubscriptionCarriesEventsOfRegisteredNodesUnderTheirIdentifiers) {
    Simulator sim(kConfig);
    Client sub;
    sub.login("sp1");
    Words ok = sub.ask({"SUBSCRIBE"});
    ASSERT_EQ(ok.size(), 2u);
    ASSERT_EQ(ok[0], "OK");
    const std::string token = ok[1];
    EXPECT_EQ(sim.stats("sp1")["subscribers"], 1u);

    {
        Client cmd;
        cmd.login("sp1");
        struct Case {
            std::string token, ident, answer;
        } cases[] = {{token, "n1", "0"}, {token, "2*M2*S two", "0"},  // by MTMS
                     {token, "n9", "1"},                              // no such node
                     {token, "x", "1"},   // another control point's node
                     {"999", "n1", "1"},  // no such subscription
                     {"abc", "n1", "1"}};
        for (const Case& c : cases)
            EXPECT_EQ(cmd.ask({"REGISTER", c.token, c.ident}), (Words{"OK", c.answer})) << c.ident;
        EXPECT_EQ(cmd.ask({"OFF", "n1"}), Words{"OK"});
        EXPECT_EQ(sub.next(), (Words{"EVENT", "n1", "off"}));
        EXPECT_EQ(cmd.ask({"BYE"}), Words{"OK"});
    }

    // The subscription outlives the command session; changes made from outside are events
    // too, each carrying the identifier the node was registered under; a change to the
    // state a node has already sends nothing.
    sim.power("sp1", "n2", true);
    EXPECT_EQ(sub.next(), (Words{"EVENT", "2*M2*S two", "on"}));
    sim.power("sp1", "n2", true);
    sim.power("sp1", "n1", true);
    EXPECT_EQ(sub.next(), (Words{"EVENT", "n1", "on"}));
    {
        Client cmd;
        cmd.login("sp1");
        EXPECT_EQ(cmd.ask({"REGISTER", token, "1*M1*S1"}), (Words{"OK", "0"}));
        EXPECT_EQ(cmd.ask({"REBOOT", "n1"}), Words{"OK"});
    }
    // A reboot of a node that is on: off, then on, once per identifier registered.
    Words events[] = {sub.next(), sub.next(), sub.next(), sub.next()};
    std::multiset<std::string> seen;
    for (const Words& e : events) {
        ASSERT_EQ(e.size(), 3u);
        seen.insert(e[1] + "=" + e[2]);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"n1=off", "n1=on", "1*M1*S1=off", "1*M1*S1=on"}));

    EXPECT_EQ(sub.ask({"QUERY", "n1"}), (Words{"ERR", "400", "a subscription takes no request"}));
    EXPECT_EQ(sub.ask({"BYE"}), Words{"OK"});
    EXPECT_TRUE(simsp::testing::waitUntil([&] { return sim.stats("sp1")["subscribers"] == 0; }));
}

TEST(SimspProtocol, FaultsAndTheirEnd) {
    Simulator sim(kConfig);

    // Refuse: connects fail; an open subscription is closed; the address stays the
    // simulator's; after none it listens again.
    {
        Client sub;
        sub.login("sp1");
        ASSERT_EQ(sub.ask({"SUBSCRIBE"})[0], "OK");
        sim.fault("sp1", "refuse");
        EXPECT_EQ(sub.next(), Words{"<closed>"});
        Client c;
        EXPECT_EQ(c.open("sp1"), Io::Failed);
        Client other;
        other.login("sp2");  // the other control point is untouched
        sim.fault("sp1", "none");
        Client back;
        back.login("sp1");
        EXPECT_EQ(back.ask({"QUERY", "n1"}), (Words{"OK", "on"}));
    }
    // Drop: open connections are closed, new ones are closed before the greeting.
    {
        Client open;
        open.login("sp1");
        sim.fault("sp1", "drop");
        EXPECT_EQ(open.next(), Words{"<closed>"});
        Client c;
        ASSERT_EQ(c.open("sp1"), Io::Ok);
        EXPECT_EQ(c.next(), Words{"<closed>"});
        sim.fault("sp1", "none");
    }
    // Garbage: every line is not the protocol, the greeting included.
    {
        sim.fault("sp1", "garbage");
        Client c;
        ASSERT_EQ(c.open("sp1"), Io::Ok);
        EXPECT_EQ(c.next()[0], "<not words>");
        EXPECT_EQ(c.ask({"LOGIN", "u", "p"})[0], "<not words>");
        sim.fault("sp1", "none");
        EXPECT_EQ(c.ask({"LOGIN", "u", "p"}), Words{"OK"});
    }
    // Timeout: the connection is taken and requests are read, but nothing is answered until
    // the control point is back.
    {
        sim.fault("sp1", "timeout");
        Client c;
        ASSERT_EQ(c.open("sp1"), Io::Ok);
        EXPECT_EQ(c.next(300), Words{"<timed out>"});
        EXPECT_EQ(c.ask({"LOGIN", "u", "p"}, 300), Words{"<timed out>"});
        sim.fault("sp1", "none");
        EXPECT_EQ(c.ask({"QUERY", "n1"}), (Words{"OK", "on"}));  // the login was taken
    }
    // Delay: answers come, none before the delay has passed.
    {
        sim.delay("sp1", 300);
        Client c;
        c.login("sp1");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.ask({"QUERY", "n1"}), (Words{"OK", "on"}));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        sim.delay("sp1", 0);
    }
    std::vector<std::string> answer;
    std::string why;
    EXPECT_FALSE(sim.tryControl({"FAULT", "sp1", "explode"}, &answer, &why));
    EXPECT_EQ(why, "no fault explode");
    EXPECT_FALSE(sim.tryControl({"POWER", "nope", "n1", "on"}, &answer, &why));
    EXPECT_EQ(why, "no control point nope");
}

TEST(SimspProtocol, ControlCommand) {
    Simulator sim(kConfig, "ctl");
    struct Case {
        Words args;
        int status;
        std::string out;
    } cases[] = {
        {{"STATE", "sp1", "n1"}, 0, "on\n"},  {{"POWER", "sp1", "n1", "off"}, 0, "\n"},
        {{"STATE", "sp1", "n1"}, 0, "off\n"}, {{"NODES", "sp1"}, 0, "n1 n2\n"},
        {{"STATE", "sp1", "nope"}, 1, ""},
    };
    for (const Case& c : cases) {
        Words argv{simsp::testing::simspctlPath(), "--name", "ctl"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto [status, out] = run(argv);
        EXPECT_EQ(status, c.status) << c.args[0];
        EXPECT_EQ(out, c.out) << c.args[0];
    }
}

}  // namespace
