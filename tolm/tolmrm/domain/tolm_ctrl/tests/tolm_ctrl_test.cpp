// XELO.TolmCtrl in one process: the first-start row and the restart repair, every value check
// of setAttributeValues, the cached add-unrecognised-nodes flag (also under concurrent
// writers), the order of answer, notification and ConfigChanged pulse, the accessors'
// fallbacks, and a client selection that never reaches past the table's own selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cu/root.h"
#include "domain/domain_classes.h"
#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "domain/tolm_ctrl/tolm_ctrl_rcp.h"
#include "domain/tolmrm_daemon.h"
#include "frame/daemon_helpers.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"
#include "qz/values.h"

namespace {

using namespace ostrel_rmf;
using namespace tolm_ctrl;
using tolmrm_test::errorText;
using tolmrm_test::str;
using tolmrm_test::u32;

// A daemon control point with XELO.TolmCtrl, as main makes it.
struct Daemon {
    Daemon() : rmcp("XELO.TOLMRM", 1) {
        tolmrm_test::ensureTrace();
        // The event sink and the response sinks write to this one log, which is what lets a test
        // compare the order of answers, notifications and pulses.
        log = std::make_shared<tolmrm_test::SequenceLog>();
        rmcp.setEventSink(std::make_shared<tolmrm_test::RecordingEventSink>(log));
        nimba::ErrorPtr err;
        rmcp.createRCCP("XELO.TolmCtrl", nimba::ErrorOut(err));
        // Looked up through the accessor, as other code does, and held as a plain pointer that
        // this struct does not delete. It is valid as long as rmcp.
        rccp = domain::tolmCtrl(&rmcp);
        EXPECT_EQ(err, nullptr) << errorText(err.get());
    }
    // Gives the single resource with its reservation already released, so callers must not
    // unreserve it again. It expects exactly one resource, so it does not suit a Daemon that sees
    // several rows.
    TolmCtrlRcp* rcp() {
        auto all = rccp->reserveAllRcps();
        EXPECT_EQ(all.size(), 1u);
        for (auto* r : all) r->unreserve();
        return all.empty() ? nullptr : static_cast<TolmCtrlRcp*>(all[0]);
    }
    // A response whose elements go to the shared log. write() and row() use responses without this
    // sink, so their answers stay out of the log.
    template <typename R>
    std::shared_ptr<R> response() {
        return std::make_shared<R>(std::make_shared<tolmrm_test::LoggingResponseSink>(log));
    }
    // Every assigned attribute, read through the family's resource read.
    std::vector<std::string> row() {
        auto r = std::make_shared<RMAttributeValueResponse>();
        // Ids 4 and 9 are not assigned and are left out. The 9 in the call below is the length of
        // this list and must change with it. Because of the gap, position 4 of the result is id 5,
        // RemoteShell.
        const int32_t ids[] = {0, 1, 2, 3, 5, 6, 7, 8, 10};
        rcp()->getAttributeValues(r.get(), ids, 9);
        return tolmrm_test::describeAll(r->takeElements());
    }
    // Returns the answer: one element for each refused value, then done. An accepted value gets no
    // element, so a fully accepted write gives just one.
    std::vector<RMResponseElement> write(std::vector<rm_attribute_value_t> v) {
        auto r = std::make_shared<RMAttributeIdResponse>();
        rcp()->setAttributeValues(r.get(), v.data(), static_cast<uint32_t>(v.size()));
        return r->takeElements();
    }
    TOLMRMRmcp rmcp;
    std::shared_ptr<tolmrm_test::SequenceLog> log;
    TolmCtrlRccp* rccp = nullptr;
};

std::string hexNodeId(Daemon& d) {
    char buf[32];
    // Lower-case hex without padding, to match how the node id appears in the described row. The
    // longest result is 18 characters and the terminator, which fits the buffer.
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(d.rmcp.getNodeId()));
    return buf;
}

