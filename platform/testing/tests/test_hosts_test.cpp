// addHosts: made-up names resolve inside the root, each on an address of its own, next to the
// lines a test and a simulator wrote, and a name the file holds already keeps its address.
#include "test_hosts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"
#include "hosts_block.h"

namespace {

// The first address cu resolves name to, "" when none.
std::string addressOf(const std::string& name) {
    struct hostent* e = nullptr;
    if (cu_gethostbyname_1(name.c_str(), &e) != 0 || e == nullptr || e->h_addr_list[0] == nullptr)
        return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, e->h_addr_list[0], text, sizeof text);
    return text;
}

TEST(TestHosts, NamesResolveInTheRootBesideWhatTheFileHeld) {
    const std::string hosts = nimba::rooted("/etc/hosts");
    std::filesystem::create_directories(std::filesystem::path(hosts).parent_path());
    std::ofstream(hosts) << "127.0.100.1 Written\n";
    simhosts::writeBlock("simsp:t", {{"127.0.100.2", {"sp1"}}});

    nimba::testing::addHosts({"alpha", "written", "sp1", "n0"});
    nimba::testing::addHosts(nimba::testing::numberedHosts("n", 3));  // n0 again, n1, n2

    EXPECT_EQ(addressOf("written"), "127.0.100.1");
    EXPECT_EQ(addressOf("sp1"), "127.0.100.2");
    std::set<std::string> seen = {"127.0.100.1", "127.0.100.2"};
    for (const char* name : {"alpha", "ALPHA", "n0", "n1", "n2"}) {
        const std::string a = addressOf(name);
        EXPECT_EQ(a.rfind("127.0.", 0), 0u) << name << " on " << a;
        seen.insert(a);
    }
    EXPECT_EQ(seen.size(), 6u);  // alpha and ALPHA are one
    EXPECT_EQ(simhosts::readBlock("simsp:t").size(), 1u);
    EXPECT_EQ(simhosts::readBlock("testing").size(), 4u);
}

// Two processes of the root (forked before any thread) and four threads of this one add names
// at once: every name ends up named, each on an address of its own.
TEST(TestHosts, ThreadsAndProcessesAddingAtOnceLoseNoName) {
    auto adder = [](const std::string& who) {
        for (int i = 0; i < 10; ++i) nimba::testing::addHosts({who + "-" + std::to_string(i)});
    };
    std::vector<pid_t> children;
    for (const char* who : {"p0", "p1"}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                adder(who);
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (const char* who : {"t0", "t1", "t2", "t3"}) threads.emplace_back(adder, who);
    for (std::thread& t : threads) t.join();
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> addresses;
    for (const char* who : {"p0", "p1", "t0", "t1", "t2", "t3"})
        for (int i = 0; i < 10; ++i)
            addresses.insert(addressOf(std::string(who) + "-" + std::to_string(i)));
    EXPECT_EQ(addresses.count(""), 0u);
    EXPECT_EQ(addresses.size(), 60u);
}

}  // namespace
