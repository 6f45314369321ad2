// wbxd against hostile peers and broken configuration, with real processes under the test's
// fresh root: a refresh that finds no usable access-control file keeps the rules in use;
// connections are bounded per kind and by descriptors (wbxd started with a low RLIMIT_NOFILE)
// with a reserve for root and the daemons; running out of descriptors pauses accepting and
// logs once; frames of peers without hello or authentication are small, and the input held by
// all peers stays within its budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cu/root.h"
#include "mc/mc.h"
#include "vorl/vorl.h"
#include "wbx/wire.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* const kClass = "Nimba.TestNode";

// The subsystem controller's refresh of qzwbx; its result and the reply's text.
int refresh(std::string* reply = nullptr) {
    char host[VORL_HOST_LEN] = "";
    char sub[VORL_SUBSYS_LEN] = "qzwbx";
    vorl_request req{};
    req.object = VORL_OBJ_SUBSYSTEM;
    req.action = VORL_ACTION_REFRESH;
    char text[474] = "";
    int len = sizeof text;
    int cont = 3;
    int rc = vorlsrqt(host, sub, 0, &req, &len, text, 0, &cont);
    if (reply != nullptr) reply->assign(text, ::strnlen(text, sizeof text));
    return rc;
}

}  // namespace

// An empty file, one of comments only, a directory or a FIFO in the file's place: the refresh
// is a failure and every rule in use still applies; a good file afterwards is taken.
TEST(WbxdRefresh, AFileWithoutStanzasKeepsTheRulesInUse) {
    namespace fs = std::filesystem;
    const std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    ASSERT_EQ(enumerateError(s.get(), kClass), 0) << "the template lets root read";

    auto write = [&](const char* text) {
        return [&acl, text] {
            fs::remove_all(acl);
            std::ofstream(acl) << text;
        };
    };
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"empty file", write("")},
        {"comments and blank lines", write("# all gone\n\n\t# still nothing\n   \n")},
        {"a directory",
         [&] {
             fs::remove_all(acl);
             fs::create_directories(acl);
         }},
        {"a FIFO",
         [&] {
             fs::remove_all(acl);
             ASSERT_EQ(::mkfifo(acl.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        std::string reply;
        EXPECT_NE(refresh(&reply), 0) << reply;
        EXPECT_EQ(reply.find("refreshed"), std::string::npos) << reply;
        EXPECT_EQ(enumerateError(s.get(), kClass), 0) << "the rules in use were dropped";
    }

    write("Nimba.TestNode\n\tnobody@LOCALHOST\t* rw\n")();
    std::string reply;
    EXPECT_EQ(refresh(&reply), 0) << reply;
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_EPERM);
}

namespace {

// What became of a frame sent on a raw connection.
enum class Outcome { Answered, Closed, Silent };

const char* outcomeName(Outcome o) {
    return o == Outcome::Answered ? "answered" : o == Outcome::Closed ? "closed" : "silent";
}

// Waits for the End of request id on fd: answered, the connection closed by wbxd, or nothing
// (the bound only ends a wait that would otherwise be endless).
Outcome awaitEnd(int fd, uint32_t id) {
    std::string in;
    for (;;) {
        while (in.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(in.data());
            size_t len = p[0] | p[1] << 8 | p[2] << 16 | size_t(p[3]) << 24;
            if (in.size() < 4 + len) break;
            nimba::codec::Reader r(std::string_view(in).substr(4, len));
            nimba::wbx::Header h = nimba::wbx::decodeHeader(r);
            in.erase(0, 4 + len);
            if (h.kind == nimba::wbx::Kind::End && h.id == id) return Outcome::Answered;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 30000) <= 0) return Outcome::Silent;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Outcome::Closed;
        in.append(buf, static_cast<size_t>(n));
    }
}

std::string helloFrame(size_t nameBytes = 3) {
    return nimba::wbx::frame(nimba::wbx::Kind::Hello, 0, [&](nimba::codec::Writer& w) {
        w.u8(1);
        w.u32(MC_SESSION_OPTS_LOCAL_SCOPE);
        w.string(std::string(nameBytes, 'p'));
    });
}

// A Ping request of at least `bytes` bytes (its selection, which a Ping does not read, pads it).
std::string pingFrame(uint32_t id, size_t bytes) {
    nimba::wbx::Request q;
    q.op = nimba::wbx::Op::Ping;
    q.select = std::string(bytes, 's');
    return nimba::wbx::frame(nimba::wbx::Kind::Request, id,
                             [&](nimba::codec::Writer& w) { nimba::wbx::encodeRequest(w, q); });
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A raw connection, closed by its destructor.
struct Raw {
    int fd = -1;
    explicit Raw(bool tcp) {
        fd = tcp ? nimba::wbx::connectTcp("127.0.0.1", tcpPort()) : nimba::wbx::connectLocal();
        EXPECT_GE(fd, 0) << (tcp ? "TCP" : "local") << " connect failed";
    }
    ~Raw() {
        if (fd >= 0) ::close(fd);
    }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    Outcome hello() {
        if (!sendAll(fd, helloFrame())) return Outcome::Closed;
        return awaitEnd(fd, 0);
    }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t linesWith(const std::string& text, const std::string& part) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

bool pingsOnANewSession() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    bool ok = mc_ping_1(s) == 0;
    mc_end_session_1(s);
    return ok;
}

// One long interval: every line about a condition after the first one would be a flood.
const char* const kLongLogInterval = "WBX_LOG_INTERVAL_MS=3600000";

}  // namespace

// Over WBX_MAX_TCP_UNAUTH or WBX_MAX_TCP, a TCP connection is closed at once, and logged once;
// local peers go on being served, and a closed TCP connection makes room for another.
TEST(WbxdLimits, TcpConnectionsAreBoundedPerKind) {
    WBX_NEED_TCP();
    struct Case {
        const char* name;
        std::vector<std::string> env;
        size_t kept;
        const char* logged;
    };
    const Case cases[] = {
        {"unauthenticated", {"WBX_MAX_TCP_UNAUTH=3"}, 3, "WBX_MAX_TCP_UNAUTH (3)"},
        {"all TCP", {"WBX_MAX_TCP=2", "WBX_MAX_TCP_UNAUTH=10"}, 2, "WBX_MAX_TCP (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string logPath = nimba::rooted("/wbxd-limits.log");
        std::vector<std::string> env = c.env;
        env.push_back(kLongLogInterval);
        auto wbxd = startWbxd(env, {0, logPath});
        std::vector<std::unique_ptr<Raw>> kept;
        for (size_t i = 0; i < c.kept; ++i) {
            kept.push_back(std::make_unique<Raw>(true));
            Outcome o = kept.back()->hello();
            ASSERT_EQ(o, Outcome::Answered) << i << ": " << outcomeName(o);
        }
        for (int i = 0; i < 20; ++i) {
            Outcome o = Raw(true).hello();
            EXPECT_EQ(o, Outcome::Closed) << outcomeName(o);
        }
        EXPECT_TRUE(pingsOnANewSession());
        kept.pop_back();
        EXPECT_TRUE(waitUntil([] { return Raw(true).hello() == Outcome::Answered; }));
        wbxd->stop();
        EXPECT_EQ(linesWith(readFile(logPath), c.logged), 1u) << readFile(logPath);
    }
}

// Other peers may take every descriptor but the reserve: with a low descriptor limit, TCP
// peers are refused once only the reserve is left, while root sessions and a resource manager
// are still served from it.
TEST(WbxdLimits, TheDescriptorReserveServesRootAndTheDaemons) {
    WBX_NEED_TCP();
    const rlim_t kFiles = 128;
    std::string logPath = nimba::rooted("/wbxd-fds.log");
    auto wbxd = startWbxd({kLongLogInterval}, {kFiles, logPath});
    std::vector<std::unique_ptr<Raw>> tcp;
    Outcome last = Outcome::Answered;
    while (tcp.size() < kFiles && last == Outcome::Answered) {
        tcp.push_back(std::make_unique<Raw>(true));
        last = tcp.back()->hello();
    }
    ASSERT_EQ(last, Outcome::Closed) << outcomeName(last) << " after " << tcp.size();
    EXPECT_GT(tcp.size(), 1u);
    EXPECT_LE(tcp.size(), kFiles - 64) << "TCP peers took the reserve";
    for (int i = 0; i < 10; ++i) {
        Outcome o = Raw(true).hello();
        EXPECT_EQ(o, Outcome::Closed) << outcomeName(o);
    }

    // Root: sessions, raw connections, and a resource manager that attaches and serves.
    EXPECT_TRUE(pingsOnANewSession());
    std::vector<std::unique_ptr<Raw>> root;
    for (int i = 0; i < 20; ++i) {
        root.push_back(std::make_unique<Raw>(false));
        Outcome o = root.back()->hello();
        EXPECT_EQ(o, Outcome::Answered) << i << ": " << outcomeName(o);
    }
    auto rm = startTestRm();
    Session s;
    EXPECT_EQ(enumerateError(s.get(), kClass), 0);
    wbxd->stop();
    EXPECT_EQ(linesWith(readFile(logPath), "descriptors kept for root"), 1u) << readFile(logPath);
}

// When even the reserve is gone, accepting fails: wbxd pauses instead of spinning on the
// listener, logs it once, and accepts again once descriptors are free.
TEST(WbxdLimits, OutOfDescriptorsPausesAcceptingAndLogsOnce) {
    std::string logPath = nimba::rooted("/wbxd-emfile.log");
    auto wbxd = startWbxd({kLongLogInterval, "WBX_PORT=0"}, {96, logPath});
    const std::string kEmfile = std::strerror(EMFILE);
    {
        // Root's connections (these may use the reserve) outnumber the descriptors.
        std::vector<std::unique_ptr<Raw>> root;
        for (int i = 0; i < 150; ++i) root.push_back(std::make_unique<Raw>(false));
        EXPECT_TRUE(waitUntil([&] { return linesWith(readFile(logPath), kEmfile) > 0; }))
            << readFile(logPath);
    }
    EXPECT_TRUE(waitUntil(pingsOnANewSession));
    Session s;
    EXPECT_EQ(mc_ping_1(s.get()), 0);
    wbxd->stop();
    EXPECT_EQ(linesWith(readFile(logPath), kEmfile), 1u) << readFile(logPath).substr(0, 4000);
}

// Before hello, and without authentication (TCP peers), a frame may be only
// WBX_MAX_FRAME_UNAUTH (256 KiB) long; an authenticated local peer may send far larger ones.
TEST(WbxdInput, SmallFramesBeforeHelloAndWithoutAuthentication) {
    WBX_NEED_TCP();
    auto wbxd = startWbxd();
    struct Case {
        const char* name;
        bool tcp;
        bool helloFirst;
        std::string frame;
        uint32_t id;
        Outcome expected;
    };
    const Case cases[] = {
        {"a long hello", false, false, helloFrame(300 * 1024), 0, Outcome::Closed},
        {"a long request over TCP", true, true, pingFrame(7, 300 * 1024), 7, Outcome::Closed},
        {"a request within the bound over TCP", true, true, pingFrame(7, 200 * 1024), 7,
         Outcome::Answered},
        {"a long request of a local peer", false, true, pingFrame(7, 4 * 1024 * 1024), 7,
         Outcome::Answered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw(c.tcp);
        if (c.helloFirst) {
            ASSERT_EQ(raw.hello(), Outcome::Answered);
        }
        sendAll(raw.fd, c.frame);
        Outcome o = awaitEnd(raw.fd, c.id);
        EXPECT_EQ(o, c.expected) << outcomeName(o);
        EXPECT_TRUE(pingsOnANewSession());
    }
}

// The starts of frames that peers hold stay within WBX_MAX_INPUT_BYTES: over it, the largest
// holder among peers without authentication goes first, and an authenticated peer only after
// all of them, however much it holds. The others complete their frames and are answered.
TEST(WbxdInput, TheInputBudgetDropsTheLargestUnauthenticatedHoldersFirst) {
    WBX_NEED_TCP();
    auto wbxd = startWbxd({"WBX_MAX_INPUT_BYTES=524288", "WBX_FRAME_TIMEOUT_MS=600000"});
    struct Holder {
        bool tcp;
        std::string frame;
        size_t sent;  // bytes of the frame sent before the budget is judged
        bool dropped;
    };
    struct Case {
        const char* name;
        std::vector<Holder> holders;
    };
    // 100 + 200 + 250 KiB exceed 512 KiB only once the 250 KiB holder is the largest; 400 KiB of
    // the local peer and 150 KiB of a TCP peer exceed it only once the TCP peer holds some.
    const Case cases[] = {
        {"the largest of three TCP peers",
         {{true, pingFrame(1, 120 * 1024), 100 * 1024, false},
          {true, pingFrame(1, 220 * 1024), 200 * 1024, false},
          {true, pingFrame(1, 255 * 1024), 250 * 1024, true}}},
        {"a TCP peer before a larger local one",
         {{false, pingFrame(1, 500 * 1024), 400 * 1024, false},
          {true, pingFrame(1, 200 * 1024), 150 * 1024, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Raw>> peers;
        for (const Holder& h : c.holders) {
            peers.push_back(std::make_unique<Raw>(h.tcp));
            ASSERT_EQ(peers.back()->hello(), Outcome::Answered);
            // The one to be dropped may be cut off while it sends.
            bool sent = sendAll(peers.back()->fd, std::string_view(h.frame).substr(0, h.sent));
            EXPECT_TRUE(sent || h.dropped);
        }
        for (size_t i = 0; i < c.holders.size(); ++i) {
            SCOPED_TRACE(i);
            const Holder& h = c.holders[i];
            if (h.dropped) {
                Outcome o = awaitEnd(peers[i]->fd, 1);
                EXPECT_EQ(o, Outcome::Closed) << outcomeName(o);
            }
        }
        for (size_t i = 0; i < c.holders.size(); ++i) {
            SCOPED_TRACE(i);
            const Holder& h = c.holders[i];
            if (h.dropped) continue;
            ASSERT_TRUE(sendAll(peers[i]->fd, std::string_view(h.frame).substr(h.sent)));
            Outcome o = awaitEnd(peers[i]->fd, 1);
            EXPECT_EQ(o, Outcome::Answered) << outcomeName(o);
        }
    }
    EXPECT_TRUE(pingsOnANewSession());
}