// A null name removes the file. Call it before making a Daemon: the name decides whether the class
// sees just its own node's rows or, with no file, all rows, as the last test shows.
void writeClusterName(const char* name) {
    const std::string path = nimba::rooted("/var/qz/cfg/cluster_name");
    ASSERT_EQ(system(("mkdir -p " + path.substr(0, path.rfind('/'))).c_str()), 0);
    if (name == nullptr)
        std::remove(path.c_str());
    else
        std::ofstream(path) << name << "\n";
}

TEST(TolmrmTolmCtrl, FirstStartCreatesTheRowWithItsDefaults) {
    Daemon d;
    EXPECT_EQ(d.row(), (std::vector<std::string>{
                           "values 0=<handle>", "values 1=1", "values 2=[" + hexNodeId(d) + "]",
                           "values 3=0", "values 5=\"/usr/bin/ssh\"", "values 6=\"5512-300\"",
                           "values 7=<none>", "values 8=1", "values 10=1", "done"}));
    // The accessors hand back allocated strings that the caller frees. ClusterSNum is stored as
    // none, seen above as id 7, and reads as an empty string, not as null.
    char* snum = d.rccp->getClusterSNum();
    char* tm = d.rccp->getClusterTM();
    EXPECT_STREQ(snum, "");
    EXPECT_STREQ(tm, "5512-300");
    free(snum);
    free(tm);
    EXPECT_EQ(d.rccp->isAddUnrecognizedNodeSet(), 0);
    EXPECT_EQ(d.rccp->isRemoteShellSetupRequired(), 1);
    EXPECT_EQ(d.rccp->getRegSyncDelay(), 1u);
    EXPECT_EQ(d.rccp->isRunningOnKVZ(), 0);
    EXPECT_EQ(TolmCtrlRccp::getPowerStatusInterval(), 5);
    EXPECT_EQ(TolmCtrlRccp::getFpingInterval(), 5000);
    const std::string trace = tolmrm_test::traceText();
    for (const char* id : {" id 93\n", " id 94\n", " id 97\n", " id 98\n"})
        EXPECT_NE(trace.find(id), std::string::npos) << id;
}

TEST(TolmrmTolmCtrl, RestartFindsTheRowAndRepairsAnEmptyShell) {
    qz_resource_handle_t first{};
    {
        Daemon d;
        // Copied by value, because the resource is gone once this scope closes and the second
        // Daemon starts on the stored table.
        first = *d.rcp()->getResourceHandle();
        EXPECT_TRUE(d.write({u32(AddUnrecognizedNodesId, 1)}).size() == 1);  // done only
        qz_value_t empty{};
        empty.ptr_char = const_cast<char*>("");
        const char* names[] = {"RemoteShell"};
        const qz_value_t* values[] = {&empty};
        const qz_data_type_t types[] = {QZ_CHAR_PTR};
        // Goes straight to the table, since setAttributeValues refuses an empty RemoteShell and
        // could not produce this state.
        d.rccp->getResourceTable()->updateFieldsByIndex(0, 1, names, values, types);
    }
    Daemon again;
    // The same handle means that the stored row was found again; a newly made row would not carry
    // it.
    EXPECT_EQ(memcmp(again.rcp()->getResourceHandle(), &first, sizeof first), 0);
    EXPECT_EQ(again.rccp->isAddUnrecognizedNodeSet(), 1) << "the flag follows the stored row";
    const auto row = again.row();
    EXPECT_EQ(row.at(4), "values 5=\"/usr/bin/ssh\"");
    EXPECT_EQ(again.rccp->getResourceTable()->getRowCount(), 1u);
}

