// The object model with a test class: registration and lookup of class control points, the
// definitions hand-over, unique handles in every call form, reservation and deferred deletion
// (a resource deleted while a request holds it lives until the last unreserve, and no lookup
// finds it meanwhile), the base defaults of the handlers, notifications reaching the event
// sink, callback threads, the request pool, asynchronous errors, cluster name and cleanup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cu/root.h"
#include "cu/thread_annotations.h"
#include "qz/values.h"
#include "rm/rm.h"
#include "rmf/rmf.h"
#include "test_support.h"

namespace {

using namespace ostrel_rmf;

// ---- a test class --------------------------------------------------------------------------

const qz_value_t kOne = {.val_uint32 = 1};
// The position of an entry in these tables is its attribute id, so "Variety" is persistent class
// attribute 0. The default value is held by pointer, which is why kOne has static storage.
const RMPersAttrDefs kPersClass[] = {{"Variety", QZ_UINT32, 0, &kOne, 1, 0x32, 0x2, 0}};
// "ConfigChanged" is id 2, the one the notification tests report. The type is QZ_NONE because
// these attributes carry no value.
const RMDynAttrDefs kDynClass[] = {{"ResourceDefined", QZ_NONE, nullptr, 3, 1, 0x2, 0},
                                   {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, 0x2, 0},
                                   {"ConfigChanged", QZ_NONE, nullptr, 3, 1, 0x2, 0}};
// Id 0 is the handle and id 1 the name. The same table also describes the columns of the registry
// table in the test of the sink, where "ResourceHandle" is the key.
const RMPersAttrDefs kPersRes[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 0x2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x05, 0x2, 0}};
const RMSDElementDef kPowerIn[] = {{QZ_CHAR_PTR, "Command"}, {QZ_UINT32, "Flags"}};
// The count must follow kPowerIn by hand; the action below points here for its input.
const RMSDDefs kPowerInDef = {2, kPowerIn};
const RMDynAttrDefs kDynRes[] = {{"PowerStatus", QZ_UINT32, nullptr, 2, 1, 0x2, 0}};
const RMActionDefs kClassActions[] = {{"PowerAction", &kPowerInDef, nullptr, 1, 2, 0}};

// Counts the TestRcp objects alive in the whole process. Tests compare it with a value they took
// earlier, not with 0.
std::atomic<int> g_rcpsAlive{0};

class TestRcp : public RMRcp {
  public:
    // The count goes up after the base constructor has registered the resource. If the base
    // refuses the handle by throwing, the count is not touched.
    TestRcp(const qz_resource_handle_t& h, RMRccp* rccp) : RMRcp(h, rccp, 1) { ++g_rcpsAlive; }
    ~TestRcp() override {
        --g_rcpsAlive;
        payload.assign(64, 'x');  // touches the object: ASan sees a use after free
    }
    // Set after the base constructor has run, so reading "alive" shows that the derived part was
    // built and has not been destroyed.
    std::string payload = "alive";
};

// Made with new and not deleted by the tests: from its construction the class belongs to its
// RMRmcp, whose cleanup() destroys it.
class TestRccp : public RMRccp {
  public:
    TestRccp(const char* name, RMRmcp* rmcp) : RMRccp(name, 0, rmcp) {
        // The counts must match the tables above. Members not set here keep their defaults, which
        // DefinitionsReachTheFramework checks for the resource actions.
        RMClassDefinitions d;
        d.persClassAttrs = kPersClass;
        d.persClassAttrCount = 1;
        d.dynClassAttrs = kDynClass;
        d.dynClassAttrCount = 3;
        d.persResAttrs = kPersRes;
        d.persResAttrCount = 2;
        d.dynResAttrs = kDynRes;
        d.dynResAttrCount = 1;
        d.classActions = kClassActions;
        d.classActionCount = 1;
        setClassDefinitions(d);
    }
    // The handle must be made first, since the base constructor registers the resource under it.
    // The result is destroyed by deleteRcp(), once nobody holds it, or by the cleanup of the
    // control point.
    TestRcp* add() {
        qz_resource_handle_t h{};
        makeResourceHandles(0, 1, 1, &h);
        return new TestRcp(h, this);
    }
};

class TestRmcp : public RMRmcp {
  public:
    TestRmcp() : RMRmcp("XELO.TestRM", 1, nullptr, 0, 1) {}
    // Atomics, so that a test may read them whatever thread delivers the error. -1 cannot be taken
    // for a level that was delivered by a call.
    std::atomic<int> asyncCalls{0};
    std::atomic<int> lastLevel{-1};
    std::atomic<int> lastCode{0};
    void asyncError(rm_async_error_level level, int code, cu_error_t* err) override {
        ++asyncCalls;
        lastLevel = level;
        lastCode = code;
        EXPECT_NE(err, nullptr);
    }
};

// Records every notification.
class RecordingEvents : public RMEventSink {
  public:
    // Takes the lock itself, so a caller must not hold m. Handlers build their line before the
    // call and keep the locked part short.
    void note(std::string s) {
        nimba::MutexLock l(m);
        seen_.push_back(std::move(s));
    }
    // A copy made under the lock, so the caller can compare it while notifications still arrive.
    std::vector<std::string> seen() {
        nimba::MutexLock l(m);
        return seen_;
    }
    // The line is "pc", the class name, the id of the first attribute and the length of the list,
    // such as "pc XELO.ManagedNode 2/1". Reading l[0] needs a list that is not empty.
    void persistentClassAttrsModified(RMRccp* r, const rm_attribute_value_t* l,
                                      uint32_t n) override {
        note(std::string("pc ") + r->getClassName() + " " + std::to_string(l[0].rm_attribute_id) +
             "/" + std::to_string(n));
    }
    void dynamicClassAttrsModified(RMRccp* r, const rm_attribute_value_t* l, uint32_t n) override {
        note(std::string("dc ") + r->getClassName() + " " + std::to_string(l[0].rm_attribute_id) +
             "/" + std::to_string(n));
    }
    // Prints the first value as text, so the tests may send only a list that starts with a string
    // value here.
    void persistentResourceAttrsModified(RMRcp*, const rm_attribute_value_t* l,
                                         uint32_t n) override {
        note("pr " + std::string(l[0].rm_value.ptr_char) + "/" + std::to_string(n));
    }
    // The first figure is 1 when the last byte of the resource's handle is not zero, a small sign
    // that the resource came through. The second is the value, so "dr 1 127/1" is one attribute
    // with value 127.
    void dynamicResourceAttrsModified(RMRcp* r, const rm_attribute_value_t* l,
                                      uint32_t n) override {
        note("dr " + std::to_string(r->getResourceHandle()->id[15] != 0) + " " +
             std::to_string(l[0].rm_value.val_uint32) + "/" + std::to_string(n));
    }
    void resourcesUndefined(RMRccp* r, const qz_resource_handle_t*, uint32_t n) override {
        note(std::string("undef ") + r->getClassName() + " " + std::to_string(n));
    }

