// Names on loopback addresses of their own: free addresses are picked past what other lines
// and other processes hold, a fixed address is kept, every socket listens before its name is
// written, and a refused choice writes nothing and leaves no socket open.
#include "listening_block.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hosts_block.h"

namespace {

using simhosts::HostsLine;

// 127.77.0.0/16: a range of the test's own, out of the simulators' ranges.
const simhosts::AddressRange kRange = {(127u << 24) | (77u << 16) | 1u,
                                       (127u << 24) | (77u << 16) | 3u, "127.77.0.1-3"};

in_addr address(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A socket of another process's kind: bound on the address and port, not in the hosts file.
int occupy(const char* text, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address(text);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << text;
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
}

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class SimHostsListening : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(
            std::filesystem::path(simhosts::hostsPath()).parent_path());
        std::ofstream(simhosts::hostsPath()) << "127.0.0.1 localhost\n";
        // A port nobody uses on 127.77.0.2, found by binding it once.
        int probe = occupy("127.77.0.2", 0);
        port_ = portOf(probe);
        ::close(probe);
    }
    uint16_t port_ = 0;
};

TEST_F(SimHostsListening, PicksFreeAddressesAndKeepsFixedOnes) {
    simhosts::writeBlock("other", {{"127.77.0.1", {"elsewhere"}}});
    const int busy = occupy("127.77.0.2", port_);  // another root's simulator
    const std::vector<simhosts::Listener> l = simhosts::listenInBlock(
        "sim:t", {{"a", std::nullopt}, {"b", address("127.77.9.9")}}, port_, kRange);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(simhosts::addressText(l[0].address), "127.77.0.3");
    EXPECT_EQ(simhosts::addressText(l[1].address), "127.77.9.9");
    EXPECT_EQ(simhosts::readBlock("sim:t"),
              (std::vector<HostsLine>{{"127.77.0.3", {"a"}}, {"127.77.9.9", {"b"}}}));
    for (const auto& x : l) {
        EXPECT_EQ(portOf(x.fd), port_);
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port_);
        sa.sin_addr = x.address;
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(c);
        ::close(x.fd);
    }
    ::close(busy);
}

TEST_F(SimHostsListening, ARefusedChoiceWritesNothingAndKeepsNoSocket) {
    simhosts::writeBlock("other", {{"127.77.0.1", {"Taken"}}});
    simhosts::writeBlock("sim:t", {{"127.77.0.2", {"old"}}});
    struct Case {
        std::vector<simhosts::ListenerWish> wishes;
        std::string error;
    } cases[] = {
        {{{"a", std::nullopt}, {"TAKEN", std::nullopt}}, "the hosts file names TAKEN already"},
        {{{"a", address("127.77.0.1")}}, "the hosts file names 127.77.0.1 already"},
        {{{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}},
         "no free address left in 127.77.0.1-3"},
        {{{"a", std::nullopt}, {"b", address("127.77.0.2")}}, "cannot listen on 127.77.0.2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const int before = openDescriptors();
        try {
            simhosts::listenInBlock("sim:t", c.wishes, port_, kRange);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(simhosts::readBlock("sim:t"), (std::vector<HostsLine>{{"127.77.0.2", {"old"}}}));
    }
}

}  // namespace
