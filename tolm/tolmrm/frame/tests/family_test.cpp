// The request-handler family on a probe class whose tables exercise what the daemon's classes
// have between them: a writable class attribute, unassigned ids, an attribute of another
// variety, an id past the first bitmap byte, and dynamic values that are copies (freed after
// the report) or the shared empty array (never freed). Each case drives handlers through the
// framework's responses and the recording event sink and compares what was answered, in
// order. Run it under AddressSanitizer too: every value is freed once, the shared array and the
// resource's own handle never.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/daemon_helpers.h"
#include "frame/family/family_rccp.h"
#include "frame/family/family_rcp.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"
#include "qz/select.h"
#include "qz/values.h"

namespace {

using namespace ostrel_rmf;
using tolmrm_test::describeAll;
using tolmrm_test::str;
using tolmrm_test::u32;

// Sets up a control point with one probe class, sends requests to the class and its resources, and
// compares the texts that reach a shared log. The transcript tests are tables of cases: a function
// makes the calls and a list of strings gives the expected responses and notifications in a single
// order, so that a notification sent before its response is done would show. Tests that need the
// elements themselves take them from a response without a sink. The registry tree outlives a
// fixture, so the probe class empties its tables when it is built and closes them when it goes.
const qz_value_t kOne = {.val_uint32 = 1};
// An entry's position is its attribute id, so Variety is 0 and Note is 1. Inserting an entry would
// shift the ids used in the cases.
const RMPersAttrDefs probeClassAttrs[] = {
    {"Variety", QZ_UINT32, 0, &kOne, 1, RM_ATTR_READ_ONLY, 0x2, 0},
    {"Note", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, 0x2, 0},
};
// Positions are ids here too: the family reports an undefined resource as attribute 1 and a class
// change as attribute 2, so this order must stay.
const RMDynAttrDefs probeDynClassAttrs[] = {
    {"ResourceDefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, 0x2, 0},
    {"ResourceUndefined", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, 0x2, 0},
    {"ConfigChanged", QZ_NONE, nullptr, RM_DYN_LEVEL_CLASS, 1, 0x2, 0},
};
// The last field but one tells which varieties have the attribute: 0x2 admits variety 1 and 0x4
// admits variety 2. OtherVariety is therefore refused on a variety 1 resource and answered on a
// variety 2 one.
const RMPersAttrDefs probeResAttrs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x32, 0x2, 0},
    {"Variety", QZ_UINT32, 0, nullptr, 0, 0x32, 0x2, 0},
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, 0x2, 0},
    {"Count", QZ_UINT32, 0, nullptr, 0, 0x0b, 0x2, 0},
    {nullptr, QZ_UNKNOWN, 0, nullptr, 0, 0, 0, 0},  // 4: unassigned
    {"Tags", QZ_CHAR_PTR_ARRAY, 0, nullptr, 0, 0x0b, 0x2, 0},
    {"OtherVariety", QZ_UINT32, 0, nullptr, 0, 0x0b, 0x4, 0},
    {"Seven", QZ_UINT32, 0, nullptr, 0, 0x0b, 0x2, 0},
    {"Eight", QZ_CHAR_PTR, 0, nullptr, 0, 0x0b, 0x2, 0},
};
// A separate id space from the stored attributes: id 2 is Members here and Name above. OtherDyn is
// the one that a variety 1 resource must refuse.
const RMDynAttrDefs probeDynResAttrs[] = {
    {"ConfigChanged", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, 0x2, 0},
    {"Label", QZ_CHAR_PTR, nullptr, RM_DYN_LEVEL_RESOURCE, 1, 0x2, 0},
    {"Members", QZ_CHAR_PTR_ARRAY, nullptr, RM_DYN_LEVEL_RESOURCE, 1, 0x2, 0},
    {"OtherDyn", QZ_UINT32, nullptr, RM_DYN_LEVEL_RESOURCE, 1, 0x4, 0},
};

// The counts 2, 3, 9 and 4 must match the lengths of the tables before them. They bound the valid
// ids, so a class read of id 2 answers BAD_ATTR_ID.
const tolmrm::FamilyClassParams probeParams = {
    "ProbeRccp",
    "ProbeRcp",
    probeClassAttrs,
    2,
    probeDynClassAttrs,
    3,
    probeResAttrs,
    9,
    probeDynResAttrs,
    4,
    111,
    112,
    113,
    2,
    true,
};

class ProbeRccp;

class ProbeRcp : public tolmrm::FamilyRcp {
  public:
    using FamilyRcp::FamilyRcp;

  protected:
    // Makes the value for one dynamic attribute; through freeAfter the caller learns whether it
    // has to free the value once it has been reported.
    qz_value_t dynamicValue(int32_t id, bool* freeAfter) override {
        qz_value_t v{};
        *freeAfter = true;
        switch (id) {
            case 1:
                v.ptr_char = strdup("label");  // a copy made for the report
                return v;
            case 2:
                v.ptr_array = cu_ptr_empty_array_1;  // "freed" too: must be left alone
                return v;
            default:
                // Ids 0 and 3 take the family's own value. The flag is passed on, so the base
                // method can replace the true set above.
                return FamilyRcp::dynamicValue(id, freeAfter);
        }
    }
};