  protected:
    // Open to derived sinks, because MadeAndRemoved waits on this mutex until seen_ is long
    // enough.
    nimba::Mutex m;
    std::vector<std::string> seen_ GUARDED_BY(m);
};

// ---- tests -----------------------------------------------------------------------------------

TEST(RmfControlPoints, ClassesAreFoundByExactNameFromConstructionOn) {
    TestRmcp rmcp;
    // The constructor alone registers the class; nothing has to be called on the object for the
    // lookup below to find it.
    auto* a = new TestRccp("XELO.TolmCtrl", &rmcp);
    EXPECT_EQ(rmcp.findRccpByName("XELO.TolmCtrl"), a);  // before start()
    auto* b = new TestRccp("XELO.ManagedNode", &rmcp);
    struct Case {
        const char* name;
        RMRccp* expected;
    };
    // A difference in case, a trailing blank, an empty name and a null pointer all miss, so the
    // lookup neither folds nor trims, and null is a legal question.
    const Case cases[] = {
        {"XELO.TolmCtrl", a},        {"XELO.ManagedNode", b}, {"xelo.tolmctrl", nullptr},
        {"XELO.TolmCtrl ", nullptr}, {"", nullptr},           {nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(rmcp.findRccpByName(c.name), c.expected);
    }
    // The refusal comes from the base constructor, so no second object exists afterwards, and the
    // list below still holds the two classes in the order they were made.
    EXPECT_THROW(TestRccp("XELO.TolmCtrl", &rmcp), RMOperError);  // one per class
    EXPECT_EQ(rmcp.getRccps(), (std::vector<RMRccp*>{a, b}));
    EXPECT_THROW(TestRccp("XELO.Orphan", nullptr), RMOperError);
    // Destroys the classes, so from here on a and b may not be used; the lookup has to answer null
    // and not an old pointer.
    rmcp.cleanup();
    EXPECT_EQ(rmcp.findRccpByName("XELO.TolmCtrl"), nullptr);
}

// Reads the definitions through a lookup and not through c, the way the framework gets at them,
// and follows the pointers down to the elements of an action's input.
TEST(RmfControlPoints, DefinitionsReachTheFramework) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.NodeHwCtrl", &rmcp);
    const RMClassDefinitions& d = rmcp.findRccpByName("XELO.NodeHwCtrl")->getClassDefinitions();
    EXPECT_EQ(d.persClassAttrCount, 1u);
    EXPECT_STREQ(d.persClassAttrs[0].name, "Variety");
    EXPECT_EQ(d.persClassAttrs[0].default_value->val_uint32, 1u);
    EXPECT_EQ(d.dynClassAttrCount, 3u);
    EXPECT_STREQ(d.dynClassAttrs[2].name, "ConfigChanged");
    EXPECT_EQ(d.persResAttrCount, 2u);
    // Masked, because the properties word of "Name" holds further bits.
    EXPECT_EQ(d.persResAttrs[1].properties & RM_ATTR_DEFINE_REQUIRED, RM_ATTR_DEFINE_REQUIRED);
    EXPECT_STREQ(d.dynResAttrs[0].name, "PowerStatus");
    ASSERT_EQ(d.classActionCount, 1u);
    EXPECT_STREQ(d.classActions[0].name, "PowerAction");
    EXPECT_STREQ(d.classActions[0].input_def->elements[1].name, "Flags");
    // TestRccp sets no resource actions, so this is the default of RMClassDefinitions.
    EXPECT_EQ(d.resActionCount, 0u);
    (void)c;
}

// Three call forms are mixed: into an array, into an array with the class named first, and by
// value. They must draw from one source: 900 handles from the loop, 5 from one call and 1000 from
// threads, 1905 in all, may not contain a repeat.
TEST(RmfControlPoints, HandlesAreUniqueInEveryCallForm) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    std::set<std::string> seen;
    // The 16 id bytes are taken with an explicit length, since a zero byte among them would
    // otherwise end the string.
    auto keep = [&](const qz_resource_handle_t& h) {
        EXPECT_EQ(h.header, 1u);
        EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<const char*>(h.id), 16)).second);
    };
    for (int i = 0; i < 300; ++i) {
        qz_resource_handle_t h{};
        c->makeResourceHandles(0, 1, 1, &h);
        keep(h);
        c->makeResourceHandles(c, 0, 1, 1, &h);
        keep(h);
        keep(c->makeResourceHandles(0, 1, 1));
    }
    qz_resource_handle_t many[5];
    // Five handles from one call must differ from each other as well as from the earlier ones.
    c->makeResourceHandles(0, 5, 1, many);
    for (auto& h : many) keep(h);
    // From many threads at once.
    std::vector<std::thread> ts;
    nimba::Mutex m;  // guards all
    std::vector<qz_resource_handle_t> all;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                qz_resource_handle_t h = c->makeResourceHandles(0, 1, 1);
                nimba::MutexLock l(m);
                all.push_back(h);
            }
        });
    }
    for (auto& t : ts) t.join();
    // Checked after the join because keep() changes the set without a lock; the threads only
    // collect.
    for (auto& h : all) keep(h);
    // Refused: a count of 0, no place for the result, and the form that returns one handle when
    // asked for two.
    EXPECT_THROW(c->makeResourceHandles(0, 0, 1, many), RMOperError);
    EXPECT_THROW(c->makeResourceHandles(0, 1, 1, nullptr), RMOperError);
    EXPECT_THROW(c->makeResourceHandles(0, 2, 1), RMOperError);
}

