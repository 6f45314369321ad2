// The query of many resources answers alike whether the class reads its resources at once
// (one pass of its table, dynamic values the resources keep taken from them) or each resource
// is read through its handlers: a table of requests, each answered by both ways on classes
// built alike, compared byte for byte and against the expected rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "event_registry.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "resource_query.h"
#include "rm/rm.h"
#include "rmf/rmf.h"

namespace {

using namespace ostrel_rmf;
using nimba::wbx::ErrorInfo;
using nimba::wbx::EventRegistry;
using nimba::wbx::Request;
using nimba::wbx::Row;

// Resource attributes: 0 ResourceHandle, 1 Name, 2 Count (default 5), 3 Note (only resources of
// variety 2). Dynamic: 0 Power, kept current by the resource; 1 Load, answered only while it is
// monitored.
const qz_value_t kFive[] = {{.val_uint32 = 5}};
const RMPersAttrDefs kPersRes[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 0x2 | 0x4, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, 0x2 | 0x4, 0},
    {"Count", QZ_UINT32, 0, kFive, 1, 0x0b, 0x2 | 0x4, 0},
    {"Note", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, 0x4, 0}};
const RMDynAttrDefs kDynRes[] = {{"Power", QZ_UINT32, nullptr, 2, 1, 0x2 | 0x4, 0},
                                 {"Load", QZ_UINT32, nullptr, 2, 1, 0x2 | 0x4, 0}};
enum : int32_t { kPower = 0, kLoad = 1 };

cu_error_t* commonError(int id) {
    const rm_common_error_t* ce = rm_get_common_error(id);
    cu_error_t* err = nullptr;
    cu_pkg_error_1(&err, id, nullptr, ce->msg_cat, ce->msg_set, ce->msg_num, ce->msg_default);
    return err;
}

class Node;

// A class whose resources live in a registry table, read as the family of the daemons reads
// them; classRead chooses whether it reads many resources at once.
class Nodes : public RMRccp {
  public:
    Nodes(RMRmcp* rmcp, RMTree* tree, bool classRead)
        : RMRccp("Test.QueryNode", 0, rmcp), tree_(tree), classRead_(classRead) {
        RMClassDefinitions d;
        d.persResAttrs = kPersRes;
        d.persResAttrCount = 4;
        d.dynResAttrs = kDynRes;
        d.dynResAttrCount = 2;
        setClassDefinitions(d);
        tree_->mountTree();
        table_ = RMCreateResourceTable(tree_, "/Test/QueryNode/Resources", kPersRes, 4,
                                       "ResourceHandle", nullptr, 1);
        tree_->unmountTree();
        setResourceTable(table_);
    }
    ~Nodes() override {
        deleteAllRcps();
        setResourceTable(nullptr);
        tree_->closeTable(table_);
    }
    void enumerateResources(RMEnumResourcesResponse* r) override { list(r, nullptr); }
    void enumerateSelectResources(RMEnumResourcesResponse* r, const char* select) override {
        list(r, select);
    }
    bool readResourceRows(const RMRowRead& read, RMRowSink& sink) override {
        return classRead_ && readTableRows(read, sink);
    }

    Node* add(uint8_t n, const char* name, uint32_t variety, uint32_t power, uint32_t load,
              const char* note = nullptr);
    Node* addMany(uint32_t i);
    void remove(const qz_resource_handle_t& h);
    RMBaseTable* table() const { return table_; }
    // Changes kept in the database's log without a disk sync each.
    void syncLater() { table_->setSyncMode(1); }

    // Called once when a dynamic value of the resource named `when` is read (the pieces of a
    // long read are read on several threads).
    void onRead(std::string name, std::function<void()> f) {
        std::lock_guard<std::mutex> lock(hookMutex_);
        when_ = std::move(name);
        hook_ = std::move(f);
    }
    void read(const std::string& name) {
        std::lock_guard<std::mutex> lock(hookMutex_);
        if (hook_ && when_ == name) std::exchange(hook_, nullptr)();
    }

