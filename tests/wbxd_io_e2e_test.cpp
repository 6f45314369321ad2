// wbxd's reading and writing of frames, and the daemon's link behind it, with real processes
// under the test's fresh root: requests that arrive together or cut anywhere are each answered
// (also the queries that reach the daemon's link together); answers far beyond what a socket
// holds reach a client that reads slowly whole, written in pieces as it reads; a client gone
// while its answers are written is dropped alone; the answers of many handlers running at once
// leave the daemon whole.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mc/mc.h"
#include "wbx/wire.h"
#include "wbx_harness.h"

using namespace wbxtest;
namespace wbx = nimba::wbx;

namespace {

const char* const kClass = "Nimba.TestNode";

std::string requestFrame(uint32_t id, const wbx::Request& q) {
    return wbx::frame(wbx::Kind::Request, id,
                      [&](nimba::codec::Writer& w) { wbx::encodeRequest(w, q); });
}

std::string pingFrame(uint32_t id) {
    wbx::Request q;
    q.op = wbx::Op::Ping;
    return requestFrame(id, q);
}

std::string queryFrame(uint32_t id, const qz_resource_handle_t& h) {
    wbx::Request q;
    q.op = wbx::Op::QueryAttrs;
    q.className = kClass;
    q.hasHandle = true;
    q.handle = h;
    q.names = {"Name", "Value"};
    return requestFrame(id, q);
}

std::string enumerateFrame(uint32_t id) {
    wbx::Request q;
    q.op = wbx::Op::Enumerate;
    q.className = kClass;
    return requestFrame(id, q);
}

// One frame as it came: kind, id, the body after them.
struct Frame {
    wbx::Kind kind;
    uint32_t id;
    std::string body;
};

// A raw local client of wbxd: writes bytes as given and reads frames, in pieces of at most
// `readPiece` bytes per read when asked to read slowly.
class RawClient {
  public:
    RawClient() : fd_(wbx::connectLocal()) {}
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool hello() {
        std::string f = wbx::frame(wbx::Kind::Hello, 1, [](nimba::codec::Writer& w) {
            w.u8(static_cast<uint8_t>(wbx::Role::Client));
            w.u32(0);
            w.string(std::string_view("raw"));
        });
        Frame answer;
        return fd_ >= 0 && writeAll(f) && next(&answer) && answer.kind == wbx::Kind::End;
    }
    bool writeAll(std::string_view bytes) {
        return fd_ >= 0 && wbx::writeFrame(fd_, bytes);  // writes every byte given
    }
    // The next frame; false when the stream ended first.
    bool next(Frame* f, size_t readPiece = 64 * 1024, bool pause = false) {
        while (!whole()) {
            char buf[64 * 1024];
            if (pause) std::this_thread::sleep_for(std::chrono::microseconds(100));
            ssize_t got = ::recv(fd_, buf, std::min(readPiece, sizeof buf), 0);
            if (got <= 0) return false;
            in_.append(buf, static_cast<size_t>(got));
        }
        uint32_t n = lengthAt(0);
        nimba::codec::Reader r(std::string_view(in_).substr(4, n));
        wbx::Header h = wbx::decodeHeader(r);
        f->kind = h.kind;
        f->id = h.id;
        f->body = in_.substr(4, n);
        in_.erase(0, 4 + size_t(n));
        return true;
    }

  private:
    uint32_t lengthAt(size_t at) const {
        const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + at);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    bool whole() const { return in_.size() >= 4 && in_.size() >= 4 + size_t(lengthAt(0)); }