// Follows one resource through two reservations, a delete and both releases. A delete takes it out
// of the lookups at once, but the object goes only when its last reservation does, so that a
// running request keeps a valid pointer.
TEST(RmfControlPoints, DeletedResourceLivesUntilTheLastUnreserve) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    TestRcp* r = c->add();
    qz_resource_handle_t h = *r->getResourceHandle();
    ASSERT_EQ(c->findRcpByHandle(h), r);

    // Both calls give the same pointer; what differs is the number of reservations, and each needs
    // its own unreserve().
    RMRcp* held1 = c->findAndReserveRcp(&h);  // two requests hold it
    RMRcp* held2 = c->findAndReserveRcp(&h);
    ASSERT_EQ(held1, r);
    ASSERT_EQ(held2, r);
    // Includes r itself, so its destruction shows as before - 1.
    int before = g_rcpsAlive.load();

    r->deleteRcp();                             // an undefine while the requests run
    EXPECT_EQ(c->findRcpByHandle(h), nullptr);  // out of every lookup at once
    EXPECT_EQ(c->findAndReserveRcp(h), nullptr);
    EXPECT_EQ(c->rcpCount(), 0u);
    EXPECT_TRUE(held1->isDeleted());
    EXPECT_EQ(static_cast<TestRcp*>(held1)->payload, "alive");  // still whole
    EXPECT_EQ(g_rcpsAlive.load(), before);
    held1->deleteRcp();  // a second delete changes nothing
    EXPECT_EQ(g_rcpsAlive.load(), before);

    held1->unreserve();
    // One reservation is left, so the object must still be readable. After the next unreserve()
    // all three pointers are dangling.
    EXPECT_EQ(static_cast<TestRcp*>(held2)->payload, "alive");
    EXPECT_EQ(g_rcpsAlive.load(), before);
    held2->unreserve();  // the last holder: destroyed now
    EXPECT_EQ(g_rcpsAlive.load(), before - 1);

    TestRcp* r2 = c->add();  // not reserved: destroyed at once
    r2->deleteRcp();
    EXPECT_EQ(g_rcpsAlive.load(), before - 1);
}

// Many handles reserved at once answer what one lookup each answers, whatever their order, and
// each found one is reserved once.
TEST(RmfControlPoints, ManyHandlesAreFoundAndReservedAsOneByOne) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    std::vector<qz_resource_handle_t> made;
    for (int i = 0; i < 40; ++i) made.push_back(*c->add()->getResourceHandle());
    // Gives the lists a handle that was valid once; the altered copy below gives them one that no
    // resource has.
    c->findRcpByHandle(made[7])->deleteRcp();
    qz_resource_handle_t unknown = made[3];
    unknown.id[15] ^= 0xFF;
    std::vector<qz_resource_handle_t> ascending(made.begin(), made.end());
    std::vector<qz_resource_handle_t> sparse = {made[0], made[20], made[21], made[39]};
    // Out of order, with an unknown handle, a deleted one and made[2] twice. The answer must have
    // one entry per handle asked for, null where nothing was found.
    std::vector<qz_resource_handle_t> mixed = {made[30], unknown, made[2], made[7], made[2],
                                               made[39], made[38]};
    for (const auto* list : {&ascending, &sparse, &mixed}) {
        // Taken by single lookups before anything is reserved or deleted; this is the answer the
        // call for many must equal, entry by entry.
        std::vector<RMRcp*> expected;
        for (const auto& h : *list) expected.push_back(c->findRcpByHandle(h));
        std::vector<RMRcp*> got = c->findAndReserveRcps(list->data(), list->size());
        EXPECT_EQ(got, expected);
        for (RMRcp* r : got) {
            if (r == nullptr) continue;
            // For made[2] in the mixed list this is a second delete of the same object, which must
            // change nothing.
            r->deleteRcp();  // reserved: still whole until its unreserve
            EXPECT_EQ(static_cast<TestRcp*>(r)->payload, "alive");
        }
        // A loop of its own, so that every payload is read while all reservations stand. A handle
        // listed twice was reserved twice and is released twice.
        for (RMRcp* r : got) {
            if (r != nullptr) r->unreserve();
        }
        // The ones found are gone now; make them again for the next list.
        for (const auto& h : *list) {
            // made[7] and the unknown handle must stay absent, or the next list would no longer
            // contain misses. The lookup in the condition below keeps a handle listed twice from
            // being made twice, which the constructor would refuse.
            const bool keptAway = std::memcmp(&h, &made[7], sizeof h) == 0 ||
                                  std::memcmp(&h, &unknown, sizeof h) == 0;
            if (!keptAway && c->findRcpByHandle(h) == nullptr) new TestRcp(h, c);
        }
    }
}

// Four threads reserve, read and release 64 resources for 50 rounds while a fifth deletes them
// all. A request gets either a whole object or null, and the last holder, whichever thread that
// is, destroys the object.
TEST(RmfControlPoints, ConcurrentRequestsAndDeletionNeverTouchAFreedResource) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    std::vector<qz_resource_handle_t> handles;
    for (int i = 0; i < 64; ++i) handles.push_back(*c->add()->getResourceHandle());
    int start = g_rcpsAlive.load();
    // Holds the readers back until the deleting thread runs, so that the two overlap instead of
    // following each other.
    std::atomic<bool> go{false};
    std::vector<std::thread> requests;
    for (int t = 0; t < 4; ++t) {
        requests.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < 50; ++round) {
                for (auto& h : handles) {
                    if (RMRcp* rcp = c->findAndReserveRcp(h)) {
                        EXPECT_EQ(static_cast<TestRcp*>(rcp)->payload, "alive");
                        rcp->unreserve();
                    }
                }
            }
        });
    }
    std::thread undefiner([&] {
        go = true;
        for (auto& h : handles) {
            // Reserved before the delete, so that the pointer stays valid between the two calls;
            // its own unreserve() may be the one that destroys the object.
            if (RMRcp* rcp = c->findAndReserveRcp(h)) {
                rcp->deleteRcp();
                rcp->unreserve();
            }
        }
    });
    undefiner.join();
    for (auto& t : requests) t.join();
    EXPECT_EQ(c->rcpCount(), 0u);
    // Checked after all threads are joined: no reservation is left then, so all 64 must be gone,
    // not just hidden from the lookups.
    EXPECT_EQ(g_rcpsAlive.load(), start - 64);
}

TEST(RmfControlPoints, ConstructorRefusesADuplicateHandle) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    TestRcp* r = c->add();
    // The base constructor throws before the body of TestRcp runs, so g_rcpsAlive stays as it was
    // and the first resource keeps its place in the class.
    EXPECT_THROW(TestRcp(*r->getResourceHandle(), c), RMOperError);
    EXPECT_EQ(c->findRcpByHandle(r->getResourceHandle()), r);
}

// No resource is deleted by hand here. The destructor of the control point must destroy all five,
// and the second class shows that one without resources does not disturb that.
TEST(RmfControlPoints, CleanupDeletesResourcesBeforeClasses) {
    int before = g_rcpsAlive.load();
    {
        TestRmcp rmcp;
        auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
        for (int i = 0; i < 5; ++i) c->add();
        new TestRccp("XELO.NodeGroup", &rmcp);
        rmcp.start();
        EXPECT_EQ(g_rcpsAlive.load(), before + 5);
    }  // the destructor runs cleanup
    EXPECT_EQ(g_rcpsAlive.load(), before);
}