// A class control point over two small registry tables, with hooks that make the registry fail on
// demand. It opens and closes the tables itself, while the family reaches them through
// getClassTable and setResourceTable.
class ProbeRccp : public tolmrm::FamilyRccp {
  public:
    explicit ProbeRccp(RMRmcp* rmcp) : FamilyRccp("XELO.Probe", 0, rmcp, probeParams) {
        RMTree* tree = rmcp->getTree();
        classTable_ = RMCreateClassTable(tree, "/XELO/Probe/Class", probeClassAttrs, 2, "Variety");
        resourceTable_ = RMCreateResourceTable(tree, "/XELO/Probe/Resources", probeResAttrs, 9,
                                               "ResourceHandle", nullptr, 1);
        // The family's listings and resource reads go through this table; with none set they
        // answer INTERNAL.
        setResourceTable(resourceTable_);
        // The tree lives as long as the test process: every case starts empty.
        resourceTable_->deleteRows("Variety >= 0");
        qz_value_t none{};
        const char* names[] = {"Note"};
        const qz_value_t* values[] = {&none};
        const qz_data_type_t types[] = {QZ_CHAR_PTR};
        classTable_->updateFieldsByIndex(0, 1, names, values, types);
    }
    ~ProbeRccp() override {
        // The resources go first, while their tables are still open. Then the family lets go of
        // the resource table, and only after that are the tables closed.
        deleteAllRcps();
        setResourceTable(nullptr);
        getRmcp()->getTree()->closeTable(resourceTable_);
        getRmcp()->getTree()->closeTable(classTable_);
    }
    // With the class table taken away, every class-table call of the family throws the
    // framework's error, as a failing registry would.
    RMBaseTable* getClassTable() override { return classTableGone_ ? nullptr : classTable_; }
    // There is no way back for this object, which is enough because each case gets a new one.
    void loseClassTable() { classTableGone_ = true; }
    // The resource keeps its control point but its row is gone: every read or write by its
    // handle throws the registry's error.
    void loseRow(ProbeRcp* rcp) {
        // $RH in the selection stands for the handle passed as the second argument.
        resourceTable_->deleteRows("ResourceHandle == $RH", rcp->getResourceHandle());
    }

    ProbeRcp* addResource(const char* name, uint32_t variety) {
        qz_resource_handle_t h = makeResourceHandles(0, 1, variety);
        qz_value_t vh{}, vv{}, vn{}, vc{}, v8{};
        vh.ptr_rsrc_handle = &h;
        vv.val_uint32 = variety;
        vn.ptr_char = const_cast<char*>(name);
        vc.val_uint32 = 3;
        v8.ptr_char = const_cast<char*>("eight");
        const char* names[] = {"ResourceHandle", "Variety", "Name", "Count", "Eight"};
        const qz_value_t* values[] = {&vh, &vv, &vn, &vc, &v8};
        const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32, QZ_CHAR_PTR, QZ_UINT32,
                                        QZ_CHAR_PTR};
        resourceTable_->addRow(5, names, values, types);
        // The caller must not delete this object: it goes through removeResource or, at the
        // latest, through deleteAllRcps in the destructor.
        return new ProbeRcp(h, this, variety);
    }
    // Takes away the row and then the control point. The pointer must not be used afterwards, so a
    // test that still needs the handle copies it first.
    void removeResource(ProbeRcp* rcp) {
        resourceTable_->deleteRows("ResourceHandle == $RH", rcp->getResourceHandle());
        rcp->deleteRcp();
    }

  private:
    RMBaseTable* classTable_ = nullptr;
    RMCachedTable* resourceTable_ = nullptr;
    bool classTableGone_ = false;
};

// A control point with the probe class, its event sink recording into one log with the
// responses.
struct Fixture {
    // The event sink is in place before the class is made, so no notification of the class can be
    // missed. The sink shares ownership of the log and can still write to it while rmcp is being
    // destroyed.
    Fixture() : rmcp(tolmrm_test::testProfile(), "XELO.TOLMRM", 1) {
        tolmrm_test::ensureTrace();
        log = std::make_shared<tolmrm_test::SequenceLog>();
        rmcp.setEventSink(std::make_shared<tolmrm_test::RecordingEventSink>(log));
        rccp = new ProbeRccp(&rmcp);
    }
    // Makes a response of the wanted kind whose elements go straight to the log as text, in the
    // order the handler produces them.
    template <typename R>
    std::shared_ptr<R> response() {
        return std::make_shared<R>(std::make_shared<tolmrm_test::LoggingResponseSink>(log));
    }
    tolmrm::DaemonRmcp rmcp;
    std::shared_ptr<tolmrm_test::SequenceLog> log;
    ProbeRccp* rccp;
};

