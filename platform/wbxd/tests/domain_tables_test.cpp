// The domain's tables in wbxd: the operations on rows, what "changed" means, and the file that
// keeps them across a restart (also when it is damaged or cannot be written): its image, the
// journal of changes after it, a torn last record, compaction, the first format, failed writes.
#include "domain_tables.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "cu/root.h"
#include "table_writer.h"

using nimba::wbxd::DomainTables;
using nimba::wbxd::TableWriter;
namespace wbx = nimba::wbx;
namespace codec = nimba::codec;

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

namespace {

wbx::TableMsg groups(uint32_t op, std::vector<wbx::GroupRow> rows) {
    wbx::TableMsg t;
    t.kind = wbx::TableKind::Groups;
    t.op = op;
    t.groups = std::move(rows);
    return t;
}

// Applies t and writes what the file needs, as the server does; true when it is on disk.
// *whole tells which write it was.
bool publish(DomainTables& d, TableWriter& w, const wbx::TableMsg& t, bool* whole = nullptr) {
    bool changed = false;
    d.apply(t, &changed);
    if (!changed) return true;
    bool all = false;
    std::string bytes = d.nextWrite(t, &all);
    if (whole != nullptr) *whole = all;
    std::promise<bool> stored;
    auto done = [&](bool ok, const std::string&) { stored.set_value(ok); };
    if (all)
        w.write(std::move(bytes), done);
    else
        w.append(std::move(bytes), done);
    const bool ok = stored.get_future().get();
    if (!ok) d.writeFailed();
    return ok;
}

// The tables a restarted wbxd reads back.
struct Loaded {
    std::map<uint64_t, wbx::NodeRow> nodes;
    std::map<std::string, wbx::GroupRow> groups;
    bool published = false;
    std::string why;
    bool operator==(const DomainTables& d) const {
        return nodes == d.nodes() && groups == d.groups() && published == d.nodesPublished();
    }
};
Loaded reload(const std::string& path) {
    DomainTables d(path);
    Loaded l;
    EXPECT_TRUE(d.load(&l.why)) << l.why;
    l.nodes = d.nodes();
    l.groups = d.groups();
    l.published = d.nodesPublished();
    return l;
}

uintmax_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace

TEST(DomainTables, ChangesAreAppendedAndARestartReadsEveryOne) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    DomainTables d(path);
    std::string why;
    ASSERT_TRUE(d.load(&why)) << why;
    TableWriter w(path);
    bool whole = false;
    ASSERT_TRUE(publish(d, w, nodes(1, {node(1, "a"), node(2, "b")}), &whole));
    EXPECT_TRUE(whole);  // no file yet: the first write is an image
    const uintmax_t image = fileSize(path);
    struct Step {
        const char* what;
        wbx::TableMsg msg;
    };
    const Step steps[] = {
        {"an add", nodes(2, {node(3, "c")})},
        {"a replacement", nodes(8, {node(1, "a2", "10.0.0.7")})},
        {"a removal", nodes(4, {wbx::NodeRow{2, "", {}, {}}})},
        {"groups added", groups(2, {wbx::GroupRow{"g1", {"a2", "c"}}, wbx::GroupRow{"g2", {}}})},
        {"a group removed", groups(4, {wbx::GroupRow{"g2", {}}})},
        {"a group's members", groups(8, {wbx::GroupRow{"g1", {"c"}}})},
    };
    uintmax_t expected = image;
    for (const Step& s : steps) {
        ASSERT_TRUE(publish(d, w, s.msg, &whole)) << s.what;
        EXPECT_FALSE(whole) << s.what;
        expected += DomainTables::record(s.msg).size();
        EXPECT_EQ(fileSize(path), expected) << s.what;  // its record, not a new image
        EXPECT_EQ(reload(path), d) << s.what;           // each answered change is in the file
    }
}