TEST(RmfControlPoints, BindingsAnswerIsBoundTo) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.NodeHwCtrl", &rmcp);
    TestRcp* r = c->add();
    EXPECT_FALSE(r->isBoundTo());
    // A count and not a flag: two added and one removed leave one, so the resource is still bound.
    r->addBinding();
    r->addBinding();
    r->removeBinding();
    EXPECT_TRUE(r->isBoundTo());
    r->removeBinding();
    r->removeBinding();  // never below zero
    EXPECT_FALSE(r->isBoundTo());
}

// Which answer each base handler gives.
TEST(RmfControlPoints, BaseHandlersAnswerNotSupported) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.TolmCtrl", &rmcp);
    TestRcp* r = c->add();
    // Two ids, so that the read and stop cases can show one answer per id; some cases pass only
    // the first.
    const int32_t ids[] = {0, 5};
    rm_attribute_value_t vals[1] = {};
    vals[0].rm_attribute_id = 1;
    vals[0].rm_data_type = QZ_UINT32;
    const rm_monitoring_data_t items[] = {{0, 0}};
    qz_resource_handle_t h = *r->getResourceHandle();

    // One row per handler: the call, the kinds of answer expected in order, and the error id of
    // each answer. ops and errorIds must have the same length, as the loop indexes both with one
    // counter.
    struct Case {
        const char* name;
        std::function<std::vector<RMResponseElement>()> call;
        std::vector<RMResponseOp> ops;
        std::vector<int> errorIds;  // per element, 0: no error
    };
    using Op = RMResponseOp;
    const int NS = RM_COMMON_ERR_NOT_SUPPORTED;
    // Generic over the response type. The base handlers answer before they return, so the response
    // must be complete here without any waiting, and its elements can be taken at once.
    auto run = [](auto& resp, auto f) {
        f(&resp);
        EXPECT_TRUE(resp.isComplete());
        return resp.takeElements();
    };
    const Case cases[] = {
        {"define",
         [&] {
             // A define is about one resource, so its single result ends the response and no Done
             // follows.
             RMDefineResourceResponse x;
             return run(x, [&](auto* p) { c->defineResource(p, nullptr, vals, 1); });
         },
         {Op::HandleResult},
         {NS}},
        {"undefine",
         [&] {
             // One result for each handle, then a Done without an error: the request as a whole
             // was answered, though each part was refused.
             RMUndefineResourcesResponse x;
             return run(x, [&](auto* p) { c->undefineResources(p, nullptr, &h, 1); });
         },
         {Op::HandleResult, Op::Done},
         {NS, 0}},
        {"refresh",
         [&] {
             // A request without parts has nowhere else to put the refusal, so the Done itself
             // carries the error. The election case below works the same way.
             RMSimpleResponse x;
             return run(x, [&](auto* p) { c->refreshConfig(p); });
         },
         {Op::Done},
         {NS}},
        {"class read",
         [&] {
             // Two ids give two errors and a Done. A handler that answered once for the whole list
             // would leave the client without an answer for the second id.
             RMAttributeValueResponse x;
             return run(x, [&](auto* p) { c->getClassAttributeValues(p, ids, 2); });
         },
         {Op::AttributeError, Op::AttributeError, Op::Done},
         {NS, NS, 0}},
        {"class write",
         [&] {
             RMAttributeIdResponse x;
             return run(x, [&](auto* p) { c->setClassAttributeValues(p, vals, 1); });
         },
         {Op::AttributeResult, Op::Done},
         {NS, 0}},
        {"class action",
         [&] {
             RMActionResponse x;
             return run(x, [&](auto* p) { c->invokeClassAction(p, 0, nullptr); });
         },
         {Op::ActionError, Op::Done},
         {NS, 0}},
        {"class enable",
         [&] {
             RMAttributeValueResponse x;
             return run(x, [&](auto* p) { c->enablePersClassAttrsNotification(p, ids, 1); });
         },
         {Op::AttributeError, Op::Done},
         {NS, 0}},
        {"class start",
         [&] {
             RMAttributeValueResponse x;
             return run(x, [&](auto* p) { c->startMonitoringClassAttrs(p, items, 1); });
         },
         {Op::AttributeError, Op::Done},
         {NS, 0}},
        {"class stop",
         [&] {
             // Stopping answers with ids and results, not values, hence AttributeResult where
             // starting gives AttributeError.
             RMAttributeIdResponse x;
             return run(x, [&](auto* p) { c->stopMonitoringClassAttrs(p, ids, 2); });
         },
         {Op::AttributeResult, Op::AttributeResult, Op::Done},
         {NS, NS, 0}},
        {"election",
         [&] {
             RMSimpleResponse x;
             return run(x, [&](auto* p) { c->coordinatorElected(p); });
         },
         {Op::Done},
         {NS}},
        {"resource read",
         [&] {
             RMAttributeValueResponse x;
             return run(x, [&](auto* p) { r->getAttributeValues(p, ids, 1); });
         },
         {Op::AttributeError, Op::Done},
         {NS, 0}},
        {"resource write",
         [&] {
             RMAttributeIdResponse x;
             return run(x, [&](auto* p) { r->setAttributeValues(p, vals, 1); });
         },
         {Op::AttributeResult, Op::Done},
         {NS, 0}},
        {"resource action",
         [&] {
             RMActionResponse x;
             return run(x, [&](auto* p) { r->invokeAction(p, 3, nullptr); });
         },
         {Op::ActionError, Op::Done},
         {NS, 0}},
        {"resource disable",
         [&] {
             RMAttributeIdResponse x;
             return run(x, [&](auto* p) { r->disablePersResourceAttrsNotification(p, ids, 1); });
         },
         {Op::AttributeResult, Op::Done},
         {NS, 0}},
        {"resource start",
         [&] {
             RMAttributeValueResponse x;
             return run(x, [&](auto* p) { r->startMonitoringResourceAttrs(p, items, 1); });
         },
         {Op::AttributeError, Op::Done},
         {NS, 0}},
        {"select listing over resources",
         [&] {
             // The class has a resource here, so the base would have to evaluate the selection and
             // refuses. Without resources the same call ends in a plain Done, as
             // FrameworkListingAndValidation shows.
             RMEnumResourcesResponse x;
             return run(x, [&](auto* p) { c->enumerateSelectResources(p, "Name==\"a\""); });
         },
         {Op::Error},
         {NS}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<RMResponseElement> e = k.call();
        // Asserted, not expected: with a different length the loop below would read past the end
        // of the expected lists.
        ASSERT_EQ(e.size(), k.ops.size());
        for (size_t i = 0; i < e.size(); ++i) {
            EXPECT_EQ(e[i].op, k.ops[i]) << i;
            // An answer without an error record counts as 0, the value the table uses for success.
            EXPECT_EQ(e[i].error ? e[i].error->cu_error_id : 0, k.errorIds[i]) << i;
        }
    }
}