// Request helpers: each answers on a fresh response that records into the fixture's log.
void classRead(Fixture& f, std::vector<int32_t> ids) {
    // The response is a temporary that lives until the end of this statement, so the handler has
    // to finish answering before it returns. The same holds for the helpers below.
    f.rccp->getClassAttributeValues(f.response<RMAttributeValueResponse>().get(), ids.data(),
                                    static_cast<uint32_t>(ids.size()));
}
void classWrite(Fixture& f, std::vector<rm_attribute_value_t> v) {
    f.rccp->setClassAttributeValues(f.response<RMAttributeIdResponse>().get(), v.data(),
                                    static_cast<uint32_t>(v.size()));
}
void classEnable(Fixture& f, std::vector<int32_t> ids) {
    f.rccp->enablePersClassAttrsNotification(f.response<RMAttributeValueResponse>().get(),
                                             ids.data(), static_cast<uint32_t>(ids.size()));
}
void classDisable(Fixture& f, std::vector<int32_t> ids) {
    f.rccp->disablePersClassAttrsNotification(f.response<RMAttributeIdResponse>().get(), ids.data(),
                                              static_cast<uint32_t>(ids.size()));
}
std::vector<rm_monitoring_data_t> items(const std::vector<int32_t>& ids) {
    std::vector<rm_monitoring_data_t> out;
    // Each id is paired with 0 as the second field of its monitoring item.
    for (int32_t id : ids) out.push_back({id, 0});
    return out;
}
void classStart(Fixture& f, std::vector<int32_t> ids) {
    // Kept in a variable because the handler is given a pointer into it.
    auto it = items(ids);
    f.rccp->startMonitoringClassAttrs(f.response<RMAttributeValueResponse>().get(), it.data(),
                                      static_cast<uint32_t>(it.size()));
}
void classStop(Fixture& f, std::vector<int32_t> ids) {
    f.rccp->stopMonitoringClassAttrs(f.response<RMAttributeIdResponse>().get(), ids.data(),
                                     static_cast<uint32_t>(ids.size()));
}
void resRead(Fixture& f, ProbeRcp* r, std::vector<int32_t> ids) {
    r->getAttributeValues(f.response<RMAttributeValueResponse>().get(), ids.data(),
                          static_cast<uint32_t>(ids.size()));
}
void resEnable(Fixture& f, ProbeRcp* r, std::vector<int32_t> ids) {
    r->enablePersResourceAttrsNotification(f.response<RMAttributeValueResponse>().get(), ids.data(),
                                           static_cast<uint32_t>(ids.size()));
}
void resDisable(Fixture& f, ProbeRcp* r, std::vector<int32_t> ids) {
    r->disablePersResourceAttrsNotification(f.response<RMAttributeIdResponse>().get(), ids.data(),
                                            static_cast<uint32_t>(ids.size()));
}
void resStart(Fixture& f, ProbeRcp* r, std::vector<int32_t> ids) {
    auto it = items(ids);
    r->startMonitoringResourceAttrs(f.response<RMAttributeValueResponse>().get(), it.data(),
                                    static_cast<uint32_t>(it.size()));
}
void resStop(Fixture& f, ProbeRcp* r, std::vector<int32_t> ids) {
    r->stopMonitoringResourceAttrs(f.response<RMAttributeIdResponse>().get(), ids.data(),
                                   static_cast<uint32_t>(ids.size()));
}

// One scenario: the calls to make and the complete transcript they must leave. A missing, extra or
// reordered line fails it.
struct Case {
    const char* name;
    std::function<void(Fixture&, ProbeRcp* one, ProbeRcp* other)> run;
    std::vector<std::string> expected;  // responses and notifications, in order
};

