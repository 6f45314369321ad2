// Host look-ups: the root's hosts file first (forward, reverse, aliases, comments), dotted
// quads as themselves, unknown names as no entry, and one entry per thread; the file kept in
// memory and read again exactly when it changes, also while many threads look up.
#include "cu/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"

namespace {

void writeHosts() {
    std::filesystem::create_directories(nimba::rooted("/etc"));
    std::ofstream(nimba::rooted("/etc/hosts"))
        << "# simulated nodes\n"
           "127.0.10.1   node1.sim node1 n1 # first.invalid\n"
           "127.0.10.2\tnode2.sim\tnode2\n"
           "::1          node6.invalid\n"
           "   \n"
           "127.0.10.3   node1.sim\n"
           "127.0.10.9   # no names here\n"
           "not-an-address whatever\n";
}

std::vector<std::string> addrsOf(const hostent* h) {
    std::vector<std::string> out;
    for (char** a = h->h_addr_list; *a; ++a) {
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, *a, buf, sizeof buf);
        out.push_back(buf);
    }
    return out;
}

std::vector<std::string> aliasesOf(const hostent* h) {
    std::vector<std::string> out;
    for (char** a = h->h_aliases; *a; ++a) out.push_back(*a);
    return out;
}

TEST(CuHostLookup, ForwardFromTheHostsFile) {
    writeHosts();
    struct Case {
        const char* name;
        const char* canonical;  // nullptr: no entry
        std::vector<std::string> addrs;
        std::vector<std::string> aliases;
    };
    const Case cases[] = {
        {"node1.sim", "node1.sim", {"127.0.10.1", "127.0.10.3"}, {"node1", "n1"}},
        {"N1", "node1.sim", {"127.0.10.1"}, {"node1", "n1"}},  // any case; only lines naming it
        {"node2", "node2.sim", {"127.0.10.2"}, {"node2"}},
        {"127.0.0.42", "127.0.0.42", {"127.0.0.42"}, {}},  // a dotted quad stands for itself
        {"first.invalid", nullptr, {}, {}},                // comment text is no name
        {"node6.invalid", nullptr, {}, {}},                // IPv6 lines are not IPv4 entries
        // Names under "invalid" are unknown without a resolver's answer (none is asked).
        {"no-such-host.invalid", nullptr, {}, {}},
        {"No-Such-Host.INVALID.", nullptr, {}, {}},
        {"invalid", nullptr, {}, {}},
        {"", nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        hostent* h = reinterpret_cast<hostent*>(1);
        int rc = cu_gethostbyname_1(c.name, &h);
        ASSERT_EQ(rc, CU_OK) << c.name;
        if (c.canonical == nullptr) {
            EXPECT_EQ(h, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(h, nullptr) << c.name;
        EXPECT_STREQ(h->h_name, c.canonical);
        EXPECT_EQ(h->h_addrtype, AF_INET);
        EXPECT_EQ(h->h_length, 4);
        EXPECT_EQ(addrsOf(h), c.addrs) << c.name;
        EXPECT_EQ(aliasesOf(h), c.aliases) << c.name;
    }
    hostent* h = nullptr;
    EXPECT_EQ(cu_gethostbyname_1(nullptr, &h), CU_EINVAL);
}

TEST(CuHostLookup, ReverseFromTheHostsFile) {
    writeHosts();
    struct Case {
        const char* addr;
        const char* name;  // nullptr: no entry
    };
    const Case cases[] = {
        {"127.0.10.1", "node1.sim"},
        {"127.0.10.3", "node1.sim"},
        {"127.0.10.2", "node2.sim"},
        {"192.0.2.77", nullptr},  // documentation range: nobody's name
    };
    for (const Case& c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
        hostent* h = reinterpret_cast<hostent*>(1);
        int rc = cu_gethostbyaddr_1(&a, 4, AF_INET, &h);
        if (rc == CU_EINTERNAL && c.name == nullptr) continue;  // no resolver reachable
        ASSERT_EQ(rc, CU_OK) << c.addr;
        if (c.name == nullptr) {
            EXPECT_EQ(h, nullptr) << c.addr;
        } else {
            ASSERT_NE(h, nullptr) << c.addr;
            EXPECT_STREQ(h->h_name, c.name);
            EXPECT_EQ(addrsOf(h), std::vector<std::string>{c.addr});
        }
    }
    in_addr a{};
    hostent* h = nullptr;
    EXPECT_EQ(cu_gethostbyaddr_1(&a, 16, AF_INET6, &h), CU_EINVAL);
    EXPECT_EQ(cu_gethostbyaddr_1(nullptr, 4, AF_INET, &h), CU_EINVAL);
}

TEST(CuHostLookup, WithoutHostsFileTheResolverAnswers) {
    hostent* h = nullptr;
    ASSERT_EQ(cu_gethostbyname_1("localhost", &h), CU_OK);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(static_cast<unsigned char>(h->h_addr_list[0][0]), 127);
}

TEST(CuHostLookup, EntriesBelongToTheirThread) {
    writeHosts();
    const char* names[] = {"node1", "node2.sim"};
    const char* want[] = {"node1.sim", "node2.sim"};
    // The C call, and one batch object that both threads use at once.
    const nimba::cu::HostLookup shared;
    const std::vector<std::function<int(const char*, hostent**)>> lookups = {
        cu_gethostbyname_1,
        [&](const char* name, hostent** entry) { return shared.byName(name, entry); }};
    for (size_t l = 0; l < lookups.size(); ++l) {
        const auto& lookup = lookups[l];
        std::vector<int> failures(2, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                hostent* mine = nullptr;
                if (lookup(names[t], &mine) != CU_OK || mine == nullptr) {
                    ++failures[t];
                    return;
                }
                for (int i = 0; i < 200; ++i) {
                    hostent* again = nullptr;
                    // Another thread's look-ups never change what this thread holds.
                    if (std::string(mine->h_name) != want[t]) ++failures[t];
                    if (lookup(names[t], &again) != CU_OK || again != mine) ++failures[t];
                }
            });
        }
        for (std::thread& th : threads) th.join();
        EXPECT_EQ(failures, (std::vector<int>{0, 0})) << "look-up " << l;
    }
}

// Writes text at path in place (the same inode when it exists) and sets its modification
// time to mtime seconds.
void writeWithTime(const std::string& path, const std::string& text, time_t mtime) {
    std::ofstream(path, std::ios::trunc) << text;
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The first address of name, "" for no entry (or no resolver to ask).
std::string firstAddr(const char* name) {
    hostent* h = nullptr;
    if (cu_gethostbyname_1(name, &h) != CU_OK || h == nullptr) return "";
    return addrsOf(h).at(0);
}

std::string nameOf(const char* addr) {
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    hostent* h = nullptr;
    if (cu_gethostbyaddr_1(&a, 4, AF_INET, &h) != CU_OK || h == nullptr) return "";
    return h->h_name;
}

TEST(CuHostLookup, TheHostsFileIsReadAgainExactlyWhenItChanges) {
    std::filesystem::create_directories(nimba::rooted("/etc"));
    const std::string path = nimba::rooted("/etc/hosts");
    const time_t old = time(nullptr) - 3600;  // long settled
    writeWithTime(path, "127.0.10.1 alpha.invalid\n", old);
    ASSERT_EQ(firstAddr("alpha.invalid"), "127.0.10.1");
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* expected;  // alpha.invalid's first address afterwards
    };
    time_t recent = 0;
    const Step steps[] = {
        // Bytes changed behind the back of inode, size and time: the copy in memory answers.
        {"the same inode, size and time",
         [&] { writeWithTime(path, "127.0.10.2 alpha.invalid\n", old); }, "127.0.10.1"},
        {"a new modification time",
         [&] { writeWithTime(path, "127.0.10.2 alpha.invalid\n", old + 1); }, "127.0.10.2"},
        {"a new size", [&] { writeWithTime(path, "127.0.10.3 alpha.invalid \n", old + 1); },
         "127.0.10.3"},
        {"a new inode of the same size and time",
         [&] {
             writeWithTime(path + ".new", "127.0.10.4 alpha.invalid \n", old + 1);
             std::filesystem::rename(path + ".new", path);
         },
         "127.0.10.4"},
        {"a file changed just now",
         [&] {
             recent = time(nullptr);
             writeWithTime(path, "127.0.10.5 alpha.invalid \n", recent);
         },
         "127.0.10.5"},
        // File times move in ticks: a rewrite within the tick of the last one must still show.
        {"rewritten within the same tick",
         [&] { writeWithTime(path, "127.0.10.6 alpha.invalid \n", recent); }, "127.0.10.6"},
        {"removed", [&] { std::filesystem::remove(path); }, ""},
        {"back again", [&] { writeWithTime(path, "127.0.10.7 alpha.invalid\n", old); },
         "127.0.10.7"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(firstAddr("alpha.invalid"), s.expected);
        if (s.expected[0] != '\0') {
            EXPECT_EQ(nameOf(s.expected), "alpha.invalid");
        }
    }
}

// A batch's look-ups answer from the file as it was when the batch began, with the plain
// calls' conventions; the plain calls, and the next batch, see the change.
TEST(CuHostLookup, ABatchAnswersFromTheFileAsItWasWhenItBegan) {
    std::filesystem::create_directories(nimba::rooted("/etc"));
    const std::string path = nimba::rooted("/etc/hosts");
    const time_t old = time(nullptr) - 3600;
    writeWithTime(path, "127.0.10.1 alpha.invalid a1.invalid\n", old);
    auto first = [](const nimba::cu::HostLookup& l, const char* name) -> std::string {
        hostent* h = nullptr;
        if (l.byName(name, &h) != CU_OK || h == nullptr) return "";
        return addrsOf(h).at(0);
    };
    auto named = [](const nimba::cu::HostLookup& l, const char* addr) -> std::string {
        in_addr a{};
        inet_pton(AF_INET, addr, &a);
        hostent* h = nullptr;
        if (l.byAddr(&a, 4, AF_INET, &h) != CU_OK || h == nullptr) return "";
        return h->h_name;
    };
    nimba::cu::HostLookup before;
    EXPECT_EQ(first(before, "A1.INVALID"), "127.0.10.1");
    writeWithTime(path, "127.0.10.2 alpha.invalid\n", old + 1);
    EXPECT_EQ(first(before, "alpha.invalid"), "127.0.10.1");
    EXPECT_EQ(named(before, "127.0.10.1"), "alpha.invalid");
    EXPECT_EQ(firstAddr("alpha.invalid"), "127.0.10.2");
    nimba::cu::HostLookup after;
    EXPECT_EQ(first(after, "alpha.invalid"), "127.0.10.2");
    EXPECT_EQ(named(after, "127.0.10.1"), "");
    EXPECT_EQ(first(after, "a1.invalid"), "");
    std::filesystem::remove(path);
    EXPECT_EQ(first(after, "alpha.invalid"), "127.0.10.2");
    EXPECT_EQ(first(nimba::cu::HostLookup(), "alpha.invalid"), "");
    // The plain calls' conventions.
    hostent dummy{};
    hostent* h = &dummy;
    EXPECT_EQ(after.byName(nullptr, &h), CU_EINVAL);
    EXPECT_EQ(after.byName("", &h), CU_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(first(after, "127.0.10.9"), "127.0.10.9");
    EXPECT_EQ(after.byAddr("x", 1, AF_INET, &h), CU_EINVAL);
}

TEST(CuHostLookup, ManyThreadsLookUpWhileTheFileIsReplaced) {
    std::filesystem::create_directories(nimba::rooted("/etc"));
    const std::string path = nimba::rooted("/etc/hosts");
    const std::string versions[] = {"127.0.10.1 alpha.invalid a1\n127.0.10.2 beta\n",
                                    "127.0.10.3 alpha.invalid a1 a2\n127.0.10.2 beta b2\n"};
    std::ofstream(path) << versions[0];
    std::atomic<bool> done{false};
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500 || !done; ++i) {
                hostent* h = nullptr;
                // The answer is one version's, whole: never a mix, never none.
                if (cu_gethostbyname_1("ALPHA.invalid", &h) != CU_OK || h == nullptr) {
                    ++failures[t];
                    continue;
                }
                std::vector<std::string> addrs = addrsOf(h), aliases = aliasesOf(h);
                bool first = addrs == std::vector<std::string>{"127.0.10.1"} &&
                             aliases == std::vector<std::string>{"a1"};
                bool second = addrs == std::vector<std::string>{"127.0.10.3"} &&
                              aliases == std::vector<std::string>{"a1", "a2"};
                if (!first && !second) ++failures[t];
                if (nameOf("127.0.10.2") != "beta") ++failures[t];
            }
        });
    }
    for (int v = 1; v <= 200; ++v) {
        std::ofstream(path + ".new") << versions[v % 2];
        std::filesystem::rename(path + ".new", path);
    }
    done = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