TEST(RmfControlPoints, FrameworkListingAndValidation) {
    TestRmcp rmcp;
    auto* c = new TestRccp("XELO.NodeAuthenticate", &rmcp);
    {
        RMEnumResourcesResponse e;  // no resources: a selection matches nothing
        c->enumerateSelectResources(&e, "anything");
        auto el = e.takeElements();
        ASSERT_EQ(el.size(), 1u);
        EXPECT_EQ(el[0].op, RMResponseOp::Done);
    }
    TestRcp* r1 = c->add();
    TestRcp* r2 = c->add();
    // Made and deleted at once, so its handle is well formed and was valid, but must be missing
    // from the listing and fail validation.
    qz_resource_handle_t gone = *c->add()->getResourceHandle();
    c->findRcpByHandle(gone)->deleteRcp();

    RMEnumResourcesResponse e;
    c->enumerateResources(&e);
    std::set<std::string> listed;
    // The elements that are not handles, such as the closing one, are passed over; the set makes
    // the check independent of the order of the listing.
    for (auto& el : e.takeElements()) {
        if (el.op == RMResponseOp::AddHandle) {
            listed.insert(std::string(reinterpret_cast<const char*>(el.handle.id), 16));
        }
    }
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_TRUE(
        listed.count(std::string(reinterpret_cast<const char*>(r1->getResourceHandle()->id), 16)));

    // The deleted handle stands in the middle, to show that a bad one neither stops the check nor
    // shifts the answers after it.
    qz_resource_handle_t hs[3] = {*r1->getResourceHandle(), gone, *r2->getResourceHandle()};
    RMValidateResourceHandlesResponse v;
    c->validateResourceHandles(&v, hs, 3);
    auto el = v.takeElements();
    // Three handles and the closing Done. Answers come in the order asked, and the refused one
    // names its handle.
    ASSERT_EQ(el.size(), 4u);
    EXPECT_EQ(el[0].error, nullptr);
    ASSERT_NE(el[1].error, nullptr);
    EXPECT_EQ(el[1].error->cu_error_id, RM_COMMON_ERR_BAD_HANDLE);
    EXPECT_TRUE(qz_handle_equal(&el[1].handle, &gone));
    EXPECT_EQ(el[2].error, nullptr);
    EXPECT_EQ(el[3].op, RMResponseOp::Done);
}

// Sends one notification of each kind and compares the whole record, so a lost, doubled or
// reordered line fails the test.
TEST(RmfControlPoints, NotificationsReachTheEventSink) {
    TestRmcp rmcp;
    auto events = std::make_shared<RecordingEvents>();
    auto* c = new TestRccp("XELO.ManagedNode", &rmcp);
    TestRcp* r = c->add();
    rm_attribute_value_t v{};
    v.rm_attribute_id = 0;
    v.rm_data_type = QZ_NONE;
    c->notifyDynamicClassAttrsModified(&v, 1);  // no sink yet: dropped
    rmcp.setEventSink(events);
    // Changed to 2 so that the dropped call above, sent with id 0, would show as "0/1" if it had
    // been kept and delivered late.
    v.rm_attribute_id = 2;
    c->notifyDynamicClassAttrsModified(&v, 1);
    c->notifyPersistentClassAttrsModified(&v, 1);
    rm_attribute_value_t pv{};
    pv.rm_attribute_id = 1;
    pv.rm_data_type = QZ_CHAR_PTR;
    pv.rm_value.ptr_char = const_cast<char*>("node1");
    r->notifyPersistentResourceAttrsModified(&pv, 1);
    rm_attribute_value_t dv{};
    // The id stays 0, which is "PowerStatus" among the dynamic resource attributes.
    dv.rm_data_type = QZ_UINT32;
    dv.rm_value.val_uint32 = 127;
    r->notifyDynamicResourceAttrsModified(&dv, 1);
    c->notifyResourcesUndefined(r->getResourceHandle(), 1);
    EXPECT_EQ(events->seen(),
              (std::vector<std::string>{"dc XELO.ManagedNode 2/1", "pc XELO.ManagedNode 2/1",
                                        "pr node1/1", "dr 1 127/1", "undef XELO.ManagedNode 1"}));
}

// Hears of resources made and removed; for a made one, looks it up and reads what its derived
// constructor set, which is only there when the object is whole (and says so).
class MadeAndRemoved : public RecordingEvents {
  public:
    nimba::CondVar changed;
    // Optional. When set, its text is added to the "made" line, which shows whether the row was
    // already stored when the sink heard of the resource.
    std::function<std::string(const qz_resource_handle_t&)> row;  // what is stored of it
    void resourceMade(RMRccp* rccp, const qz_resource_handle_t& h) override {
        // Reserved while it is read, since another thread may delete it meanwhile. Null gives
        // "(gone)", and a resource not yet whole is marked, so the plain line "made alive" proves
        // both points.
        RMRcp* r = rccp->findAndReserveRcp(&h);
        note(std::string("made ") + (r ? static_cast<TestRcp*>(r)->payload : "(gone)") +
             (r && !r->isWhole() ? " (not whole)" : "") + (row ? " " + row(h) : ""));
        if (r) r->unreserve();
        // After note() has released the mutex; the waiter checks the length under that mutex, so
        // the line is there when it looks.
        changed.notify_all();
    }
    void resourceRemoved(RMRccp*, const qz_resource_handle_t&) override {
        note("removed");
        changed.notify_all();
    }
    // Waits until n lines were seen (a readiness wait; the caller checks the lines).
    std::vector<std::string> waitFor(size_t n) {
        // After 30 seconds it returns what there is, so a missing line shows as a failed
        // comparison and not as a test that hangs.
        nimba::MutexLock l(m);
        changed.wait_for(m, std::chrono::seconds(30),
                         [&]() REQUIRES(m) { return seen_.size() >= n; });
        return seen_;
    }
};

// A resource whose derived constructor fails after the base registered it.
class FailingRcp : public TestRcp {
  public:
    // The TestRcp part is complete when this throws, so C++ runs its destructor and g_rcpsAlive
    // stays balanced. By then the class already knew the handle, hence the "removed" that the sink
    // hears.
    FailingRcp(const qz_resource_handle_t& h, RMRccp* rccp) : TestRcp(h, rccp) {
        throw RMOperError("FailingRcp", __LINE__, __FILE__, "no");
    }
};