// `one` is a resource of variety 1 named "n1"; `other` one of variety 2.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"class read names Variety twice",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // The repeat is refused before any value is answered, and the first mention still
             // gets its value. A resource read treats a repeat differently, as a later case shows.
             classRead(f, {0, 0});
         },
         {"response error 0 AttrRepeated", "response values 0=1", "response done"}},
        {"class read of ids outside the table",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // The table holds ids 0 and 1, so -1 and 2 lie just outside on either side. Their
             // errors come before the value, although id 1 stands last in the request.
             classRead(f, {-1, 2, 1});
         },
         {"response error -1 BAD_ATTR_ID", "response error 2 BAD_ATTR_ID",
          "response values 1=<none>", "response done"}},
        {"class write of the read-only Variety reports nothing",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // Notification and monitoring are switched on first, so the silence after the write
             // comes from the refusal and not from a lack of listeners.
             classEnable(f, {0});
             classStart(f, {2});
             // Drops the answers to the set-up calls, so that the expected list starts with the
             // write.
             f.log->clear();
             classWrite(f, {u32(0, 2)});
         },
         {"response result 0 READ_ONLY", "response done"}},
        {"class write: done, then notification, then ConfigChanged",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // Both kinds of listener are on, so the transcript shows the order: all refusals,
             // done, the stored change, then ConfigChanged. Of the two strings for id 1, "x" is
             // written and "y" is refused as a repeat.
             classEnable(f, {1});
             classStart(f, {2});
             f.log->clear();
             // A refused id is not marked as written: the later "x" is written.
             classWrite(f, {u32(1, 5), str(1, "x"), str(1, "y"), u32(-1, 0)});
         },
         {"response result 1 DATA_TYPE", "response result 1 AttrRepeated",
          "response result -1 BAD_ATTR_ID", "response done", "pers-class 1=\"x\"",
          "dyn-class 2=1"}},
        {"class write without listeners sends nothing",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) { classWrite(f, {str(1, "x")}); },
         {"response done"}},
        {"enable twice: the second answers only done",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // A repeat within one enable is ignored rather than refused: id 0 is reported once.
             // The second call finds the bit already set and has no value to report.
             classEnable(f, {0, 0, 5});
             classEnable(f, {0});
         },
         {"response error 5 BAD_ATTR_ID", "response values 0=1", "response done", "response done"}},
        {"start twice reports again; stop and disable of what was never set",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // Unlike an enable, a second start of the same id reports its value again. The repeat
             // inside one request is still reported once.
             classStart(f, {2, 2, 3});
             classStart(f, {2});
             // Switching off something that was never on counts as success, shown by "-". Only ids
             // outside the table are errors.
             classStop(f, {0, 3});
             classDisable(f, {1, -1});
         },
         {"response error 3 BAD_ATTR_ID", "response values 2=1", "response done",
          "response values 2=1", "response done", "response result 0 -",
          "response result 3 BAD_ATTR_ID", "response done", "response result 1 -",
          "response result -1 BAD_ATTR_ID", "response done"}},
        {"class reports only what is monitored",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             // Nothing is monitored yet, so this must leave no trace.
             f.rccp->reportResourceDefined();
             classStart(f, {1});
             f.log->clear();
             f.rccp->reportResourceDefined();
             // Only id 1 was started, so of the two reports after the clear just this one comes
             // through.
             f.rccp->reportResourceUndefined();
         },
         {"dyn-class 1=1"}},
        {"resource read answers a repeated id twice",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // Each mention of an id is answered with its own element in request order, so 3
             // appears both before and after 2.
             resRead(f, one, {3, 2, 3});
         },
         {"response values 3=3", "response values 2=\"n1\"", "response values 3=3",
          "response done"}},
        {"resource read of unassigned, outside and other-variety ids",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // Covers each way an id can miss: 4 has no name, -1 and 9 lie outside the nine
             // entries, and 6 belongs to variety 2. Id 5 is valid but was never written, and 8 is
             // the last entry.
             resRead(f, one, {4, -1, 9, 6, 5, 8});
         },
         {"response error 4 BAD_ATTR_ID", "response error -1 BAD_ATTR_ID",
          "response error 9 BAD_ATTR_ID", "response error 6 VARIETY", "response values 5=<none>",
          "response values 8=\"eight\"", "response done"}},
        {"variety check on every resource operation",
         [](Fixture& f, ProbeRcp*, ProbeRcp* other) {
             // Name and Label belong to variety 1 while this resource is of variety 2, so all five
             // operations must refuse them and still complete.
             resRead(f, other, {2});
             resEnable(f, other, {2});
             resDisable(f, other, {2});
             resStart(f, other, {1});
             resStop(f, other, {1});
             // The counterpart: attribute 6 does belong to variety 2. It was never written, so it
             // reads as 0 rather than as an error.
             resRead(f, other, {6});
         },
         {"response error 2 VARIETY", "response done", "response error 2 VARIETY", "response done",
          "response result 2 VARIETY", "response done", "response error 1 VARIETY", "response done",
          "response result 1 VARIETY", "response done", "response values 6=0", "response done"}},
        {"enable reports the handle and values; later reports go to the sink",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // The values come in one element in request order, 8 before 0, with the second 8
             // dropped.
             resEnable(f, one, {8, 0, 8});
             resEnable(f, one, {0});
             const int32_t ids[] = {0, 3, 8, 8};
             // Id 3 was never enabled and the second 8 is a repeat, so the sink gets 0 and 8 in a
             // single call, in the order of this list.
             one->reportPersAttributeValues(ids, 4, nullptr);
         },
         {"response values 8=\"eight\" 0=<handle>", "response done", "response done",
          "pers-res 0=<handle> 8=\"eight\""}},
        {"dynamic values: copies and the shared empty array",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // Id 4 is one past the dynamic table. Id 2 yields the shared empty array, shown as
             // [], and id 1 a copied string that has to be freed after the report.
             resStart(f, one, {1, 2, 2, 4});
             const int32_t ids[] = {2, 1, 0};
             // Id 0 is not monitored and is left out; the others follow the order of this list,
             // not the order in which they were started.
             one->reportDynAttributeValues(ids, 3, nullptr);
         },
         {"response error 4 BAD_ATTR_ID", "response values 1=\"label\" 2=[]", "response done",
          "dyn-res 2=[] 1=\"label\""}},
        {"ConfigChanged pulse only while monitored",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // Before the start and after the stop the pulse must be silent. In between it sends
             // 1, although the value answered by the start itself is 0.
             one->configChangedPulse();
             resStart(f, one, {0});
             one->configChangedPulse();
             resStop(f, one, {0});
             one->configChangedPulse();
         },
         {"response values 0=0", "response done", "dyn-res 0=1", "response result 0 -",
          "response done"}},
        {"a report of nothing enabled calls nobody",
         [](Fixture&, ProbeRcp* one, ProbeRcp*) {
             // Mixes valid ids that were never switched on with ids that name no attribute. A
             // report skips both kinds without an error, and with nothing left it must not call
             // the sink even with an empty list.
             const int32_t ids[] = {0, 2, 3, 4, -7};
             one->reportPersAttributeValues(ids, 5, nullptr);
             one->reportDynAttributeValues(ids, 5, nullptr);
         },
         {}},
        {"listing, selection and validation",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             // Both resources are listed, whatever their variety.
             f.rccp->enumerateResources(f.response<RMEnumResourcesResponse>().get());
             f.rccp->enumerateSelectResources(
                 f.response<RMEnumResourcesResponse>().get(),
                 ("Name==" + qz_select_quote(std::string("n1"))).c_str());
             // A selection that matches nothing is a success: done with no handle before it.
             f.rccp->enumerateSelectResources(f.response<RMEnumResourcesResponse>().get(),
                                              "Name==\"nobody\"");
             // A selection that cannot be parsed ends with the error alone; no done follows.
             f.rccp->enumerateSelectResources(f.response<RMEnumResourcesResponse>().get(),
                                              "Name ==");
             qz_resource_handle_t handles[2] = {*one->getResourceHandle(), {}};
             // The second handle matches no resource. It gets its own BAD_HANDLE result, and the
             // good handle before it is unaffected.
             handles[1].header = 1;
             f.rccp->validateResourceHandles(f.response<RMValidateResourceHandlesResponse>().get(),
                                             handles, 2);
         },
         {"response handle", "response handle", "response done", "response handle", "response done",
          "response done", "response enum-error 131073", "response handle-result -",
          "response handle-result BAD_HANDLE", "response done"}},
    };
    return all;
}

