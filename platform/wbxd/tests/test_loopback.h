// What the tests of wbxd's links to nodes share: a listening socket on 127.0.0.1 for a node to
// be, and an I/O loop run one handler at a time until a condition holds.
#pragma once

#include <asio.hpp>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace nimba::wbxd {

// A listening socket on 127.0.0.1; its port in *port.
inline int listenOn(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Runs the loop one handler at a time until done() holds, checked after each (a guard against a
// hang, not a measure: a minute at most).
inline void runUntil(asio::io_context& io, const std::function<bool()>& done) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done());
}

}  // namespace nimba::wbxd