// The sink hears of a new resource control point only once its maker is done with it: after a
// request or scheduled operation returns, at the maker's next registry write or notification;
// never from the constructor. A removal is heard at once, and a resource removed before it was
// announced is never heard of as made.
TEST(RmfControlPoints, TheSinkHearsOfAResourceOnceItsMakerIsDone) {
    ::mkdir(nimba::rooted("/var").c_str(), 0755);
    ::mkdir(nimba::rooted("/var/reg").c_str(), 0755);
    RMTree tree(nimba::rooted("/var/reg/tree").c_str());
    tree.mountTree();
    // Uses the resource definitions as columns with the handle as key. The table object is used
    // after the tree is unmounted and is closed at the end of the test.
    RMBaseTable* table =
        RMCreateResourceTable(&tree, "/Test/Resources", kPersRes, 2, "ResourceHandle", nullptr, 1);
    tree.unmountTree();
    auto writeRow = [&](TestRcp* r) {
        qz_value_t vh{}, vn{};
        // The value points at the handle inside the resource, so the resource must live until
        // addRow() returns.
        vh.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(r->getResourceHandle());
        vn.ptr_char = const_cast<char*>("n");
        const char* names[] = {"ResourceHandle", "Name"};
        const qz_value_t* values[] = {&vh, &vn};
        const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR};
        table->addRow(2, names, values, types);
    };
    // The Name stored in the resource's row, or "(no row)".
    auto storedName = [&](const qz_resource_handle_t& h) -> std::string {
        qz_value_t key{}, name{};
        key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&h);
        const char* names[] = {"Name"};
        // A missing row is reported by an exception; it is turned into text so that it appears in
        // the recorded line instead of leaving the sink's handler.
        try {
            table->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, names, &name);
        } catch (const std::exception&) {
            return "(no row)";
        }
        std::string out = name.ptr_char ? name.ptr_char : "(null)";
        // The string that was read belongs to the caller.
        std::free(name.ptr_char);
        return out;
    };
    struct Case {
        const char* name;
        // Makes resources on some thread of the framework's or its own; returns when done.
        std::function<void(TestRmcp&, TestRccp*)> make;
        // The complete record expected once make has returned and the resources have been
        // announced.
        std::vector<std::string> heard;
        bool readsRow = false;
    };
    const Case cases[] = {
        {"a request makes one",
         [](TestRmcp& rmcp, TestRccp* c) {
             std::promise<void> done;
             // The promise is fulfilled inside the request, while the announcement follows its
             // return. The line may therefore come after make has ended, which is why the check
             // waits for it.
             ASSERT_TRUE(rmcp.post([&] {
                 c->add();
                 done.set_value();
             }));
             done.get_future().wait();
         },
         {"made alive"}},
        {"a scheduled operation makes one",
         [](TestRmcp&, TestRccp* c) {
             // Leaving this scope stops the schedule and joins its thread. serve() settles the
             // announcements after the function returns, so they are out by then.
             RMSchedule schedule;
             std::promise<void> done;
             struct Arg {
                 TestRccp* c;
                 std::promise<void>* done;
             } arg{c, &done};
             // The present time, so the operation is due as soon as it is added.
             timespec now{};
             ::clock_gettime(CLOCK_REALTIME, &now);
             schedule.addOperation(
                 "make",
                 [](void* a) {
                     // The operation is a plain function pointer, so the lambda can capture
                     // nothing and gets both pointers through its argument.
                     auto* x = static_cast<Arg*>(a);
                     x->c->add();
                     x->done->set_value();
                 },
                 &arg, now);
             done.get_future().wait();
         },
         {"made alive"}},
        {"its own thread makes one and stores its row",
         [&](TestRmcp&, TestRccp* c) { std::thread([&] { writeRow(c->add()); }).join(); },
         {"made alive n"},
         true},
        {"its own thread makes one and reports on it",
         [](TestRmcp&, TestRccp* c) {
             std::thread([&] {
                 // This thread belongs to neither the pool nor a schedule, so nothing settles for
                 // it when a function returns; its own next notification has to.
                 TestRcp* r = c->add();
                 EXPECT_FALSE(r->isWhole());  // its maker has not settled yet
                 rm_attribute_value_t v{};
                 v.rm_data_type = QZ_UINT32;
                 v.rm_value.val_uint32 = 1;
                 // The announcement goes out before the notification that triggers it, so a sink
                 // knows the resource before it hears of its attributes: "made alive" comes first
                 // in the record.
                 r->notifyDynamicResourceAttrsModified(&v, 1);
                 EXPECT_TRUE(r->isWhole());
             }).join();
         },
         {"made alive", "dr 1 1/1"}},
        {"made and removed before its maker settled",
         [](TestRmcp&, TestRccp* c) {
             std::thread([&] {
                 // Deleted while still unannounced. The class notification after it settles this
                 // thread, and would bring out a "made" line if the resource were still queued.
                 c->add()->deleteRcp();
                 rm_attribute_value_t v{};
                 v.rm_attribute_id = 2;
                 c->notifyDynamicClassAttrsModified(&v, 1);
             }).join();
         },
         {"removed", "dc XELO.Test 2/1"}},
        {"a constructor that fails",
         [](TestRmcp& rmcp, TestRccp* c) {
             std::promise<void> done;
             ASSERT_TRUE(rmcp.post([&] {
                 // The request catches the failure and returns normally, so the settling that
                 // follows must not announce a resource whose construction failed.
                 qz_resource_handle_t h{};
                 c->makeResourceHandles(0, 1, 1, &h);
                 EXPECT_THROW(new FailingRcp(h, c), RMOperError);
                 done.set_value();
             }));
             done.get_future().wait();
         },
         {"removed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRmcp rmcp;
        // A new sink and a new control point for each case, so that no line of one case can appear
        // in the next.
        auto sink = std::make_shared<MadeAndRemoved>();
        if (c.readsRow) sink->row = storedName;
        // Set before any resource exists; what is notified without a sink is dropped.
        rmcp.setEventSink(sink);
        auto* cls = new TestRccp("XELO.Test", &rmcp);
        // Needed by the cases that post a request, since there is no pool before it.
        rmcp.start();
        c.make(rmcp, cls);
        EXPECT_EQ(sink->waitFor(c.heard.size()), c.heard);
        // The list comes with a reservation on every entry, so each needs an unreserve().
        for (RMRcp* r : cls->reserveAllRcps()) {
            EXPECT_TRUE(r->isWhole());  // its maker is done: any thread may use it
            r->unreserve();
        }
        // A later removal of what is left is heard once for each.
        std::vector<std::string> all = c.heard;
        for (RMRcp* r : cls->reserveAllRcps()) {
            // Deleted twice on purpose: the second call must not produce a second "removed".
            r->deleteRcp();
            r->deleteRcp();
            r->unreserve();
            all.push_back("removed");
        }
        // Compares everything heard so far, so an extra line that arrived after the first check is
        // caught here.
        EXPECT_EQ(sink->waitFor(all.size()), all);
        rmcp.cleanup();
    }
    // Closed after the loop, because the sink of the row case reads this table through storedName.
    tree.closeTable(table);
}

// Answers through the promise on both ways out: the argument's value when run() succeeds, -1 from
// handleException() when it throws. The 1 in the third place of the base constructor asks the
// framework to delete the object after the run.
class Worker : public RMRunnable {
  public:
    Worker(std::promise<int>* p, std::atomic<bool>* destroyed, bool fail)
        : RMRunnable(0, 0, 1, 0), p_(p), destroyed_(destroyed), fail_(fail) {}
    ~Worker() override { *destroyed_ = true; }
    int run(void* arg) override {
        if (fail_) throw RMOperError("run", 1, "t.cpp", "failed");
        p_->set_value(*static_cast<int*>(arg));
        return 0;
    }
    void handleException() override { p_->set_value(-1); }

  private:
    std::promise<int>* p_;
    std::atomic<bool>* destroyed_;
    bool fail_;
};

// Runs one runnable that succeeds and one that throws. In both cases the promise must be answered
// and the object deleted by the framework.
TEST(RmfControlPoints, CallbackThreadsRunTheRunnable) {
    TestRmcp rmcp;
    struct Case {
        bool fail;
        int expected;
    };
    for (const Case& c : {Case{false, 42}, Case{true, -1}}) {
        std::promise<int> p;
        std::atomic<bool> destroyed{false};
        int arg = 42;
        auto* w = new Worker(&p, &destroyed, c.fail);
        // Stores the argument for run(); the thread begins with startCallbackThread(). After that
        // call w must not be touched, as it may already have been deleted.
        w->start(&arg);
        EXPECT_EQ(w->getArgument(), &arg);
        pthread_t tid{};
        ASSERT_EQ(rmcp.startCallbackThread(&tid, w), 0);
        // The wait that follows also protects this scope: the destructor of the worker writes to
        // destroyed, which lives on this stack.
        EXPECT_EQ(p.get_future().get(), c.expected);
        // Deleted by the framework after run (autoDelete 1): wait for it by asking.
        while (!destroyed) std::this_thread::yield();
    }
}

// A callback thread that waits for a gate, then reads its class.
class GatedWorker : public RMRunnable {
  public:
    GatedWorker(std::shared_future<void> gate, std::atomic<bool>* classAlive,
                std::atomic<int>* sawDeadClass, std::atomic<int>* ran)
        : RMRunnable(0, 0, 1, 0),
          gate_(gate),
          classAlive_(classAlive),
          sawDeadClass_(sawDeadClass),
          ran_(ran) {}
    int run(void*) override {
        gate_.wait();
        // Looks at the flag after the gate has opened, so a class destroyed while this thread was
        // still waiting is counted.
        if (!classAlive_->load()) ++*sawDeadClass_;
        ++*ran_;
        return 0;
    }

  private:
    std::shared_future<void> gate_;
    std::atomic<bool>* classAlive_;
    std::atomic<int>* sawDeadClass_;
    std::atomic<int>* ran_;
};

class WatchedRccp : public TestRccp {
  public:
    WatchedRccp(RMRmcp* rmcp, std::atomic<bool>* alive)
        : TestRccp("XELO.Watched", rmcp), alive_(alive) {
        *alive_ = true;
    }
    // Falls when the derived destructor runs, the first step of destroying the class, so the flag
    // is not late.
    ~WatchedRccp() override { *alive_ = false; }

  private:
    std::atomic<bool>* alive_;
};

// Starts a second callback thread from its own.
class StartingWorker : public RMRunnable {
  public:
    // Keeps the raw pointer to the control point, since the test resets its unique_ptr on another
    // thread while the worker still needs the object.
    StartingWorker(RMRmcp* rmcp, std::shared_future<void> gate, std::atomic<bool>* alive,
                   std::atomic<int>* dead, std::atomic<int>* ran)
        : RMRunnable(0, 0, 1, 0), rmcp_(rmcp), gate_(gate), alive_(alive), dead_(dead), ran_(ran) {}
    int run(void*) override {
        gate_.wait();
        // May run while cleanup is already joining, and the start must still succeed. The gate is
        // open by now, so the new worker does not block.
        EXPECT_EQ(rmcp_->startCallbackThread(nullptr, new GatedWorker(gate_, alive_, dead_, ran_)),
                  0);
        ++*ran_;
        return 0;
    }

  private:
    RMRmcp* rmcp_;
    std::shared_future<void> gate_;
    std::atomic<bool>* alive_;
    std::atomic<int>* dead_;
    std::atomic<int>* ran_;
};

// Destroys the control point while four callback threads are blocked. The class must outlive them
// and also the threads they start, so joining once over the list as it stood would not do.
TEST(RmfControlPoints, CleanupWaitsForCallbackThreadsBeforeClassesGo) {
    for (bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "a thread that starts another" : "plain threads");
        std::atomic<bool> alive{false};
        std::atomic<int> sawDead{0}, ran{0};
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        auto rmcp = std::make_unique<TestRmcp>();
        new WatchedRccp(rmcp.get(), &alive);
        rmcp->start();
        for (int i = 0; i < 4; ++i) {
            RMRunnable* w = chained ? static_cast<RMRunnable*>(new StartingWorker(
                                          rmcp.get(), gate, &alive, &sawDead, &ran))
                                    : new GatedWorker(gate, &alive, &sawDead, &ran);
            ASSERT_EQ(rmcp->startCallbackThread(nullptr, w), 0);
        }
        // Still 4 in the chained case, because the second threads start only after the gate opens.
        EXPECT_EQ(rmcp->callbackThreadCount(), 4u);
        // On a thread of its own, since the destructor blocks until the gate opens and this thread
        // is the one that opens it.
        auto destroyed = std::async(std::launch::async, [&rmcp] { rmcp.reset(); });
        // The pause only gives a control point that would not wait the chance to destroy the
        // class first; a right one passes whatever the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(alive.load());
        open.set_value();
        destroyed.get();
        EXPECT_FALSE(alive.load());
        EXPECT_EQ(sawDead.load(), 0);
        // Four workers, or four starters and the four workers they started.
        EXPECT_EQ(ran.load(), chained ? 8 : 4);
    }
}

