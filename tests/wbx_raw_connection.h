// A raw TCP connection to this test's wbxd that speaks the frames itself: the hello, the host
// proof's challenge and proof, and pings that answer the connection's identity. The tests of host
// authentication use it to record a proof on one connection and send it again on another.
#pragma once

#include <chrono>
#include <string>

#include "wbx/wire.h"

namespace wbxtest {

class RawConnection {
  public:
    // Connects to 127.0.0.1 on the test's port, from source when one is named.
    explicit RawConnection(const std::string& source = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends a frame and reads the next one; false when the connection ended instead.
    bool exchange(const std::string& framed, nimba::wbx::Kind* kind, std::string* body);
    bool hello();
    // The connection's challenge ("" when none came).
    std::string challenge();
    // Sends a proof; the errnum of its End (-1 when the connection ended).
    int32_t prove(const nimba::wbx::ProveMsg& p);
    // A ping padded to `bytes`; its End's message (the identity), or "closed".
    std::string ping(size_t bytes = 0);

  private:
    int fd_;
    nimba::wbx::FrameReader in_;
};

// The proof that the holder of the private key file makes of host for challenge, signed for the
// server name given.
nimba::wbx::ProveMsg proofOf(const std::string& privateKeyFile, const std::string& host,
                             const std::string& challenge, const std::string& server = "127.0.0.1");

}  // namespace wbxtest
