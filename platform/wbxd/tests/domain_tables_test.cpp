// The domain's tables in wbxd: the operations on rows, what "changed" means, and the file that
// keeps them across a restart (also when it is damaged or cannot be written).
#include "domain_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cu/root.h"
#include "table_writer.h"

using nimba::wbxd::DomainTables;
using nimba::wbxd::TableWriter;
namespace wbx = nimba::wbx;

namespace {

wbx::NodeRow node(uint64_t uid, const std::string& host, const std::string& addr = "10.0.0.1") {
    return wbx::NodeRow{uid, host, {host}, {addr}};
}

wbx::TableMsg nodes(uint32_t op, std::vector<wbx::NodeRow> rows) {
    wbx::TableMsg t;
    t.kind = wbx::TableKind::Nodes;
    t.op = op;
    t.nodes = std::move(rows);
    return t;
}

std::vector<std::string> hosts(const DomainTables& d) {
    std::vector<std::string> out;
    for (const auto& [uid, row] : d.nodes()) out.push_back(row.host);
    return out;
}

}  // namespace

TEST(DomainTables, OperationsOnRowsAndWhatChanges) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    DomainTables d(path);
    std::string why;
    ASSERT_TRUE(d.load(&why)) << why;
    EXPECT_FALSE(d.nodesPublished());
    bool changed = false;

    struct Step {
        const char* what;
        wbx::TableMsg msg;
        bool changed;
        std::vector<std::string> after;
    };
    const std::vector<wbx::NodeRow> two = {node(1, "a"), node(2, "b")};
    Step steps[] = {
        {"an empty whole table publishes", nodes(1, {}), true, {}},
        {"the same again", nodes(1, {}), false, {}},
        {"a whole table", nodes(1, two), true, {"a", "b"}},
        {"the same rows", nodes(1, two), false, {"a", "b"}},
        {"an add", nodes(2, {node(3, "c")}), true, {"a", "b", "c"}},
        {"a replacement by id", nodes(2, {node(1, "a2")}), true, {"a2", "b", "c"}},
        {"an update to the same row", nodes(8, {node(1, "a2")}), false, {"a2", "b", "c"}},
        {"an update of an address", nodes(8, {node(1, "a2", "10.0.0.9")}), true, {"a2", "b", "c"}},
        {"a removal by id", nodes(4, {wbx::NodeRow{2, "", {}, {}}}), true, {"a2", "c"}},
        {"a removal of an id not held",
         nodes(4, {wbx::NodeRow{9, "", {}, {}}}),
         false,
         {"a2", "c"}},
        {"a whole table replaces", nodes(1, {node(5, "e")}), true, {"e"}},
    };
    for (auto& s : steps) {
        d.apply(s.msg, &changed);
        EXPECT_EQ(changed, s.changed) << s.what;
        EXPECT_EQ(hosts(d), s.after) << s.what;
    }
    EXPECT_TRUE(d.nodesPublished());

    wbx::TableMsg g;
    g.kind = wbx::TableKind::Groups;
    g.op = 2;
    g.groups = {wbx::GroupRow{"rack1", {"e", "f"}}};
    d.apply(g, &changed);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(d.groupsPublished());  // only a whole table publishes it

    // A restart reads what was kept.
    ASSERT_TRUE(TableWriter::store(path, d.image(), &why)) << why;
    DomainTables again(path);
    ASSERT_TRUE(again.load(&why)) << why;
    EXPECT_TRUE(again.nodesPublished());
    EXPECT_EQ(hosts(again), std::vector<std::string>{"e"});
    EXPECT_EQ(again.nodes().at(5), node(5, "e"));
    ASSERT_EQ(again.groups().size(), 1u);
    EXPECT_EQ(again.groups().at("rack1").hosts, (std::vector<std::string>{"e", "f"}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DomainTables, DamagedFileIsSetAside) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "not a table file";
    DomainTables d(path);
    std::string why;
    EXPECT_FALSE(d.load(&why));
    EXPECT_NE(why.find("set aside"), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::exists(path + ".bad"));
    EXPECT_TRUE(d.nodes().empty());
    EXPECT_FALSE(d.nodesPublished());
}

TEST(DomainTables, WritesCoalesceEveryCallerIsToldAndAFailureIsReported) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    nimba::Mutex mutex;
    nimba::CondVar changed;
    int done = 0, good = 0;
    {
        TableWriter writer(path);
        for (int i = 0; i < 50; ++i) {
            writer.write("image " + std::to_string(i), [&](bool ok, const std::string&) {
                nimba::MutexLock lock(mutex);
                ++done;
                good += ok;
                changed.notify_all();
            });
        }
        nimba::MutexLock lock(mutex);
        changed.wait(mutex, [&]() REQUIRES(mutex) { return done == 50; });
    }
    EXPECT_EQ(good, 50);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "image 49");  // the newest image wins

    // The file's place taken by a directory: the write fails and says so.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/x");
    bool ok = true;
    std::string why;
    {
        TableWriter writer(path);
        writer.write("image", [&](bool o, const std::string& w) {
            ok = o;
            why = w;
        });
    }  // the destructor writes what is pending before it stops
    EXPECT_FALSE(ok);
    EXPECT_NE(why.find("cannot be written"), std::string::npos) << why;
}