// What each handler does when the registry fails under it: the reads answer the error for
// every attribute being read and complete; the class write answers every written id, completes
// and sends neither notification nor ConfigChanged; the listings answer the error without
// done; the enables keep their bits, drop the report's failure and complete.
const std::vector<Case>& failureCases() {
    static const std::vector<Case> all = {
        {"class read: every read id answers the error, then done",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             f.rccp->loseClassTable();
             // The checks on the ids need no table, so 7 and the repeated 1 get their usual errors
             // first. Then the ids that would have been read, 1 and 0, each get the registry's
             // error.
             classRead(f, {1, 7, 0, 1});
         },
         {"response error 7 BAD_ATTR_ID", "response error 1 AttrRepeated",
          "response error 1 INTERNAL", "response error 0 INTERNAL", "response done"}},
        {"class write: written ids answer the error; no notification, no ConfigChanged",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             classEnable(f, {1});
             classStart(f, {2});
             // The table is lost only after the enable and the start have succeeded, so listeners
             // exist and the failed write is what keeps them quiet.
             f.rccp->loseClassTable();
             f.log->clear();
             classWrite(f, {str(1, "x"), u32(0, 1)});
         },
         {"response result 0 READ_ONLY", "response result 1 INTERNAL", "response done"}},
        {"class enable: the failed report is dropped, the bit stays set",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             f.rccp->loseClassTable();
             classEnable(f, {1});
             // Answers done alone, as for any bit that is already set: the first call kept the bit
             // although it could not report the value.
             classEnable(f, {1});
             EXPECT_TRUE(f.rccp->isClassAttrNotified(1));
         },
         {"response done", "response done"}},
        {"resource read: every taken id answers the error once, then done",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             f.rccp->loseRow(one);
             // On failure the repeated 3 is answered once, whereas a successful read answers each
             // mention. Id 4 is refused before the row is looked for.
             resRead(f, one, {3, 4, 3, 2});
         },
         {"response error 4 BAD_ATTR_ID", "response error 3 131074", "response error 2 131074",
          "response done"}},
        {"resource enable: the failed report is dropped, the bits stay set",
         [](Fixture& f, ProbeRcp* one, ProbeRcp*) {
             f.rccp->loseRow(one);
             // The value of 2 has to come from the missing row, so the whole report is dropped,
             // the handle included, yet both bits must be set afterwards.
             resEnable(f, one, {2, 0});
             EXPECT_TRUE(one->isResourceAttrNotified(2));
             EXPECT_TRUE(one->isResourceAttrNotified(0));
         },
         {"response done"}},
        {"listings: the error without done",
         [](Fixture& f, ProbeRcp*, ProbeRcp*) {
             RMBaseTable* table = f.rccp->getResourceTable();
             f.rccp->setResourceTable(nullptr);
             f.rccp->enumerateResources(f.response<RMEnumResourcesResponse>().get());
             f.rccp->enumerateSelectResources(f.response<RMEnumResourcesResponse>().get(),
                                              "Count==3");
             // The saved table is put back before the case ends, so the teardown finds the class
             // as it was built.
             f.rccp->setResourceTable(table);
         },
         {"response enum-error INTERNAL", "response enum-error INTERNAL"}},
    };
    return all;
}