// A class whose callback thread blocks until the class quiesces (as a dispatch thread blocks
// until its session ends): cleanup quiesces before it joins, so it never waits for ever.
class QuiescingRccp : public TestRccp {
  public:
    explicit QuiescingRccp(RMRmcp* rmcp) : TestRccp("XELO.Quiescing", rmcp) {}
    void quiesce() override {
        ++quiesced;
        // A promise can be fulfilled once, so a second quiesce() on the same class would throw
        // here.
        ended.set_value();
    }
    std::promise<void> ended;
    std::atomic<int> quiesced{0};
};

// The worker waits for a promise that only quiesce() fulfils. If cleanup joined first, this test
// would not return, so coming back at all proves the order.
TEST(RmfControlPoints, CleanupQuiescesEveryClassBeforeItJoins) {
    std::atomic<bool> alive{true};
    std::atomic<int> dead{0}, ran{0};
    TestRmcp rmcp;
    auto* cls = new QuiescingRccp(&rmcp);
    rmcp.start();
    ASSERT_EQ(rmcp.startCallbackThread(
                  nullptr, new GatedWorker(cls->ended.get_future().share(), &alive, &dead, &ran)),
              0);
    // Destroys cls as well, so the check after it reads ran, which belongs to the test.
    rmcp.cleanup();
    EXPECT_EQ(ran.load(), 1);
    rmcp.cleanup();  // once per cleanup: a second does nothing
}