TEST(TolmrmTolmCtrl, EveryValueCheckOfTheWrite) {
    struct Case {
        std::vector<rm_attribute_value_t> values;
        std::vector<std::string> answered;  // result elements and done
        std::string message;  // text of the first error (common errors' texts are the framework's)
    } cases[] = {
        {{u32(RegSyncDelayId, 0)},
         {"result 10 DomainFailure", "done"},
         "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60.\n"},
        {{u32(RegSyncDelayId, 1)}, {"done"}, ""},
        {{u32(RegSyncDelayId, 59)}, {"done"}, ""},
        {{u32(RegSyncDelayId, 60)},
         {"result 10 DomainFailure", "done"},
         "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60.\n"},
        {{u32(AddUnrecognizedNodesId, 2)},
         {"result 3 DomainFailure", "done"},
         "2655-054 AddUnrecognizedNode attribute value should be 1 or 0.\n"},
        {{str(RemoteShellId, "")},
         {"result 5 DomainFailure", "done"},
         "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide "
         "a string that is not empty.\n"},
        {{str(RemoteShellId, nullptr)},
         {"result 5 DomainFailure", "done"},
         "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide "
         "a string that is not empty.\n"},
        {{u32(SetupRemoteShellId, 2)},
         {"result 8 DomainFailure", "done"},
         "2655-059 SetupRemoteShell attribute value should be 1 or 0.\n"},
        {{u32(VarietyId, 1)}, {"result 1 READ_ONLY", "done"}, ""},
        {{u32(4, 1)}, {"result 4 BAD_ATTR_ID", "done"}, ""},
        {{u32(9, 1)}, {"result 9 BAD_ATTR_ID", "done"}, ""},
        {{u32(-1, 1)}, {"result -1 BAD_ATTR_ID", "done"}, ""},
        {{u32(11, 1)}, {"result 11 BAD_ATTR_ID", "done"}, ""},
        {{str(RegSyncDelayId, "5")}, {"result 10 DATA_TYPE", "done"}, ""},
        {{str(ClusterTMId, "a"), str(ClusterTMId, "b")},
         {"result 6 AttrRepeated", "done"},
         "2655-002 Attribute ClusterTM appears in request more than once.\n"},
        {{u32(RegSyncDelayId, 70), u32(RegSyncDelayId, 30)},
         {"result 10 DomainFailure", "done"},
         "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60.\n"},
        {{str(ClusterSNumId, ""), str(ClusterTMId, nullptr)}, {"done"}, ""},
    };
    // One Daemon serves all cases, so accepted writes build up and the order of the cases matters
    // for the checks at the end.
    Daemon d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered.front());
        auto elements = d.write(c.values);
        std::vector<std::string> got;
        std::string message;
        for (const auto& e : elements) {
            got.push_back(tolmrm_test::describe(e));
            // Keeps the text of the first error. A case with an empty message is checked by its
            // result elements alone.
            if (e.error && message.empty()) message = errorText(e.error.get());
        }
        EXPECT_EQ(got, c.answered);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
    }
    // A read-only attribute of each kind, with its own type.
    rm_attribute_value_t handle{};
    // Each value here has its attribute's own type, so the refusal comes from the read-only rule
    // and not from the type check, which answers DATA_TYPE.
    handle.rm_attribute_id = ResourceHandleId;
    handle.rm_data_type = QZ_RSRC_HANDLE_PTR;
    handle.rm_value.ptr_rsrc_handle =
        const_cast<qz_resource_handle_t*>(d.rcp()->getResourceHandle());
    rm_attribute_value_t nodes{};
    nodes.rm_attribute_id = NodeIDsId;
    nodes.rm_data_type = QZ_UINT64_ARRAY;
    nodes.rm_value.ptr_array = cu_ptr_empty_array_1;
    EXPECT_EQ(tolmrm_test::describeAll(d.write({handle, nodes})),
              (std::vector<std::string>{"result 0 READ_ONLY", "result 2 READ_ONLY", "done"}));
    // What was accepted above is stored: the last accepted delay and the repeated id's first.
    EXPECT_EQ(d.rccp->getRegSyncDelay(), 30u);
    char* tm = d.rccp->getClusterTM();
    EXPECT_STREQ(tm, "") << "ClusterTM written as none reads as not stored";
    free(tm);
}