// Runs each case on a fresh fixture with two resources and compares the whole transcript.
void runTranscripts(const std::vector<Case>& all) {
    for (const auto& c : all) {
        // Puts the case's name into any failure message, since all cases share the same
        // comparison.
        SCOPED_TRACE(c.name);
        Fixture f;
        ProbeRcp* one = f.rccp->addResource("n1", 1);
        ProbeRcp* other = f.rccp->addResource("n2", 2);
        // Whatever adding the two resources may have recorded is not part of the case.
        f.log->clear();
        c.run(f, one, other);
        EXPECT_EQ(f.log->items(), c.expected);
    }
}

TEST(TolmrmFamily, RegistryFailuresAreAnsweredPerHandler) { runTranscripts(failureCases()); }

TEST(TolmrmFamily, HandlersAnswerAsSpecifiedPerCase) { runTranscripts(cases()); }

TEST(TolmrmFamily, RepeatedIdMessageNamesTheAttribute) {
    Fixture f;
    // A response without a sink keeps its elements until takeElements hands them over.
    auto response = std::make_shared<RMAttributeValueResponse>();
    const int32_t ids[] = {0, 0};
    f.rccp->getClassAttributeValues(response.get(), ids, 2);
    auto elements = response->takeElements();
    // Three elements: the error for the repeat, the value and the done. Counting them uses the
    // elements up, which is why the request is made again for the message check.
    ASSERT_EQ(describeAll(std::move(elements)).size(), 3u);
    response = std::make_shared<RMAttributeValueResponse>();
    f.rccp->getClassAttributeValues(response.get(), ids, 2);
    elements = response->takeElements();
    // Compares the formatted text and not just the error id, to show that the message carries the
    // attribute's name rather than its number.
    EXPECT_EQ(tolmrm_test::errorText(elements.at(0).error.get()),
              "2655-002 Attribute Variety appears in request more than once.\n");
}

TEST(TolmrmFamily, ListingAnEmptyClassAndARemovedHandle) {
    Fixture f;
    auto list = f.response<RMEnumResourcesResponse>();
    f.rccp->enumerateResources(list.get());
    // With no resources the listing still has to complete, with a lone done in the log.
    EXPECT_TRUE(list->isComplete());
    ProbeRcp* gone = f.rccp->addResource("gone", 1);
    // A copy, because the pointer leads into the control point that is removed next.
    const qz_resource_handle_t handle = *gone->getResourceHandle();
    f.rccp->removeResource(gone);
    f.rccp->validateResourceHandles(f.response<RMValidateResourceHandlesResponse>().get(), &handle,
                                    1);
    EXPECT_EQ(f.log->items(),
              (std::vector<std::string>{"response done", "response handle-result BAD_HANDLE",
                                        "response done"}));
}

// A listing reads a snapshot: rows another request deletes meanwhile never make it fail, and
// every resource that stays is listed.
TEST(TolmrmFamily, ListingWhileAnotherThreadRemovesResourcesAnswersEveryOneThatStays) {
    Fixture f;
    std::vector<ProbeRcp*> going, staying;
    for (int i = 0; i < 400; ++i) {
        // Even numbers go and odd ones stay, so 200 removals are spread among 200 resources that
        // every listing has to contain.
        const std::string name = "r" + std::to_string(i);
        (i % 2 == 0 ? going : staying).push_back(f.rccp->addResource(name.c_str(), 1));
    }
    // Set to false by the remover after its last removal; it ends the listing loop below.
    std::atomic<bool> removing{true};
    std::thread remover([&] {
        for (ProbeRcp* rcp : going) f.rccp->removeResource(rcp);
        removing = false;
    });
    auto listEach = [&] {
        // Each round lists once without and once with a selection, as these are separate handlers.
        // The cast gives both list elements the same type.
        for (const char* select : {static_cast<const char*>(nullptr), "Variety == 1"}) {
            auto list = std::make_shared<RMEnumResourcesResponse>();
            if (select == nullptr) {
                f.rccp->enumerateResources(list.get());
            } else {
                f.rccp->enumerateSelectResources(list.get(), select);
            }
            size_t handles = 0;
            for (const RMResponseElement& e : list->takeElements()) {
                EXPECT_NE(e.op, RMResponseOp::Error) << tolmrm_test::errorText(e.error.get());
                if (e.op == RMResponseOp::AddHandle) ++handles;
            }
            // A lower bound, because resources still waiting for removal may be listed as well.
            // With 200 staying, any count from 200 to 400 is right during the removals.
            EXPECT_GE(handles, staying.size());
        }
    };
    int listings = 0;
    for (; removing.load(); ++listings) listEach();
    remover.join();
    // One more round after the join covers the state in which all removals are done.
    listEach();
    EXPECT_GT(listings, 0);
}

