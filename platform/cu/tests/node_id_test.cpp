// The node id: made once, kept in the root's configuration directory, the same for every
// call and every process, also for processes that make it at the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/root.h"

namespace {

const std::string kFile = "/var/qz/cfg/node_id";

TEST(CuNodeId, MadeOnceAndKept) {
    std::string path = nimba::rooted(kFile);
    struct stat st {};
    ASSERT_NE(stat(path.c_str(), &st), 0) << "a fresh root has no node id yet";
    uint64_t a = 0, b = 0;
    ASSERT_EQ(cu_get_node_id_1(&a), CU_OK);
    ASSERT_EQ(cu_get_node_id_1(&b), CU_OK);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string text;
    std::getline(std::ifstream(path), text);
    char want[32];
    snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(a));
    EXPECT_EQ(text, want);
    EXPECT_EQ(cu_get_node_id_1(nullptr), CU_EINVAL);
}

TEST(CuNodeId, ProcessesStartingTogetherAgree) {
    // Children wait on a pipe so that they all ask at once; each writes the id it got.
    int go[2], ids[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ids), 0);
    const int kChildren = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) < 0) _exit(3);
            uint64_t id = 0;
            if (cu_get_node_id_1(&id) != CU_OK) _exit(2);
            if (write(ids[1], &id, sizeof id) != static_cast<ssize_t>(sizeof id)) _exit(4);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(ids[1]);
    close(go[1]);  // end of file releases every child at once
    std::set<uint64_t> seen;
    uint64_t id;
    while (read(ids[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) seen.insert(id);
    close(ids[0]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(seen.size(), 1u);
    uint64_t mine = 0;
    ASSERT_EQ(cu_get_node_id_1(&mine), CU_OK);
    EXPECT_EQ(mine, *seen.begin());
}

TEST(CuNodeId, DamagedFileIsAnErrorNotANewId) {
    std::string path = nimba::rooted(kFile);
    uint64_t id = 0;
    ASSERT_EQ(cu_get_node_id_1(&id), CU_OK);
    std::ofstream(path, std::ios::trunc) << "not hex\n";
    uint64_t again = 0;
    EXPECT_EQ(cu_get_node_id_1(&again), CU_EINTERNAL);
}

}  // namespace