  private:
    void list(RMEnumResourcesResponse* r, const char* select) {
        const char* columns[] = {"ResourceHandle"};
        RMBaseTable* sub = table_->select(columns, 1, select);
        std::unique_ptr<RMRowSelection> rows(sub->getMetadata());
        for (uint32_t i = 0; i < rows->getCount(); ++i) {
            qz_resource_handle_t* h = nullptr;
            sub->getFieldsByIndexV(i, 1, "ResourceHandle", &h);
            r->addHandle(h);
            std::free(h);
        }
        tree_->closeTable(sub);
        r->done();
    }

    RMTree* tree_;
    RMCachedTable* table_ = nullptr;
    bool classRead_;
    std::mutex hookMutex_;
    std::string when_;
    std::function<void()> hook_;
};

class Node : public RMRcp {
  public:
    Node(const qz_resource_handle_t& h, Nodes* nodes, uint32_t variety, std::string name,
         uint32_t power, uint32_t load)
        : RMRcp(h, nodes, variety), nodes_(nodes), name_(std::move(name)), power_(power),
          load_(load) {}

    void getAttributeValues(RMAttributeValueResponse* r, const int32_t* ids,
                            uint32_t n) override {
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t id = ids[i];
            if (!RMVarietyHas(kPersRes[id].variety_mask, getResourceVariety())) {
                cu_error_t* err = commonError(RM_COMMON_ERR_VARIETY);
                r->error(id, err);
                cu_rel_error_1(err);
                continue;
            }
            qz_value_t key{}, v{};
            key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
            const char* name = kPersRes[id].name;
            nodes_->table()->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &name, &v);
            rm_attribute_value_t a{id, kPersRes[id].data_type, v};
            r->values(&a, 1);
            qz_value_free(a.rm_data_type, v);
        }
        r->done();
    }
    void startMonitoringResourceAttrs(RMAttributeValueResponse* r, const rm_monitoring_data_t* items,
                                      uint32_t n) override {
        std::vector<int32_t> ids;
        for (uint32_t i = 0; i < n; ++i) {
            monitored_.insert(items[i].rm_attribute_id);
            ++starts_[items[i].rm_attribute_id];
            ids.push_back(items[i].rm_attribute_id);
        }
        reportDynAttributeValues(ids.data(), n, r);
        r->done();
    }
    void stopMonitoringResourceAttrs(RMAttributeIdResponse* r, const int32_t* ids,
                                     uint32_t n) override {
        for (uint32_t i = 0; i < n; ++i) {
            monitored_.erase(ids[i]);
            r->result(ids[i], nullptr);
        }
        r->done();
    }
    void reportDynAttributeValues(const int32_t* ids, uint32_t n,
                                  RMAttributeValueResponse* r) override {
        for (uint32_t i = 0; i < n; ++i) {
            if (!monitored_.count(ids[i])) continue;
            readHook();
            rm_attribute_value_t a{ids[i], QZ_UINT32, {}};
            a.rm_value.val_uint32 = ids[i] == kPower ? power_ : load_;
            if (r != nullptr) r->values(&a, 1);
        }
    }
    bool currentDynamicValue(int32_t id, const RMValueTake& take) override {
        if (id != kPower) return false;
        readHook();
        qz_value_t v{};
        v.val_uint32 = power_;
        take(v);
        return true;
    }

    int starts(int32_t id) const { return starts_.count(id) ? starts_.at(id) : 0; }
    bool monitoring() const { return !monitored_.empty(); }

  private:
    void readHook() { nodes_->read(name_); }
    Nodes* nodes_;
    std::string name_;
    uint32_t power_, load_;
    std::set<int32_t> monitored_;
    std::map<int32_t, int> starts_;
};

qz_resource_handle_t handleOf(uint8_t n) {
    qz_resource_handle_t h{};
    h.header = 1;
    std::memset(h.id, n, sizeof h.id);
    return h;
}

// A query of many resources of the test class: the names asked, the selection (NULL: none).
Request queryOf(const char* select, const std::vector<std::string>& names) {
    Request q;
    q.op = nimba::wbx::Op::QueryResources;
    q.className = "Test.QueryNode";
    if (select != nullptr) q.select = select;
    q.names = names;
    return q;
}

