// How wbxd tries a node of the management domain again: a node that refuses the session is tried
// after pauses that double up to the cap, and once it answers the next try links it; a link that
// came up starts the pauses over.
#include <asio.hpp>

#include "domain_scope.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"
#include "host_keygen.h"
#include "mc/mc.h"
#include "test_loopback.h"

namespace nimba::wbxd {
namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// A node's WBX daemon on a port of 127.0.0.1, one connection at a time: it refuses the session,
// or (answering) takes the hello and any proof and answers every request with an End 0.
class FakeNode {
  public:
    FakeNode() {
        fd_ = listenOn(&port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeNode() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    void answer(bool yes) { answering_ = yes; }
    // Ends the session it keeps, if any.
    void drop() { drop_ = true; }
    // When each connection came.
    std::vector<Clock::time_point> attempts() {
        MutexLock lock(mutex_);
        return attempts_;
    }
    size_t requests() const { return requests_; }

  private:
    void run() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            {
                MutexLock lock(mutex_);
                attempts_.push_back(Clock::now());
            }
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        wbx::FrameReader in(c);
        std::string body;
        if (!in.read(&body, ms(5000))) return;
        if (!answering_) {
            wbx::writeFrame(c, wbx::endFrame(1, MC_ESESSREFUSED, "not now"));
            return;
        }
        wbx::writeFrame(c, wbx::endFrame(1, 0, "node"));
        while (!stop_ && !drop_) {
            if (!in.read(&body, ms(20))) {
                if (in.timedOut()) continue;
                return;
            }
            codec::Reader r(body);
            wbx::Header h = wbx::decodeHeader(r);
            if (h.kind == wbx::Kind::Challenge) {
                wbx::ChallengeMsg m{std::string(32, 'c'), "node"};
                wbx::writeFrame(c, wbx::frame(wbx::Kind::Challenge, h.id, [&](codec::Writer& w) {
                                    wbx::encodeChallenge(w, m);
                                }));
            } else {
                if (h.kind == wbx::Kind::Request) ++requests_;
                wbx::writeFrame(c, wbx::endFrame(h.id, 0, "root@mgmt"));
            }
        }
        drop_ = false;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false}, answering_{false}, drop_{false};
    std::atomic<size_t> requests_{0};
    Mutex mutex_;
    std::vector<Clock::time_point> attempts_ GUARDED_BY(mutex_);
};

TEST(DomainScope, ARefusingNodeIsTriedLessAndLessOftenAndLinkedAtTheFirstTryOnceItAnswers) {
    sec::HostKeyPaths keys = sec::HostKeyPaths::fromEnvironment();
    ASSERT_EQ(sec::runKeygen(sec::HostKeyType::Ed25519, false, keys).status, 0);
    FakeNode node;
    DomainSettings s;
    s.probe = ms(40);
    s.deadline = ms(10000);
    s.reconnect = ms(20);
    s.reconnectMax = ms(320);
    s.port = node.port();
    s.keyFile = keys.priv;
    s.host = "mgmt";
    asio::io_context io;
    DomainScope dm(
        io, s, [](uint64_t, std::string) {}, [](const std::string&) {});
    std::map<uint64_t, wbx::NodeRow> rows;
    rows[1].host = "n1";
    rows[1].addresses = {"127.0.0.1"};
    dm.setNodes(rows);
    dm.clientOpened(1);

    // Tried at once, then after each pause: none shorter than the doubled one before it (less
    // the random quarter), up to the cap. Timers are never early, so this holds at any load.
    const ms pauses[] = {ms(20), ms(40), ms(80), ms(160), ms(320), ms(320), ms(320)};
    const size_t tries = std::size(pauses) + 1;
    runUntil(io, [&] { return node.attempts().size() >= tries; });
    std::vector<Clock::time_point> t = node.attempts();
    for (size_t i = 0; i + 1 < tries; ++i) {
        EXPECT_GE(t[i + 1] - t[i], pauses[i] * 3 / 4) << "pause " << i + 1;
    }
    runUntil(io, [&] { return dm.failuresInARow("n1") >= tries; });

    // It answers now: the next try links it (the session, the proof, then the probes).
    const size_t before = node.attempts().size();
    node.answer(true);
    runUntil(io, [&] { return node.requests() >= 2; });
    EXPECT_EQ(node.attempts().size(), before + 1);
    EXPECT_EQ(dm.failuresInARow("n1"), 0u);

    // The link ends: that is the first failure in a row again, not the ninth.
    node.answer(false);
    node.drop();
    runUntil(io, [&] { return dm.failuresInARow("n1") > 0; });
    EXPECT_EQ(dm.failuresInARow("n1"), 1u);
    dm.clientGone(1);
    dm.stop();
}

}  // namespace
}  // namespace nimba::wbxd
