// What a link to a node holds of its input: nothing while it connects or waits, the start of a
// frame not yet complete while it arrives, and no more than a small buffer once it is through.
#include <asio.hpp>

#include "node_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sec/host_key_types.h"
#include "test_loopback.h"

namespace nimba::wbxd {
namespace {

struct Recorder : NodeLink::Listener {
    int ups = 0;
    int downs = 0;
    std::string why;
    void linkUp(NodeLink&) override { ++ups; }
    void linkDown(NodeLink&, const std::string& w) override {
        ++downs;
        why = w;
    }
    void linkAnswer(NodeLink&, uint32_t, wbx::Kind, std::string_view) override {}
    void linkEvent(NodeLink&, uint32_t, std::string_view) override {}
};

NodeLink::Identity identity() {
    const std::vector<unsigned char> seed(32, 7);
    NodeLink::Identity id;
    id.host = "mgmt";
    id.key = std::make_shared<const sec::HostKey>(
        sec::HostKey::fromPrivate(SEC_HOSTKEY_ED25519, seed.data(), seed.size()));
    return id;
}

bool readExactly(int fd, size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out->data() + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One whole frame from fd; its kind.
int readFrame(int fd) {
    std::string head, body;
    if (!readExactly(fd, 4, &head)) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    size_t len = p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
    if (!readExactly(fd, len, &body)) return -1;
    return static_cast<unsigned char>(body[0]);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// Links to nodes that accept no connection, as a domain of nodes that are down keeps them:
// none holds input, before, while and after it connects.
TEST(NodeLink, LinksOfUnansweringNodesHoldNoInput) {
    uint16_t port = 0;
    ::close(listenOn(&port));  // a port nobody listens on
    asio::io_context io;
    Recorder rec;
    std::vector<std::shared_ptr<NodeLink>> links;
    for (int i = 0; i < 200; ++i) {
        links.push_back(std::make_shared<NodeLink>(io, rec, "node" + std::to_string(i),
                                                   std::vector<std::string>{"127.0.0.1"}, port,
                                                   identity()));
    }
    auto held = [&] {
        size_t sum = 0;
        for (const auto& l : links) sum += l->heldBytes();
        return sum;
    };
    EXPECT_EQ(held(), 0u);
    for (auto& l : links) l->start();
    EXPECT_EQ(held(), 0u);
    runUntil(io, [&] { return rec.downs == 200; });
    EXPECT_EQ(rec.why, "none of its addresses accepts a connection");
    EXPECT_EQ(held(), 0u);
}

// A node that sends a long answer to the hello in two pieces: the link holds what came of the
// unfinished frame, and nothing once the frame is handled (it has sent its challenge then).
TEST(NodeLink, KeepsOnlyTheUnfinishedFrameAndGivesALongOnesRoomBack) {
    uint16_t port = 0;
    int listener = listenOn(&port);
    const std::string answer = wbx::endFrame(1, 0, std::string(300000, 'x'));
    const size_t firstPiece = 200000;
    std::atomic<bool> firstSent{false}, sendRest{false}, challenged{false}, finish{false};
    std::thread node([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        if (readFrame(fd) == static_cast<int>(wbx::Kind::Hello) &&
            writeAll(fd, std::string_view(answer).substr(0, firstPiece))) {
            firstSent = true;
            while (!sendRest) std::this_thread::yield();
            if (writeAll(fd, std::string_view(answer).substr(firstPiece)) &&
                readFrame(fd) == static_cast<int>(wbx::Kind::Challenge)) {
                challenged = true;
            }
        }
        while (!finish) std::this_thread::yield();
        ::close(fd);
    });
    asio::io_context io;
    Recorder rec;
    auto link = std::make_shared<NodeLink>(io, rec, "node1", std::vector<std::string>{"127.0.0.1"},
                                           port, identity());
    link->start();
    EXPECT_EQ(link->heldBytes(), 0u);
    // The first piece arrives (in as many reads as it takes): held, and no more than it and
    // one read's room.
    runUntil(io, [&] { return firstSent && link->heldBytes() >= firstPiece; });
    EXPECT_LE(link->heldBytes(), 2 * firstPiece + NodeLink::kKeepBytes);
    sendRest = true;
    runUntil(io, [&] { return challenged.load() || rec.downs > 0; });
    EXPECT_EQ(rec.downs, 0) << rec.why;
    EXPECT_TRUE(challenged);
    EXPECT_EQ(link->heldBytes(), 0u);
    link->close();
    finish = true;
    node.join();
    ::close(listener);
}

}  // namespace
}  // namespace nimba::wbxd