Node* Nodes::add(uint8_t n, const char* name, uint32_t variety, uint32_t power, uint32_t load,
                 const char* note) {
    qz_resource_handle_t h = handleOf(n);
    auto* node = new Node(h, this, variety, name, power, load);
    qz_value_t hv{}, nv{}, notev{};
    hv.ptr_rsrc_handle = &h;
    nv.ptr_char = const_cast<char*>(name);
    notev.ptr_char = const_cast<char*>(note);
    const char* names[] = {"ResourceHandle", "Name", "Note"};
    const qz_value_t* values[] = {&hv, &nv, &notev};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR, QZ_CHAR_PTR};
    table_->addRow(note != nullptr ? 3 : 2, names, values, types);
    return node;
}

qz_resource_handle_t manyHandle(uint32_t n) {
    qz_resource_handle_t h{};
    h.header = 2;
    for (int b = 0; b < 4; ++b) h.id[b] = static_cast<uint8_t>(n >> (24 - 8 * b));
    return h;
}

uint32_t manyNumber(const qz_resource_handle_t& h) {
    uint32_t n = 0;
    for (int b = 0; b < 4; ++b) n = n << 8 | h.id[b];
    return n;
}

Node* Nodes::addMany(uint32_t i) {
    qz_resource_handle_t h = manyHandle(i);
    const std::string name = "n" + std::to_string(i);
    auto* node = new Node(h, this, 1, name, i % 2, i % 7);
    qz_value_t hv{}, nv{};
    hv.ptr_rsrc_handle = &h;
    nv.ptr_char = const_cast<char*>(name.c_str());
    const char* names[] = {"ResourceHandle", "Name"};
    const qz_value_t* values[] = {&hv, &nv};
    const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR};
    table_->addRow(2, names, values, types);
    return node;
}

void Nodes::remove(const qz_resource_handle_t& h) {
    table_->deleteRows("ResourceHandle == $RH", &h);
    if (RMRcp* rcp = findAndReserveRcp(&h)) {
        rcp->deleteRcp();
        rcp->unreserve();
    }
}

// One class of five resources (b of variety 2 with a Note; c with a Count of its own), the
// event registry that reads dynamic values through monitoring, and the answer of one request.
struct Stage {
    // many > 0: instead of the five, that many resources (manyHandle(0..many-1), named "n<i>",
    // Power i % 2, Load i % 7), as a class too long for one piece of its table.
    explicit Stage(const std::string& dir, bool classRead, uint32_t many = 0)
        : rmcp("Test.QueryRM", 1), tree(("/var/qz/test/" + dir).c_str()),
          nodes(&rmcp, &tree, classRead), events(rmcp, [](uint32_t, nimba::wbx::EventMsg&&) {}, "") {
        if (many > 0) {
            nodes.syncLater();
            for (uint32_t i = 0; i < many; ++i) nodes.addMany(i);
            return;
        }
        nodes.add(1, "a", 1, 1, 10);
        nodes.add(2, "b", 2, 0, 20, "second");
        nodes.add(3, "c", 1, 127, 30);
        nodes.add(4, "d", 1, 1, 40);
        nodes.add(5, "e", 1, 0, 50);
        qz_resource_handle_t c = handleOf(3);
        qz_value_t key{}, count{};
        key.ptr_rsrc_handle = &c;
        count.val_uint32 = 9;
        const char* name = "Count";
        const qz_value_t* v[] = {&count};
        const qz_data_type_t t[] = {QZ_UINT32};
        nodes.table()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &name, v, t);
    }

    struct Answer {
        std::vector<std::string> blobs;
        ErrorInfo end;
    };
    Answer ask(const Request& q) {
        Answer a;
        a.end = queryResources(&nodes, q, events,
                               [&](std::string&& blob) { a.blobs.push_back(std::move(blob)); });
        return a;
    }

    RMRmcp rmcp;
    RMTree tree;
    Nodes nodes;
    EventRegistry events;
};