TEST(TolmrmTolmCtrl, FlagFollowsOnlySuccessfulWrites) {
    Daemon d;
    // Three steps: a refused value leaves the flag at 0, a good write of another attribute does
    // too, and an accepted 1 sets it.
    d.write({u32(AddUnrecognizedNodesId, 2)});
    EXPECT_EQ(d.rccp->isAddUnrecognizedNodeSet(), 0);
    d.write({str(RemoteShellId, "/usr/bin/rsh")});
    EXPECT_EQ(d.rccp->isAddUnrecognizedNodeSet(), 0);
    d.write({u32(AddUnrecognizedNodesId, 1)});
    EXPECT_EQ(d.rccp->isAddUnrecognizedNodeSet(), 1);

    // A table write that fails leaves the flag and answers every written id, and it
    // notifies nothing and pulses nothing, though both are asked for.
    const int32_t notified[] = {AddUnrecognizedNodesId};
    d.rcp()->enablePersResourceAttrsNotification(d.response<RMAttributeValueResponse>().get(),
                                                 notified, 1);
    const rm_monitoring_data_t monitored[] = {{0, 0}};
    d.rcp()->startMonitoringResourceAttrs(d.response<RMAttributeValueResponse>().get(), monitored,
                                          1);
    const char* sel = "Variety==1";
    // Takes the row away behind the resource's back. The object still answers requests, but its
    // next table write has no row to update.
    ASSERT_EQ(d.rccp->getResourceTable()->deleteRows(sel), 1u);
    auto answered =
        tolmrm_test::describeAll(d.write({u32(AddUnrecognizedNodesId, 0), u32(RegSyncDelayId, 5)}));
    // Both values pass their checks, so the failure comes from the table, and each of the two ids
    // gets its own result before done.
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[0].rfind("result 3 ", 0), 0u);
    EXPECT_EQ(answered[1].rfind("result 10 ", 0), 0u);
    EXPECT_NE(answered[0], "result 3 -");
    EXPECT_EQ(answered[2], "done");
    // The write asked for 0, but the flag keeps the 1 of the last successful write.
    EXPECT_EQ(d.rccp->isAddUnrecognizedNodeSet(), 1);
    // What the log may hold are the answers to the two registrations above. The failed write's own
    // answer went to a response without a sink.
    for (const std::string& item : d.log->items())
        EXPECT_EQ(item.rfind("response ", 0), 0u) << "sent after a failed write: " << item;
    // The accessors fall back when their read fails.
    EXPECT_EQ(d.rccp->isRemoteShellSetupRequired(), -1);
    EXPECT_EQ(d.rccp->getRegSyncDelay(), 1u);
    char* tm = d.rccp->getClusterTM();
    EXPECT_STREQ(tm, "");
    free(tm);
    EXPECT_NE(tolmrm_test::traceText().find("getRegSyncDelay: Exception thrown."),
              std::string::npos);
}

TEST(TolmrmTolmCtrl, StoredSettingAndFlagNeverDisagree) {
    Daemon d;
    constexpr int kRounds = 200;
    // Each thread writes its own value 200 times, so it is open which one is last. If the row and
    // the flag were not changed as one step, one thread could be last in the table and the other
    // last in the flag.
    auto writer = [&](uint32_t value) {
        for (int i = 0; i < kRounds; ++i) d.write({u32(AddUnrecognizedNodesId, value)});
    };
    std::thread a(writer, 1), b(writer, 0);
    a.join();
    b.join();
    // 7 is neither 0 nor 1, so a read that fills nothing in cannot look like agreement.
    uint32_t stored = 7;
    d.rccp->getResourceTable()->getFieldsByIndexV(0, 1, "AddUnrecognizedNodes", &stored);
    EXPECT_EQ(static_cast<uint32_t>(d.rccp->isAddUnrecognizedNodeSet()), stored);
}