    int fd_;
    std::string in_;
};

wbx::Element elementOf(const Frame& f) {
    nimba::codec::Reader r(f.body);
    wbx::decodeHeader(r);
    return wbx::decodeElement(r);
}

wbx::ErrorInfo endOf(const Frame& f) {
    nimba::codec::Reader r(f.body);
    wbx::decodeHeader(r);
    return wbx::decodeError(r);
}

// Handles an enumeration's element carries.
size_t handlesIn(const wbx::Element& e) {
    if (e.op == wbx::ElementOp::AddHandle) return 1;
    std::vector<qz_resource_handle_t> hs;
    if (e.op == wbx::ElementOp::Handles) wbx::decodeHandles(e.blob, &hs);
    return hs.size();
}

void defineMany(size_t n) {
    Session s;
    for (size_t i = 0; i < n; ++i) {
        define(s.get(), kClass, "r" + std::to_string(i), "host-" + std::to_string(i));
    }
}

// Reads the answers of `count` enumerations (ids 1..count) from c: each must bring `resources`
// handles and then end with success. False when the stream ended first.
bool readEnumerations(RawClient& c, uint32_t count, size_t resources, size_t readPiece,
                      bool pause) {
    std::map<uint32_t, size_t> handles;
    std::map<uint32_t, bool> ended;
    while (ended.size() < count) {
        Frame f;
        if (!c.next(&f, readPiece, pause)) return false;
        EXPECT_GE(f.id, 1u);
        EXPECT_LE(f.id, count);
        EXPECT_FALSE(ended.count(f.id)) << "a frame after the end of answer " << f.id;
        if (f.kind == wbx::Kind::Element) {
            handles[f.id] += handlesIn(elementOf(f));
        } else {
            EXPECT_EQ(f.kind, wbx::Kind::End);
            EXPECT_EQ(endOf(f).errnum, 0);
            EXPECT_EQ(handles[f.id], resources) << "answer " << f.id;
            ended[f.id] = true;
        }
    }
    return true;
}

}  // namespace

// 64 requests written together, pings (wbxd answers them) and queries (the daemon's link reads
// many at once) in turn: however the bytes are cut on their way, every request is answered
// once, each query's values before its end.
TEST(WbxdIo, RequestsArrivingTogetherOrCutAnywhereAreEachAnswered) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    qz_resource_handle_t a;
    {
        Session s;
        a = define(s.get(), kClass, "a", "host-a");
    }
    constexpr uint32_t kRequests = 64;
    std::string stream;
    for (uint32_t id = 1; id <= kRequests; ++id) stream += id % 2 ? pingFrame(id) : queryFrame(id, a);

    struct Case {
        const char* what;
        size_t piece;  // bytes per write; 0: all in one
    };
    const Case cases[] = {{"all in one write", 0},
                          {"a byte at a time", 1},
                          {"in 7-byte pieces", 7},
                          {"in pieces of a query's size", queryFrame(2, a).size()},
                          {"in pieces longer than a client's read area", 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client;
        ASSERT_TRUE(client.hello());
        size_t piece = c.piece == 0 ? stream.size() : c.piece;
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(client.writeAll(std::string_view(stream).substr(at, piece)));
        }
        std::map<uint32_t, int> values, ends;
        while (ends.size() < kRequests) {
            Frame f;
            ASSERT_TRUE(client.next(&f)) << ends.size() << " answers came";
            ASSERT_GE(f.id, 1u);
            ASSERT_LE(f.id, kRequests);
            EXPECT_EQ(ends.count(f.id), 0u) << "a frame after the end of answer " << f.id;
            if (f.kind == wbx::Kind::Element) {
                wbx::Element e = elementOf(f);
                EXPECT_EQ(f.id % 2, 0u) << "a ping answered with an element";
                if (e.op == wbx::ElementOp::Done) continue;  // the handler's done()
                EXPECT_EQ(e.op, wbx::ElementOp::Values);
                for (const auto& at : e.attrs) {
                    if (at.name == "Name") {
                        EXPECT_STREQ(at.value.value().ptr_char, "a");
                    } else {
                        EXPECT_EQ(at.name, "Value");
                        EXPECT_EQ(at.value.value().val_uint32, 7u);
                    }
                }
                values[f.id] += static_cast<int>(e.attrs.size());
                continue;
            }
            ASSERT_EQ(f.kind, wbx::Kind::End);
            wbx::ErrorInfo end = endOf(f);
            EXPECT_EQ(end.errnum, 0) << end.msg;
            if (f.id % 2 == 0) {
                EXPECT_EQ(values[f.id], 2) << "the values of query " << f.id;
            } else {
                EXPECT_EQ(end.msg, "root@LOCALHOST");
            }
            ends[f.id] = 1;
        }
    }
}