// A row as text: "name:" then its attributes "N=v" and its error number.
std::vector<std::string> textOf(const std::vector<std::string>& blobs) {
    std::vector<Row> rows;
    for (const auto& b : blobs) nimba::wbx::decodeRows(b, &rows);
    std::vector<std::string> out;
    for (const Row& r : rows) {
        std::string s = std::to_string(r.handle.id[0]) + ":";
        for (const auto& a : r.attrs) {
            s += " " + a.name + "=";
            const qz_value_t& v = a.value.value();
            if (a.value.type() == QZ_CHAR_PTR) {
                s += v.ptr_char != nullptr ? v.ptr_char : "(null)";
            } else {
                s += std::to_string(v.val_uint32);
            }
        }
        if (r.error) s += " error " + std::to_string(r.error->errnum);
        out.push_back(s);
    }
    return out;
}

struct Case {
    const char* name;
    const char* select;
    std::vector<uint8_t> handles;  // a list query when not empty
    std::vector<std::string> names;
    const char* removeWhenRead;  // the resource whose dynamic read removes "c", or NULL
    std::vector<std::string> rows;
    int32_t errnum;
};

TEST(ResourceQuery, TheClassReadAnswersAsEachResourceReadThroughItsHandlers) {
    const Case cases[] = {
        {"persistent, default and stored",
         nullptr,
         {},
         {"Name", "Count"},
         nullptr,
         {"1: Name=a Count=5", "2: Name=b Count=5", "3: Name=c Count=9", "4: Name=d Count=5",
          "5: Name=e Count=5"},
         0},
        {"kept current and monitored dynamic values, a name twice",
         nullptr,
         {},
         {"Power", "Name", "Load", "Name"},
         nullptr,
         {"1: Power=1 Name=a Load=10 Name=a", "2: Power=0 Name=b Load=20 Name=b",
          "3: Power=127 Name=c Load=30 Name=c", "4: Power=1 Name=d Load=40 Name=d",
          "5: Power=0 Name=e Load=50 Name=e"},
         0},
        {"an attribute of one variety only", nullptr, {}, {"Name", "Note"}, nullptr,
         {"1: Name=a error 65557", "2: Name=b Note=second", "3: Name=c error 65557",
          "4: Name=d error 65557", "5: Name=e error 65557"},
         0},
        {"selection", "Name == \"b\" || Count == 9", {}, {"Power", "Name"}, nullptr,
         {"2: Power=0 Name=b", "3: Power=127 Name=c"}, 0},
        {"selection matching nothing", "Name == \"z\"", {}, {"Name"}, nullptr, {}, 0},
        {"no such attribute", nullptr, {}, {"Name", "Nope"}, nullptr, {}, 65542},
        {"handle list with an unknown handle", nullptr, {4, 9, 1}, {"Name", "Power"}, nullptr,
         {"4: Name=d Power=1", "9: error " + std::to_string(MC_ERSRC_GONE), "1: Name=a Power=1"},
         0},
        {"a resource removed during the read", nullptr, {}, {"Name", "Power"}, "a",
         {"1: Name=a Power=1", "2: Name=b Power=0", "4: Name=d Power=1", "5: Name=e Power=0"},
         0},
        {"a listed resource removed during the read", nullptr, {1, 3, 2}, {"Power", "Name"}, "a",
         {"1: Power=1 Name=a", "3: error " + std::to_string(MC_ERSRC_GONE), "2: Power=0 Name=b"},
         0},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request q = queryOf(c.select, c.names);
        for (uint8_t h : c.handles) q.handles.push_back(handleOf(h));
        std::vector<Stage::Answer> answers;
        for (bool classRead : {true, false}) {
            Stage s("tree" + std::to_string(run++), classRead);
            if (c.removeWhenRead != nullptr) {
                s.nodes.onRead(c.removeWhenRead, [&s] { s.nodes.remove(handleOf(3)); });
            }
            answers.push_back(s.ask(q));
            EXPECT_EQ(textOf(answers.back().blobs), c.rows) << (classRead ? "class read" : "each");
            EXPECT_EQ(answers.back().end.errnum, c.errnum);
            int powerStarts = 0;
            for (uint8_t n = 1; n <= 5; ++n) {
                auto* node = static_cast<Node*>(s.nodes.findRcpByHandle(handleOf(n)));
                if (node == nullptr) continue;
                EXPECT_FALSE(node->monitoring()) << "the read let go of what it monitored";
                powerStarts += node->starts(kPower);
            }
            // Power is kept current: the class read never monitors it, the handlers' read does.
            const bool power = std::count(c.names.begin(), c.names.end(), "Power") > 0;
            EXPECT_EQ(powerStarts > 0, !classRead && power && !c.rows.empty());
        }
        EXPECT_EQ(answers[0].blobs, answers[1].blobs);
        EXPECT_EQ(answers[0].end.errnum, answers[1].end.errnum);
        EXPECT_EQ(answers[0].end.msg, answers[1].end.msg);
    }
}

