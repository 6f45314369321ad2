// The simulators' blocks of the hosts file: what a change keeps, what it replaces, and that
// writers racing each other lose nothing while readers never see half a file.
#include "hosts_block.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

using simhosts::HostsLine;

TEST(SimHostsBlock, ChangesOnlyItsOwnBlock) {
    spit(simhosts::hostsPath(), "127.0.0.1 localhost\n# a comment\n");
    simhosts::writeBlock("simsp:a", {{"127.1.0.1", {"sp1"}}, {"127.1.0.2", {"sp2", "alias"}}});
    simhosts::writeBlock("simsp:b", {{"127.1.0.3", {"sp3"}}});
    EXPECT_EQ(slurp(simhosts::hostsPath()),
              "127.0.0.1 localhost\n# a comment\n"
              "# begin simsp:a\n127.1.0.1 sp1\n127.1.0.2 sp2 alias\n# end simsp:a\n"
              "# begin simsp:b\n127.1.0.3 sp3\n# end simsp:b\n");

    // A new block of an owner takes the old one's place; removing one keeps everything else.
    simhosts::writeBlock("simsp:a", {{"127.1.0.9", {"sp9"}}});
    EXPECT_EQ(simhosts::readBlock("simsp:a"), (std::vector<HostsLine>{{"127.1.0.9", {"sp9"}}}));
    simhosts::removeBlock("simsp:a");
    EXPECT_EQ(slurp(simhosts::hostsPath()),
              "127.0.0.1 localhost\n# a comment\n# begin simsp:b\n127.1.0.3 sp3\n# end simsp:b\n");
    EXPECT_TRUE(simhosts::readBlock("simsp:a").empty());
}

TEST(SimHostsBlock, ChooserSeesTheRestOfTheFileAndMayRefuse) {
    spit(simhosts::hostsPath(),
         "127.0.0.1 localhost LocalAlias\n"
         "# begin simsp:a\n127.1.0.1 sp1\n# end simsp:a\n"
         "# begin simsp:b\n127.1.0.2 SP2\n# end simsp:b\n");
    simhosts::Taken seen;
    simhosts::updateBlock("simsp:a", [&](const simhosts::Taken& t) {
        seen = t;
        return std::vector<HostsLine>{{"127.1.0.5", {"sp5"}}};
    });
    // Its own earlier block is not "taken": a restarted simulator may have its addresses back.
    EXPECT_EQ(seen.addresses, (std::set<std::string>{"127.0.0.1", "127.1.0.2"}));
    EXPECT_EQ(seen.names, (std::set<std::string>{"localhost", "localalias", "sp2"}));

    const std::string before = slurp(simhosts::hostsPath());
    EXPECT_THROW(simhosts::updateBlock("simsp:a",
                                       [](const simhosts::Taken&) -> std::vector<HostsLine> {
                                           throw std::runtime_error("no address free");
                                       }),
                 std::runtime_error);
    EXPECT_THROW(simhosts::writeBlock("simsp:a", {{"127.1.0.6", {"two words"}}}),
                 std::invalid_argument);
    EXPECT_THROW(simhosts::writeBlock("two words", {}), std::invalid_argument);
    EXPECT_EQ(slurp(simhosts::hostsPath()), before);
}

TEST(SimHostsBlock, NeverWritesWithoutARoot) {
    std::string root = getenv("NIMBA_ROOT");
    unsetenv("NIMBA_ROOT");
    EXPECT_THROW(simhosts::writeBlock("simsp:a", {{"127.1.0.1", {"sp1"}}}), std::runtime_error);
    setenv("NIMBA_ROOT", root.c_str(), 1);
}

// Writers in several threads (each with its own descriptor of the lock file, as separate
// processes have) rewrite their blocks over and over while a reader keeps reading: every
// block the reader sees is whole, and every writer's last block is there at the end.
TEST(SimHostsBlock, RacingWritersLoseNothingAndReadersSeeWholeFiles) {
    constexpr int kWriters = 6, kRounds = 25, kLines = 4;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            std::istringstream in(slurp(simhosts::hostsPath()));
            std::string line, owner;
            int inside = -1;
            while (std::getline(in, line)) {
                if (line.rfind("# begin ", 0) == 0) {
                    owner = line.substr(8);
                    inside = 0;
                } else if (line.rfind("# end ", 0) == 0) {
                    if (line.substr(6) != owner || inside != kLines) ++torn;
                    inside = -1;
                } else if (inside >= 0) {
                    ++inside;
                }
            }
            if (inside >= 0) ++torn;
            ++reads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int r = 0; r < kRounds; ++r) {
                std::vector<HostsLine> lines;
                for (int i = 0; i < kLines; ++i)
                    lines.push_back({"127.1." + std::to_string(w) + "." + std::to_string(i + 1),
                                     {"w" + std::to_string(w) + "r" + std::to_string(r)}});
                simhosts::writeBlock("writer:" + std::to_string(w), lines);
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    for (int w = 0; w < kWriters; ++w) {
        auto block = simhosts::readBlock("writer:" + std::to_string(w));
        ASSERT_EQ(block.size(), size_t{kLines});
        EXPECT_EQ(block[0].names[0], "w" + std::to_string(w) + "r" + std::to_string(kRounds - 1));
    }
}

}  // namespace