TEST(TolmrmTolmCtrl, AnswerThenNotificationThenPulse) {
    struct Case {
        bool notify;
        bool monitor;
        std::vector<std::string> expected;
    } cases[] = {
        {false, false, {"response done"}},
        {true, false, {"response done", "pers-res 3=1"}},
        {false, true, {"response done", "dyn-res 0=1"}},
        {true, true, {"response done", "pers-res 3=1", "dyn-res 0=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.size());
        // A fresh Daemon for each case, so registrations from one case do not carry into the next.
        Daemon d;
        TolmCtrlRcp* rcp = d.rcp();
        const int32_t notified[] = {AddUnrecognizedNodesId, RegSyncDelayId};
        const rm_monitoring_data_t monitored[] = {{ConfigChangedId, 0}};
        if (c.notify)
            rcp->enablePersResourceAttrsNotification(d.response<RMAttributeValueResponse>().get(),
                                                     notified, 1);
        if (c.monitor)
            rcp->startMonitoringResourceAttrs(d.response<RMAttributeValueResponse>().get(),
                                              monitored, 1);
        // Drops the answers to the registrations, leaving just what the write sends.
        d.log->clear();
        // ClusterTM is written too but was not registered, so the notification names id 3 alone.
        rm_attribute_value_t v[] = {u32(AddUnrecognizedNodesId, 1), str(ClusterTMId, "t")};
        rcp->setAttributeValues(d.response<RMAttributeIdResponse>().get(), v, 2);
        EXPECT_EQ(d.log->items(), c.expected);
        // The pulse reports 1, yet the word is back at 0 once the write returns, ready for the
        // next change.
        EXPECT_EQ(rcp->configChangedWord(), 0u);
        // A write that writes nothing sends nothing after its answer.
        d.log->clear();
        rm_attribute_value_t bad[] = {u32(AddUnrecognizedNodesId, 9)};
        rcp->setAttributeValues(d.response<RMAttributeIdResponse>().get(), bad, 1);
        EXPECT_EQ(d.log->items(),
                  (std::vector<std::string>{"response result 3 DomainFailure", "response done"}));
    }
}

TEST(TolmrmTolmCtrl, ClientSelectionsStayInsideTheTablesOwnSelection) {
    // A row of another node: made with cluster "KX" (no selection), then given another id.
    {
        writeClusterName(nullptr);
        Daemon d;
        // The array belongs to this test, which frees it after the update. Node id 0x1 stands for
        // a node other than this one.
        qz_array_t* other = qz_array_new(1);
        other->elements[0].val_uint64 = 0x1;
        qz_value_t v{};
        v.ptr_array = other;
        const char* names[] = {"NodeIDs"};
        const qz_value_t* values[] = {&v};
        const qz_data_type_t types[] = {QZ_UINT64_ARRAY};
        d.rccp->getResourceTable()->updateFieldsByIndex(0, 1, names, values, types);
        qz_array_free(QZ_UINT64_ARRAY, other);
    }
    auto count = [](Daemon& d, const char* select) {
        auto r = std::make_shared<RMEnumResourcesResponse>();
        if (select == nullptr)
            d.rccp->enumerateResources(r.get());
        else
            d.rccp->enumerateSelectResources(r.get(), select);
        size_t handles = 0;
        // A response also carries elements that are not handles, such as done, so just the
        // AddHandle ones are counted.
        for (const auto& e : r->takeElements())
            if (e.op == RMResponseOp::AddHandle) ++handles;
        return handles;
    };
    {
        writeClusterName("CLUSTER1");
        Daemon d;  // sees only this node's row, made anew
        EXPECT_EQ(count(d, nullptr), 1u);
        EXPECT_EQ(count(d, "Variety==1"), 1u);
        // The row with this id is in the table, but it lies outside the class's own selection, so
        // the client gets nothing and not an error.
        EXPECT_EQ(count(d, "NodeIDs==0x1"), 0u);
        // The client's text must be joined to the own selection as a whole. Joined without
        // brackets, "own && NodeIDs==0x1 || Variety==1" would let the second half match both rows
        // and give 2.
        EXPECT_EQ(count(d, "NodeIDs==0x1 || Variety==1"), 1u);
    }
    writeClusterName(nullptr);
    Daemon all;
    // With no cluster name both rows show: the one changed to 0x1 and the one made under CLUSTER1.
    // This also proves that the hidden row was there during the counts above.
    EXPECT_EQ(count(all, "Variety==1"), 2u);
    EXPECT_EQ(count(all, "NodeIDs==0x1"), 1u);
}

}  // namespace