TEST(DomainTables, ATornLastRecordIsCutOffAndTheJournalGoesOn) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    const std::string record = DomainTables::record(nodes(2, {node(9, "torn")}));
    std::string badSum = record;
    badSum[5] ^= 0x40;  // a checksum byte
    struct Case {
        const char* what;
        std::string tail;
    };
    const Case cases[] = {
        {"part of a header", record.substr(0, 5)},
        {"a header and part of its change", record.substr(0, record.size() - 3)},
        {"a change that does not match its checksum", badSum},
        {"a length beyond the file", std::string("\xff\xff\xff\x7f\0\0\0\0", 8)},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        DomainTables d(path);
        std::string why;
        ASSERT_TRUE(d.load(&why)) << why;
        {
            TableWriter w(path);
            ASSERT_TRUE(publish(d, w, nodes(1, {node(1, "a")})));
            ASSERT_TRUE(publish(d, w, nodes(2, {node(2, "b")})));
        }
        const uintmax_t whole = fileSize(path);
        std::ofstream(path, std::ios::app | std::ios::binary) << c.tail;

        DomainTables again(path);
        why.clear();
        ASSERT_TRUE(again.load(&why)) << c.what;
        EXPECT_NE(why.find("cut off"), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(again.nodes(), d.nodes()) << c.what;
        EXPECT_EQ(fileSize(path), whole) << c.what;
        // The journal carries on after the cut: a later change is read back with the others.
        {
            TableWriter w(path);
            bool image = true;
            ASSERT_TRUE(publish(again, w, nodes(2, {node(3, "c")}), &image)) << c.what;
            EXPECT_FALSE(image) << c.what;
        }
        Loaded l = reload(path);
        EXPECT_EQ(l, again) << c.what;
        EXPECT_TRUE(l.why.empty()) << c.what << ": " << l.why;
        EXPECT_EQ(l.nodes.size(), 3u) << c.what;
    }
}

TEST(DomainTables, CompactionPlacesOneImageAndAFileOfTheFirstFormatIsConverted) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    // A file as wbxd wrote it before the journal: an image alone, of the first format.
    {
        codec::Writer img;
        img.u32(0x4E444D54);
        img.u32(1);
        img.u8(1);
        img.u8(0);
        wbx::encodeTable(img, nodes(1, {node(1, "old")}));
        wbx::encodeTable(img, groups(0, {}));
        std::string why;
        ASSERT_TRUE(TableWriter::store(path, img.release(), &why)) << why;
    }
    DomainTables d(path);
    std::string why;
    ASSERT_TRUE(d.load(&why)) << why;
    ASSERT_EQ(d.nodes().size(), 1u);
    EXPECT_TRUE(d.nodesPublished());
    TableWriter w(path);
    bool whole = false;
    ASSERT_TRUE(publish(d, w, nodes(2, {node(2, "b")}), &whole));
    EXPECT_TRUE(whole);  // converted: the new format's image
    EXPECT_EQ(reload(path), d);

    // A large group changed again and again: the records outgrow the image, and the next
    // change writes an image that takes their place.
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i) many.push_back("node" + std::to_string(i));
    int images = 0;
    uintmax_t largest = 0;
    for (int round = 0; round < 40; ++round) {
        many[0] = "first" + std::to_string(round);
        ASSERT_TRUE(publish(d, w, groups(2, {wbx::GroupRow{"all", many}}), &whole));
        images += whole;
        largest = std::max(largest, fileSize(path));
    }
    EXPECT_GE(images, 1);
    EXPECT_LT(images, 40);
    EXPECT_LE(largest, d.image().size() + (1u << 20));  // the image and at most 1 MiB of records
    Loaded l = reload(path);
    EXPECT_EQ(l, d);
    EXPECT_EQ(l.groups.at("all").hosts.front(), "first39");
}

TEST(DomainTables, AFailedWriteStopsTheJournalUntilAnImageIsPlacedAgain) {
    const std::string path = nimba::rooted("/var/qz/dm/domain_tables");
    DomainTables d(path);
    std::string why;
    ASSERT_TRUE(d.load(&why)) << why;
    TableWriter w(path);
    ASSERT_TRUE(publish(d, w, nodes(1, {node(1, "a")})));
    // The file goes away under wbxd: an append has nothing to add to and fails.
    std::filesystem::remove(path);
    EXPECT_FALSE(publish(d, w, nodes(2, {node(2, "b")})));
    // The next write is the whole file, with the change that was not kept.
    bool whole = false;
    ASSERT_TRUE(publish(d, w, nodes(2, {node(3, "c")}), &whole));
    EXPECT_TRUE(whole);
    Loaded l = reload(path);
    EXPECT_EQ(l, d);
    EXPECT_EQ(l.nodes.size(), 3u);

    // Straight on the writer: after a failed append, appends fail until an image is placed.
    std::filesystem::remove(path);
    auto put = [&](bool image, const std::string& bytes) {
        std::promise<bool> p;
        auto done = [&](bool ok, const std::string&) { p.set_value(ok); };
        if (image)
            w.write(bytes, done);
        else
            w.append(bytes, done);
        return p.get_future().get();
    };
    EXPECT_FALSE(put(false, "record 1"));
    std::ofstream(path) << "image";
    EXPECT_FALSE(put(false, "record 2"));  // the file may lack record 1: no record after it
    EXPECT_TRUE(put(true, "image 2"));
    EXPECT_TRUE(put(false, " record 3"));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "image 2 record 3");
}