// 200 enumerations of 1,000 resources (4 MB of answers, far more than a socket holds) asked at
// once by a client that reads in pieces of 4 KiB with pauses: wbxd writes what the socket takes
// and the rest as the client reads; every answer arrives whole, and other clients are served
// meanwhile.
TEST(WbxdIo, AClientThatReadsSlowlyGetsEveryAnswerWhole) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    constexpr size_t kResources = 1000;
    constexpr uint32_t kEnumerations = 200;
    defineMany(kResources);

    RawClient slow;
    ASSERT_TRUE(slow.hello());
    std::string asks;
    for (uint32_t id = 1; id <= kEnumerations; ++id) asks += enumerateFrame(id);
    ASSERT_TRUE(slow.writeAll(asks));

    // Another client while the slow one's answers wait.
    {
        Session other;
        EXPECT_EQ(mc_ping_1(other.get()), 0);
        mc_enumerate_rsp_t* r = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(mc_enumerate_resources_bp_1(other.get(), &r, &n, kClass, nullptr), 0);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(r->mc_count, kResources);
        mc_free_response_1(r);
    }
    EXPECT_TRUE(readEnumerations(slow, kEnumerations, kResources, 4096, true));
}

// A client that asks for 4 MB of answers and goes away once they have begun to arrive is
// dropped alone, three times over: the daemon stays attached and other clients are served.
TEST(WbxdIo, AClientGoneWhileItsAnswersAreWrittenIsDroppedAlone) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    constexpr size_t kResources = 1000;
    defineMany(kResources);
    std::string asks;
    for (uint32_t id = 1; id <= 200; ++id) asks += enumerateFrame(id);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            RawClient gone;
            ASSERT_TRUE(gone.hello());
            ASSERT_TRUE(gone.writeAll(asks));
            Frame f;
            ASSERT_TRUE(gone.next(&f));
        }
        RawClient next;
        ASSERT_TRUE(next.hello());
        ASSERT_TRUE(next.writeAll(enumerateFrame(1)));
        EXPECT_TRUE(readEnumerations(next, 1, kResources, 64 * 1024, false));
    }
    EXPECT_TRUE(wbxd->running());
    EXPECT_TRUE(rm->running());
}

// Sixteen clients at once, each asking enumerations and queries in turn on its own session:
// the daemon's handlers answer at the same time, their frames leaving through one connection
// together; every answer is whole and right.
TEST(WbxdIo, AnswersOfHandlersRunningAtOnceLeaveTheDaemonWhole) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    constexpr size_t kResources = 300;
    defineMany(kResources);
    qz_resource_handle_t first;
    {
        Session s;
        mc_enumerate_rsp_t* r = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(mc_enumerate_resources_bp_1(s.get(), &r, &n, kClass, "Name == \"r0\""), 0);
        ASSERT_EQ(r->mc_count, 1u);
        first = r->mc_rsrc_hndls[0];
        mc_free_response_1(r);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&] {
            Session s;
            for (int i = 0; i < 40; ++i) {
                mc_enumerate_rsp_t* r = nullptr;
                uint32_t n = 0;
                if (mc_enumerate_resources_bp_1(s.get(), &r, &n, kClass, nullptr) != 0 ||
                    n != 1 || r->mc_error.mc_errnum != 0 || r->mc_count != kResources) {
                    ++wrong;
                }
                mc_free_response_1(r);
                const char* names[] = {"Name"};
                mc_query_rsp_t* q = nullptr;
                if (mc_query_p_handle_bp_1(s.get(), &q, &first, names, 1) != 0 ||
                    q->mc_error.mc_errnum != 0 || q->mc_attr_count != 1 ||
                    std::strcmp(q->mc_attrs[0].mc_at_value.ptr_char, "r0") != 0) {
                    ++wrong;
                }
                mc_free_response_1(q);
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
