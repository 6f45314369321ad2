// One subsystem request to the local wbxd: connect, hello as a client, a Subsystem request, its
// End. The host, subsystem and object-name buffers are read only up to their sizes.
#include "vorl_client.h"

#include <unistd.h>

#include <cstring>

#include "wbx/wire.h"

namespace nimba::vorl {

namespace {

// Copies at most max bytes and stops sooner at a NUL, so a fixed-size field filled to its last
// byte needs no terminator: with max 4, "abcdef" gives "abcd". A null pointer gives an empty
// string, so the host may be left out.
std::string bounded(const char* s, size_t max) {
    if (s == nullptr) return {};
    return std::string(s, ::strnlen(s, max));
}

}  // namespace

int sendRequest(const char* host, const char* subsystem, const vorl_request* request,
                std::string* answer) {
    if (subsystem == nullptr || request == nullptr) {
        *answer = "bad arguments";
        return 1;
    }
    // A null or empty host passes; any other text is refused, even one that names this machine.
    if (!bounded(host, VORL_HOST_LEN).empty()) {
        *answer = "only the local host is served";
        return 1;
    }
    int fd = wbx::connectLocal();
    if (fd < 0) {
        *answer = std::string("cannot reach wbxd: ") + std::strerror(errno);
        return 2;
    }
    // Declared as soon as fd is valid, so that each later return and each exception closes the
    // socket.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    wbx::Request q;
    q.op = wbx::Op::Subsystem;
    q.subsystem = bounded(subsystem, VORL_SUBSYS_LEN);
    q.object = request->object;
    q.subAction = request->action;
    q.objectName = bounded(request->object_name, VORL_OBJNAME_LEN);
    std::string hello = wbx::frame(wbx::Kind::Hello, 0, [&](codec::Writer& w) {
        w.u8(static_cast<uint8_t>(wbx::Role::Client));
        w.u32(1);
        w.string(std::string_view("vorl"));
    });
    std::string req =
        wbx::frame(wbx::Kind::Request, 1, [&](codec::Writer& w) { wbx::encodeRequest(w, q); });
    auto timeout = wbx::requestTimeout() + std::chrono::seconds(5);
    try {
        // One round per frame, hello first: the request is written only after an End without an
        // error has answered the hello. The timeout is given to each round's read anew, and on
        // success *answer holds the message of the second End.
        for (const std::string* f : {&hello, &req}) {
            std::string body;
            if (!wbx::writeFrame(fd, *f) || !wbx::readFrame(fd, &body, timeout)) {
                *answer = "no answer from wbxd";
                return 3;
            }
            codec::Reader r(body);
            wbx::Header h = wbx::decodeHeader(r);
            if (h.kind != wbx::Kind::End) {
                *answer = "unexpected answer from wbxd";
                return 3;
            }
            wbx::ErrorInfo e = wbx::decodeError(r);
            *answer = e.msg;
            if (e.errnum != 0) return 4;
        }
    } catch (const codec::DecodeError&) {
        *answer = "unreadable answer from wbxd";
        return 3;
    }
    return 0;
}

}  // namespace nimba::vorl
