// The raw WBX connection of the host-authentication tests (see wbx_raw_connection.h).
#include "wbx_raw_connection.h"

#include <unistd.h>

#include "mc/mc.h"
#include "qz/codec.h"
#include "sec/host_proof.h"
#include "wbx_harness.h"

namespace wbx = nimba::wbx;

namespace wbxtest {

// Speaks the wire protocol by hand over one TCP socket, so that a test decides which frame goes
// out and when. The calls build a frame, send it through exchange, which then waits for the next
// incoming frame, and judge the answer by its kind. hello comes first, and a challenge must be
// fetched on the same connection before prove can succeed.
RawConnection::RawConnection(const std::string& source)
    : fd_(wbx::connectTcp("127.0.0.1", tcpPort(), source)), in_(fd_) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::exchange(const std::string& framed, wbx::Kind* kind, std::string* body) {
    // A failed write skips the read. The 30 second limit keeps a silent server from blocking the
    // test for good.
    if (!wbx::writeFrame(fd_, framed) || !in_.read(body, std::chrono::seconds(30))) return false;
    // Only the kind is taken here; body keeps its header, so callers decode the header again
    // before the payload.
    nimba::codec::Reader r(*body);
    *kind = wbx::decodeHeader(r).kind;
    return true;
}

bool RawConnection::hello() {
    wbx::Kind k;
    std::string b;
    return exchange(wbx::frame(wbx::Kind::Hello, 0,
                               [](nimba::codec::Writer& w) {
                                   w.u8(1);
                                   w.u32(MC_SESSION_OPTS_LOCAL_SCOPE);
                                   w.string(std::string_view("raw"));
                               }),
                    &k, &b) &&
           k == wbx::Kind::End;
}

std::string RawConnection::challenge() {
    wbx::Kind k;
    std::string b;
    if (!exchange(wbx::frame(wbx::Kind::Challenge, 1, [](nimba::codec::Writer&) {}), &k, &b) ||
        k != wbx::Kind::Challenge) {
        return "";
    }
    nimba::codec::Reader r(b);
    wbx::decodeHeader(r);
    return wbx::decodeChallenge(r).challenge;
}

int32_t RawConnection::prove(const wbx::ProveMsg& p) {
    wbx::Kind k;
    std::string b;
    if (!exchange(wbx::frame(wbx::Kind::Prove, 2,
                             [&](nimba::codec::Writer& w) { wbx::encodeProve(w, p); }),
                  &k, &b) ||
        k != wbx::Kind::End) {
        return -1;
    }
    nimba::codec::Reader r(b);
    wbx::decodeHeader(r);
    return wbx::decodeError(r).errnum;
}

std::string RawConnection::ping(size_t bytes) {
    wbx::Request q;
    q.op = wbx::Op::Ping;
    // The padding makes the frame long: ping(8192) overruns a 4096-byte frame limit.
    if (bytes > 0) q.select = std::string(bytes, 's');
    wbx::Kind k;
    std::string b;
    if (!exchange(wbx::frame(wbx::Kind::Request, 3,
                             [&](nimba::codec::Writer& w) { wbx::encodeRequest(w, q); }),
                  &k, &b) ||
        k != wbx::Kind::End) {
        return "closed";
    }
    nimba::codec::Reader r(b);
    wbx::decodeHeader(r);
    return wbx::decodeError(r).msg;
}

wbx::ProveMsg proofOf(const std::string& privateKeyFile, const std::string& host,
                      const std::string& challenge, const std::string& server) {
    wbx::ProveMsg p;
    p.host = host;
    p.serverName = server;
    // The signature covers challenge, host and server name together, so altering any of them
    // afterwards invalidates the proof.
    p.signature = nimba::sec::HostKey::load(privateKeyFile)
                      .sign(nimba::sec::proofMessage(challenge, host, server));
    return p;
}

}  // namespace wbxtest