// A read of many resources at once answers what the listing and each resource's
// getAttributeValues answer (its variety having the attributes), and a dynamic value read
// without monitoring is the one a monitored report gives.
TEST(TolmrmFamily, ReadOfManyResourcesAnswersAsTheListingAndEachResource) {
    Fixture f;
    // Of the variety that has the attributes: the link reads the others through their handlers.
    f.rccp->addResource("n1", 1);
    f.rccp->addResource("n2", 1);
    // The quotes in the name test that a selection can match a string that itself contains quotes;
    // the handle list further down uses this resource too.
    ProbeRcp* third = f.rccp->addResource("say \"hi\"", 1);
    qz_value_t tags{}, key{};
    tags.ptr_array = qz_array_new(2);
    // The strings are allocated one by one because qz_value_free below releases the elements
    // together with the array.
    tags.ptr_array->elements[0].ptr_char = strdup("t1");
    tags.ptr_array->elements[1].ptr_char = strdup("");
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(third->getResourceHandle());
    const char* tagsName = "Tags";
    const qz_value_t* tagsValue = &tags;
    const qz_data_type_t tagsType = QZ_CHAR_PTR_ARRAY;
    // Writes the single column Tags in the third resource's row, so one resource has an array
    // value while the other two leave it unset.
    f.rccp->getResourceTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &tagsName,
                                                  &tagsValue, &tagsType);
    // Freed straight after the update, while the cases below still read Tags: the table does not
    // depend on this array.
    qz_value_free(QZ_CHAR_PTR_ARRAY, tags);

    // Collects rows in the form throughHandlers produces, so the two ways of reading can be
    // compared as plain strings.
    struct Sink : RMRowSink {
        const std::vector<int32_t>* ids;
        std::vector<std::string> rows;
        void row(const qz_resource_handle_t& h, const qz_value_t* const v[]) override {
            std::string s = tolmrm_test::valueText(0, QZ_RSRC_HANDLE_PTR, {.ptr_rsrc_handle =
                                                       const_cast<qz_resource_handle_t*>(&h)});
            // The values run parallel to the requested ids: v[i] belongs to ids[i], not to
            // attribute number i.
            for (size_t i = 0; i < ids->size(); ++i) {
                const int32_t id = (*ids)[i];
                qz_value_t zero{};
                s += " " + tolmrm_test::valueText(id, probeResAttrs[id].data_type,
                                                  v[i] != nullptr ? *v[i] : zero);
            }
            rows.push_back(s);
        }
        void noRow(uint32_t index) override { rows.push_back("no row " + std::to_string(index)); }
        // Stores running totals: three rows in pieces of at most two give 2 and then 3.
        void endOfPiece() override { pieces.push_back(rows.size()); }
        std::vector<size_t> pieces;  // the rows handed by the end of each piece
    };
    // What the listing and the resources' own reads answer, in the same form.
    auto throughHandlers = [&](const char* select, const std::vector<int32_t>& ids) {
        auto list = std::make_shared<RMEnumResourcesResponse>();
        if (select == nullptr) {
            f.rccp->enumerateResources(list.get());
        } else {
            f.rccp->enumerateSelectResources(list.get(), select);
        }
        std::vector<std::string> rows;
        for (const RMResponseElement& e : list->takeElements()) {
            if (e.op != RMResponseOp::AddHandle) continue;
            // The reservation holds the control point while it is being read and must be paired
            // with the unreserve below.
            RMRcp* rcp = f.rccp->findAndReserveRcp(&e.handle);
            auto read = std::make_shared<RMAttributeValueResponse>();
            rcp->getAttributeValues(read.get(), ids.data(), static_cast<uint32_t>(ids.size()));
            rcp->unreserve();
            std::string s = tolmrm_test::valueText(
                0, QZ_RSRC_HANDLE_PTR,
                {.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&e.handle)});
            // The done element carries no values and so adds nothing to the line.
            for (const RMResponseElement& v : read->takeElements()) {
                for (const auto& a : v.values) {
                    s += " " + tolmrm_test::valueText(a.id, a.value.type(), a.value.value());
                }
            }
            rows.push_back(s);
        }
        return rows;
    };
    // The selection, the attributes, the piece size and the running row totals expected at the end
    // of each piece.
    struct Case {
        const char* select;
        std::vector<int32_t> ids;
        uint32_t pieceRows;
        std::vector<size_t> pieces;
    };
    // With three resources, size 2 gives pieces ending at 2 and 3, and size 100 a single piece. In
    // the case with size 1, two rows match and give 1 and 2. When nothing matches there is no
    // piece at all, not an empty one.
    const Case cases[] = {
        {nullptr, {0, 1, 2, 3, 5, 7, 8}, 2, {2, 3}},  // stored, never written, arrays, strings
        {nullptr, {2}, 100, {3}},
        {"Name == \"n2\"", {2, 3}, 2, {1}},
        {"Variety == 1 && Name != \"n1\"", {8, 2}, 1, {1, 2}},
        {"Tags == \"t1\"", {5}, 2, {1}},
        {"Name == \"nobody\"", {2}, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select ? c.select : "(all)");
        Sink sink;
        sink.ids = &c.ids;
        RMRowRead read;
        read.select = c.select;
        read.ids = c.ids.data();
        read.idCount = static_cast<uint32_t>(c.ids.size());
        read.pieceRows = c.pieceRows;
        ASSERT_TRUE(f.rccp->readResourceRows(read, sink));
        // Compares the order of the rows as well as their content.
        EXPECT_EQ(sink.rows, throughHandlers(c.select, c.ids));
        EXPECT_EQ(sink.pieces, c.pieces);
    }

    // By handle list, in the list's order; a handle without row says so.
    qz_resource_handle_t list[] = {*third->getResourceHandle(), {}};
    std::vector<int32_t> nameId = {2};
    Sink sink;
    sink.ids = &nameId;
    RMRowRead byList;
    // The rows are picked by this list instead of a selection; the second handle is all zero and
    // has no row.
    byList.handles = list;
    byList.handleCount = 2;
    byList.ids = nameId.data();
    byList.idCount = 1;
    ASSERT_TRUE(f.rccp->readResourceRows(byList, sink));
    ASSERT_EQ(sink.rows.size(), 2u);
    // The inner quotes are escaped for the selection as well as for C++: the selection reads Name
    // == "say \"hi\"".
    EXPECT_EQ(sink.rows[0], throughHandlers("Name == \"say \\\"hi\\\"\"", nameId)[0]);
    EXPECT_EQ(sink.rows[1], "no row 1");
    // The missing row counts towards its piece, so the single piece ends at 2.
    EXPECT_EQ(sink.pieces, std::vector<size_t>{2});

    // Each dynamic value as a monitored report answers it; none for an attribute of another
    // variety, which monitoring refuses too.
    for (int32_t id : {0, 1, 2, 3}) {
        SCOPED_TRACE(id);
        std::string current = "none";
        // The callback runs only when there is a value, so for id 3 the text stays "none" and the
        // result is false.
        bool kept = third->currentDynamicValue(id, [&](const qz_value_t& v) {
            current = tolmrm_test::valueText(id, probeDynResAttrs[id].data_type, v);
        });
        auto started = std::make_shared<RMAttributeValueResponse>();
        const rm_monitoring_data_t item{id, 0};
        // Monitoring starts after the direct read, which shows that the direct read did not need
        // it. For id 3 it answers an error without values, so that text stays "none" too.
        third->startMonitoringResourceAttrs(started.get(), &item, 1);
        std::string reported = "none";
        for (const RMResponseElement& e : started->takeElements()) {
            for (const auto& a : e.values) reported = tolmrm_test::valueText(a.id, a.value.type(), a.value.value());
        }
        EXPECT_EQ(current, reported);
        EXPECT_EQ(kept, id != 3);
        // Ends what this round started, so the next id begins with nothing monitored.
        third->stopMonitoringResourceAttrs(f.response<RMAttributeIdResponse>().get(), &id, 1);
    }
}

TEST(TolmrmFamily, BitsSitAtTheirByteAndBit) {
    struct Case {
        int32_t id;
        size_t byte;
        uint8_t bit;
    } cases[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {37, 4, 0x20}};
    // Ids 0 and 7 are the ends of the first byte, 8 starts the second, and 37 is the last id of a
    // 38-entry map.
    for (const auto& c : cases) {
        tolmrm::AttributeBitmap bits(38);
        // The size is rounded up to whole bytes: 38 bits need 5 bytes, of which the last is partly
        // used.
        EXPECT_EQ(bits.byteCount(), 5u);
        bits.set(c.id);
        // Reads every id, so a set that touched a neighbouring bit would be noticed.
        for (int32_t other = 0; other < 38; ++other)
            EXPECT_EQ(bits.test(other), other == c.id) << c.id << " " << other;
        bits.clear(c.id);
        EXPECT_FALSE(bits.test(c.id));
    }
    // More rounding: 11 bits take 2 bytes, and a single bit still takes 1.
    EXPECT_EQ(tolmrm::AttributeBitmap(11).byteCount(), 2u);
    EXPECT_EQ(tolmrm::AttributeBitmap(1).byteCount(), 1u);
}

}  // namespace