TEST(RmfControlPoints, EndedCallbackThreadsAreJoined) {
    TestRmcp rmcp;
    std::atomic<bool> alive{true};
    std::atomic<int> dead{0}, ran{0};
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    // Opened before any worker starts, so none of them blocks and the joins below end.
    open.set_value();
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(rmcp.startCallbackThread(nullptr, new GatedWorker(gate, &alive, &dead, &ran)), 0);
    // Waits for the threads, so all ten have counted themselves and none is left in the list.
    rmcp.joinCallbackThreads();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(rmcp.callbackThreadCount(), 0u);
    // Every start joins what has ended: the list never grows past the threads still running.
    for (int i = 0; i < 50; ++i) {
        // One start and one join in turn: the count returns to 0 and the total grows from 10 to
        // 60, so no worker is lost and none runs twice.
        ASSERT_EQ(rmcp.startCallbackThread(nullptr, new GatedWorker(gate, &alive, &dead, &ran)), 0);
        rmcp.joinCallbackThreads();
    }
    EXPECT_EQ(rmcp.callbackThreadCount(), 0u);
    EXPECT_EQ(ran.load(), 60);
}

// Covers the pool's life: refused before start(), served until cleanup(), refused again after it.
// A refused request is reported by the return value, so a caller must look at it.
TEST(RmfControlPoints, RequestPoolServesFromStartOn) {
    TestRmcp rmcp;
    EXPECT_FALSE(rmcp.post([] {}));  // before start(): no pool
    rmcp.setPoolSize(4);
    rmcp.start();
    std::atomic<int> ran{0};
    // One promise per request. Each is fulfilled after the count went up, so once all are ready
    // the count is complete.
    std::vector<std::promise<void>> ps(100);
    for (auto& p : ps)
        ASSERT_TRUE(rmcp.post([&ran, &p] {
            ++ran;
            p.set_value();
        }));
    for (auto& p : ps) p.get_future().wait();
    EXPECT_EQ(ran.load(), 100);
    ASSERT_TRUE(rmcp.post([] { throw std::runtime_error("a failing request"); }));
    std::promise<void> after;
    ASSERT_TRUE(rmcp.post([&] { after.set_value(); }));  // the pool survives a throw
    after.get_future().wait();
    rmcp.cleanup();
    EXPECT_FALSE(rmcp.post([] {}));
}

// Counts the calls and checks that requests can already be posted when the connector is attached,
// since it may bring in work at once.
class CountingConnector : public RMConnector {
  public:
    std::atomic<int> attached{0}, detached{0};
    void attach(RMRmcp& r) override {
        EXPECT_TRUE(r.post([] {}));  // the pool runs before attach
        ++attached;
    }
    void detach(RMRmcp&) override { ++detached; }
};

TEST(RmfControlPoints, StartAttachesAndCleanupDetaches) {
    // Shared with the test, so the counters can still be read after the control point is gone.
    auto conn = std::make_shared<CountingConnector>();
    {
        TestRmcp rmcp;
        rmcp.setConnector(conn);
        rmcp.start();
        rmcp.start();  // once only
        EXPECT_TRUE(rmcp.isStarted());
        EXPECT_EQ(conn->attached.load(), 1);
    }
    // Nobody called cleanup() here; the destructor did, and it detached as often as start() had
    // attached.
    EXPECT_EQ(conn->detached.load(), 1);
}

TEST(RmfControlPoints, AsyncErrorsReachTheControlPoint) {
    TestRmcp rmcp;
    // The code in the record and the one passed beside it are the same, but the control point gets
    // them as separate arguments.
    cu_error_t* err = rmf_test::makeError(4711);
    rmcp.reportAsyncError(RM_ASYNC_ERROR_SEVERE, 4711, err);
    // Checked without waiting, as the error is delivered before the report returns.
    EXPECT_EQ(rmcp.asyncCalls.load(), 1);
    EXPECT_EQ(rmcp.lastLevel.load(), 1);
    EXPECT_EQ(rmcp.lastCode.load(), 4711);
    cu_rel_error_1(err);  // the record stayed the caller's
}

TEST(RmfControlPoints, ClusterNameAndNodeId) {
    struct Case {
        const char* file;  // NULL: no file
        const char* expected;
    };
    // No file, an empty one and one with only blanks all give the default "KX"; a line end after
    // the name is cut off.
    const Case cases[] = {{nullptr, "KX"}, {"", "KX"}, {"PROD7\n", "PROD7"}, {"  \n", "KX"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        std::string path = nimba::rooted("/var/qz/cfg/cluster_name");
        // Removes what the case before left, so that the case without a file really has none.
        std::remove(path.c_str());
        if (c.file) {
            std::filesystem::create_directories(nimba::rooted("/var/qz/cfg"));
            std::ofstream(path) << c.file;
        }
        // Made after the file is in place, and anew for each case, so an answer kept by an earlier
        // object cannot hide a change.
        TestRmcp rmcp;
        EXPECT_STREQ(rmcp.getClusterName(), c.expected);
    }
    // The node id must not depend on the object that is asked, and 0 would mean there is none.
    TestRmcp a, b;
    uint64_t id = a.getNodeId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(b.getNodeId(), id);
}

// The base knows no classes to create, so it returns null together with an error record, which the
// caller has to release.
TEST(RmfControlPoints, BaseCreateRccpAnswersUnknownClass) {
    TestRmcp rmcp;
    cu_error_t* err = nullptr;
    EXPECT_EQ(rmcp.createRCCP("XELO.Nothing", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, RM_COMMON_ERR_BAD_CLASS);
    cu_rel_error_1(err);
}

}  // namespace