// A read longer than one piece of the table: its pieces are written on other threads, several
// at once, and must still answer as the resources read one by one through their handlers, in
// the same batches, also when resources are removed and made while it runs. Removals are made
// from the first piece (written before any other), so that both ways see them alike.
struct LongCase {
    const char* name;
    const char* select;
    std::vector<std::string> names;
    uint32_t removeWhenRead;  // while this resource's dynamic value is read (kNone: no change),
    std::vector<uint32_t> removed;  // these are removed
    uint32_t made;                  // and this one is made (kNone: none)
    uint32_t unselected;            // the one resource the selection leaves out (kNone: none)
};
constexpr uint32_t kNone = ~0u;
constexpr uint32_t kMany = 5000;

TEST(ResourceQuery, ALongClassReadAnswersAsEachResourceReadThroughItsHandlers) {
    const LongCase cases[] = {
        {"every resource, a stored and a kept value", nullptr, {"Name", "Power"}, kNone, {}, kNone,
         kNone},
        {"a value known only while monitored", nullptr, {"Load", "Name"}, kNone, {}, kNone, kNone},
        {"removed and made meanwhile, in later pieces and in its own", nullptr,
         {"Power", "Name"}, 7, {3, 100, 2300, 4999, 4000}, kMany + 1, kNone},
        {"a selection over several pieces", "Count == 5 && Name != \"n4100\"", {"Name", "Power"},
         kNone, {}, kNone, 4100},
        {"a selection with a removal", "Count == 5", {"Name", "Load"}, 0, {2500, 10}, kNone,
         kNone},
    };
    int run = 0;
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.name);
        Request q = queryOf(c.select, c.names);
        std::vector<Stage::Answer> answers;
        for (bool classRead : {true, false}) {
            Stage s("long" + std::to_string(run++), classRead, kMany);
            if (c.removeWhenRead != kNone) {
                s.nodes.onRead("n" + std::to_string(c.removeWhenRead), [&s, &c] {
                    for (uint32_t r : c.removed) s.nodes.remove(manyHandle(r));
                    if (c.made != kNone) s.nodes.addMany(c.made);
                });
            }
            answers.push_back(s.ask(q));
            EXPECT_EQ(answers.back().end.errnum, 0);
            // In the table's order, each resource once, less those removed before their turn.
            std::vector<Row> rows;
            for (const auto& b : answers.back().blobs) nimba::wbx::decodeRows(b, &rows);
            std::vector<uint32_t> want;
            for (uint32_t i = 0; i < kMany; ++i) {
                const bool gone = std::count(c.removed.begin(), c.removed.end(), i) > 0 &&
                                  i > c.removeWhenRead;
                if (!gone && i != c.unselected) want.push_back(i);
            }
            std::vector<uint32_t> got;
            for (const Row& r : rows) got.push_back(manyNumber(r.handle));
            EXPECT_EQ(got, want) << (classRead ? "class read" : "each");
            for (const Row& r : rows) {
                ASSERT_EQ(r.attrs.size(), c.names.size());
                EXPECT_FALSE(r.error);
            }
            EXPECT_GT(answers.back().blobs.size(), 2u) << "several batches";
        }
        EXPECT_EQ(answers[0].blobs, answers[1].blobs);
    }
}

}  // namespace
