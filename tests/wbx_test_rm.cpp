// A small resource-manager daemon on the framework for the WBX end-to-end tests: one class
// (default "Nimba.TestNode", WBX_TEST_RM_CLASS) served by a daemon named "Nimba.TestRM"
// (WBX_TEST_RM_NAME), resources kept in memory.
//
//   persistent resource attributes  0 Name (required at define), 1 Hostname, 2 Value (default 7),
//                                   3 ResourceHandle (read-only)
//   dynamic resource attributes     0 PowerStatus, 1 ChangedAttributes, 2 ConfigChanged
//   class actions                   0 SetPower {Name, PowerStatus} -> {previous}
//                                   1 Monitors {} -> {resources whose PowerStatus is monitored}
//                                   2 Spawn {Name} -> {count}: the daemon makes a resource
//                                     itself, as a daemon that mirrors another class does
//   resource actions                0 Echo (answers its input), 1 Hang (never answers)
//                                   2 Meet {Count} -> {Met}: keeps its request thread until
//                                     Count calls of it wait at once (30 s at most), answers
//                                     the most that waited at once
//
// A change of persistent attributes reports ChangedAttributes with the changed names; SetPower
// reports PowerStatus. WBX_TEST_RM_MONITOR_DELAY_MS makes every start of monitoring that slow.
// Reports go out whether or not monitored, so the tests see that the link itself selects what
// becomes an event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cu/root.h"
#include "cu/thread_annotations.h"
#include "qz/select.h"
#include "qz/values.h"
#include "rm/rm.h"
#include "rmf/rmf.h"
#include "wbx/link.h"

using namespace ostrel_rmf;

namespace {

// Runs a daemon that serves one class whose resources live in memory. The static tables declare
// the attributes and actions, TestRccp answers requests on the class and creates or removes
// resources, and each TestRcp holds one resource's values. Requests arrive on framework callbacks,
// possibly at the same time, so values and names have a mutex each while power and monitoring
// state are atomics. The name index in TestRccp must follow each define, rename and undefine,
// because SetPower finds its target through it.
const qz_value_t kValueDefault = [] {
    qz_value_t v;
    v.val_uint32 = 7;
    return v;
}();

const RMPersAttrDefs persClass[] = {
    {"Variety", QZ_UINT32, 0, nullptr, 0, RM_ATTR_READ_ONLY, 0x2, 0}};
const RMDynAttrDefs dynClass[] = {{"ResourceDefined", QZ_NONE, nullptr, 3, 1, 0x2, 0},
                                  {"ResourceUndefined", QZ_NONE, nullptr, 3, 1, 0x2, 0},
                                  {"ConfigChanged", QZ_NONE, nullptr, 3, 1, 0x2, 0}};
// An attribute's position in this table is its id: set, matches and setAttributeValues index
// persRes directly by id. Reordering the rows changes what the ids mean, and a new row also needs
// the 0 to 3 range checks in TestRcp widened.
const RMPersAttrDefs persRes[] = {
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, RM_ATTR_DEFINE_REQUIRED, 0x2, 0},
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, RM_ATTR_DEFINE_OPTIONAL, 0x2, 0},
    {"Value", QZ_UINT32, 0, &kValueDefault, 1, RM_ATTR_DEFINE_OPTIONAL, 0x2, 0},
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, RM_ATTR_READ_ONLY | RM_ATTR_NOT_AT_DEFINE,
     0x2, 0}};
// Positions are ids here too: setPower reports id 0 and setAttributeValues reports id 1, both as
// literals.
const RMDynAttrDefs dynRes[] = {{"PowerStatus", QZ_UINT32, nullptr, 2, 1, 0x2, 0},
                                {"ChangedAttributes", QZ_CHAR_PTR_ARRAY, nullptr, 2, 1, 0x2, 0},
                                {"ConfigChanged", QZ_NONE, nullptr, 2, 1, 0x2, 0}};
// invokeClassAction reads these elements by position, so the order and types here must match its
// checks on the input.
const RMSDElementDef setPowerIn[] = {{QZ_CHAR_PTR, "Name"}, {QZ_UINT32, "PowerStatus"}};
const RMSDDefs setPowerInDef = {2, setPowerIn};
const RMSDElementDef setPowerOut[] = {{QZ_UINT32, "Previous"}};
const RMSDDefs setPowerOutDef = {1, setPowerOut};
const RMSDElementDef monitorsOut[] = {{QZ_UINT32, "Count"}};
const RMSDDefs monitorsOutDef = {1, monitorsOut};
const RMSDElementDef nameIn[] = {{QZ_CHAR_PTR, "Name"}};
const RMSDDefs nameInDef = {1, nameIn};
// The row number is the index that invokeClassAction receives: 0 and 2 are tested there by number,
// and Monitors takes the remaining branch.
const RMActionDefs classActions[] = {{"SetPower", &setPowerInDef, &setPowerOutDef, 1, 0x2, 0},
                                     {"Monitors", nullptr, &monitorsOutDef, 1, 0x2, 0},
                                     {"Spawn", &nameInDef, &monitorsOutDef, 1, 0x2, 0}};
const RMSDElementDef meetIn[] = {{QZ_UINT32, "Count"}};
const RMSDDefs meetInDef = {1, meetIn};
const RMSDElementDef meetOut[] = {{QZ_UINT32, "Met"}};
const RMSDDefs meetOutDef = {1, meetOut};
// TestRcp::invokeAction tests for 1 and 2 and treats what is left as Echo, so a new row needs a
// branch of its own there.
const RMActionDefs resActions[] = {{"Echo", nullptr, nullptr, 1, 0x2, 0},
                                   {"Hang", nullptr, nullptr, 1, 0x2, 0},
                                   {"Meet", &meetInDef, &meetOutDef, 1, 0x2, 0}};

// The meeting point of the Meet action: callers wait on their request threads until enough wait
// at once, so a daemon that ran its requests one after another never answers them in full.
class Meeting {
  public:
    uint32_t meet(uint32_t count) {
        // The wait releases this mutex, which is what lets further callers come in and be counted
        // while earlier ones are still blocked.
        nimba::MutexLock lock(mutex_);
        ++waiting_;
        most_ = std::max(most_, waiting_);
        // Each arrival may satisfy callers that asked for different counts, so all of them are
        // woken to check again.
        met_.notify_all();
        // The test is on most_, not waiting_: a caller that wakes late may find others already
        // gone. With two calls of count 2, the second raises most_ to 2 and both answer 2, even if
        // one leaves before the other wakes. A lone call of count 2 answers 1 after the 30
        // seconds.
        met_.wait_for(mutex_, std::chrono::seconds(30),
                      [&]() REQUIRES(mutex_) { return most_ >= count; });
        uint32_t answer = most_;
        // The last caller to leave resets the peak, so the next meeting starts from zero. The
        // answer is read before that, or the last caller would return 0.
        if (--waiting_ == 0) most_ = 0;
        return answer;
    }

  private:
    nimba::Mutex mutex_;
    nimba::CondVar met_;
    uint32_t waiting_ GUARDED_BY(mutex_) = 0;
    uint32_t most_ GUARDED_BY(mutex_) = 0;
};
// One meeting point serves the whole daemon, so Meet calls on different resources count together.
Meeting g_meeting;

// Builds the framework's standard error for id, which must be a known common error because its
// entry supplies the catalog position and the default text. The caller releases the result.
cu_error_t* common(int id) {
    const rm_common_error_t* ce = rm_get_common_error(id);
    cu_error_t* err = nullptr;
    cu_pkg_error_1(&err, id, nullptr, ce->msg_cat, ce->msg_set, ce->msg_num, ce->msg_default);
    return err;
}

// Lends the error to f for the length of the call and releases it afterwards, so f must not keep
// the pointer.
void answerError(int id, const std::function<void(const cu_error_t*)>& f) {
    cu_error_t* err = common(id);
    f(err);
    cu_rel_error_1(err);
}

class TestRcp;

class TestRccp : public RMRccp {
  public:
    TestRccp(const char* name, RMRmcp* rmcp) : RMRccp(name, 0, rmcp) {
        // The counts below repeat the lengths of the static tables and have to change together
        // with them.
        RMClassDefinitions d;
        d.persClassAttrs = persClass;
        d.persClassAttrCount = 1;
        d.dynClassAttrs = dynClass;
        d.dynClassAttrCount = 3;
        d.persResAttrs = persRes;
        d.persResAttrCount = 4;
        d.dynResAttrs = dynRes;
        d.dynResAttrCount = 3;
        d.classActions = classActions;
        d.classActionCount = 3;
        d.resActions = resActions;
        d.resActionCount = 3;
        setClassDefinitions(d);
    }
    // Removes the resources while this object's members and base are still intact; the base
    // destructor would run only after names_ is gone.
    ~TestRccp() override { deleteAllRcps(); }

    void enumerateSelectResources(RMEnumResourcesResponse* response, const char* select) override;
    void defineResource(RMDefineResourceResponse* response, const qz_structured_data_t*,
                        const rm_attribute_value_t* values, uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponse* response, const qz_structured_data_t*,
                           const qz_resource_handle_t* handles, uint32_t count) override;
    void getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                 uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            // Variety is the one class attribute, with the fixed value 1. Other ids get an error
            // each, and the loop goes on, so one bad id does not spoil the rest of the request.
            if (ids[i] == 0) {
                rm_attribute_value_t v{0, QZ_UINT32, {}};
                v.rm_value.val_uint32 = 1;
                response->values(&v, 1);
            } else {
                answerError(65542, [&](const cu_error_t* e) { response->error(ids[i], e); });
            }
        }
        response->done();
    }
    void invokeClassAction(RMActionResponse* response, int32_t index,
                           const qz_structured_data_t* input) override;
    // Resources by name, for SetPower (kept at define, at a change of Name and at undefine).
    void index(const std::string& name, const qz_resource_handle_t* h) {
        // A null handle removes the name; otherwise the handle is stored by value, replacing an
        // entry of the same name.
        nimba::MutexLock lock(namesMutex_);
        if (h == nullptr) {
            names_.erase(name);
        } else {
            names_[name] = *h;
        }
    }
    std::optional<qz_resource_handle_t> byName(const std::string& name) {
        nimba::MutexLock lock(namesMutex_);
        auto it = names_.find(name);
        if (it == names_.end()) return std::nullopt;
        // Returns a copy, so the handle can be used after the lock is released. The resource may
        // be undefined in the meantime, which is why the caller still has to reserve it.
        return it->second;
    }

    void startMonitoringClassAttrs(RMAttributeValueResponse* response, const rm_monitoring_data_t*,
                                   uint32_t) override {
        // The class has no attribute values to send at the start of monitoring, so the request is
        // simply completed.
        response->done();
    }
    void stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t*,
                                  uint32_t) override {
        response->done();
    }

  private:
    nimba::Mutex namesMutex_;
    std::map<std::string, qz_resource_handle_t> names_ GUARDED_BY(namesMutex_);
};

class TestRcp : public RMRcp {
  public:
    TestRcp(const qz_resource_handle_t& h, RMRccp* rccp) : RMRcp(h, rccp, 1) {
        // The handle slot is written directly because set refuses id 3. It holds its own copy,
        // which the destructor frees along with the other values.
        values_[3].type = QZ_RSRC_HANDLE_PTR;
        values_[3].value.ptr_rsrc_handle = qz_handle_copy(&h);
        values_[2].type = QZ_UINT32;
        // Repeats the default in kValueDefault, so a resource defined without Value already holds
        // 7; change both together.
        values_[2].value.val_uint32 = 7;
    }
    ~TestRcp() override {
        for (auto& [id, v] : values_) qz_value_free(v.type, v.value);
    }

    // Sets a value (copied); false for a read-only or unknown id or a wrong type.
    int set(int32_t id, qz_data_type_t type, qz_value_t value) {
        // The result is 0 on success and otherwise a common error number that callers pass to
        // answerError. The range check has to come first, since id is used as an index into
        // persRes below.
        if (id < 0 || id > 3) return 65542;
        if (id == 3) return 65541;
        if (type != persRes[id].data_type) return 65556;
        qz_value_t copy;
        // The copy is made before the old value is touched, so a failed copy leaves the resource
        // as it was.
        if (qz_value_copy(type, value, &copy) != 0) return 65537;
        nimba::MutexLock lock(mutex_);
        auto& slot = values_[id];
        // The slot owns its value, so the old one is freed before being overwritten. Readers must
        // therefore hold the mutex for as long as they use a stored pointer.
        qz_value_free(slot.type, slot.value);
        slot.type = type;
        slot.value = copy;
        return 0;
    }

    std::string name() {
        // Takes the mutex itself, so it must not be called with the lock held. The string returned
        // is a copy and is empty when no name is set.
        nimba::MutexLock lock(mutex_);
        auto it = values_.find(0);
        return it != values_.end() && it->second.value.ptr_char ? it->second.value.ptr_char : "";
    }

    void getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                            uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            // The lock covers the response call too, because v carries the stored pointer and a
            // concurrent set could free it.
            nimba::MutexLock lock(mutex_);
            auto it = values_.find(ids[i]);
            if (ids[i] < 0 || ids[i] > 3) {
                answerError(65542, [&](const cu_error_t* e) { response->error(ids[i], e); });
            } else if (it != values_.end()) {
                // A valid id without a stored value is passed over with no answer, as happens with
                // Hostname when it was left out at define.
                rm_attribute_value_t v{ids[i], it->second.type, it->second.value};
                response->values(&v, 1);
            }
        }
        response->done();
    }

    void setAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value_t* values,
                            uint32_t count) override {
        std::vector<std::string> changed;
        std::vector<rm_attribute_value_t> ok;
        for (uint32_t i = 0; i < count; ++i) {
            // The old name has to be read before set replaces it, since reindex needs it to drop
            // the old entry.
            std::string before = values[i].rm_attribute_id == 0 ? name() : std::string();
            int rc = set(values[i].rm_attribute_id, values[i].rm_data_type, values[i].rm_value);
            if (rc == 0 && values[i].rm_attribute_id == 0) reindex(before);
            // Attributes succeed or fail one by one: a refused one gets its error, while the
            // others stay changed and are the only ones reported below.
            if (rc != 0) {
                answerError(rc, [&](const cu_error_t* e) {
                    response->result(values[i].rm_attribute_id, e);
                });
            } else {
                response->result(values[i].rm_attribute_id, nullptr);
                changed.push_back(persRes[values[i].rm_attribute_id].name);
                ok.push_back(values[i]);
            }
        }
        // The request is completed before the notifications go out, and nothing is notified when
        // no attribute was changed.
        response->done();
        if (changed.empty()) return;
        notifyPersistentResourceAttrsModified(ok.data(), static_cast<uint32_t>(ok.size()));
        // The names travel as an array of separately allocated strings, released together with the
        // array after the call. Changing Name and Value in one request gives the elements Name and
        // Value, in request order.
        qz_array_t* arr = qz_array_new(static_cast<uint32_t>(changed.size()));
        for (size_t i = 0; i < changed.size(); ++i)
            arr->elements[i].ptr_char = strdup(changed[i].c_str());
        rm_attribute_value_t v{1, QZ_CHAR_PTR_ARRAY, {}};
        v.rm_value.ptr_array = arr;
        notifyDynamicResourceAttrsModified(&v, 1);
        qz_array_free(QZ_CHAR_PTR_ARRAY, arr);
    }

    void invokeAction(RMActionResponse* response, int32_t index,
                      const qz_structured_data_t* input) override {
        if (index == 1) {
            // Hang: never answers; the marker file tells a test the request has arrived.
            std::string marker = nimba::rooted("/var/qz/run/wbx_test_rm.hang");
            // An empty file is enough, as its existence is the signal. Returning without result or
            // done leaves the request open.
            if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
            return;
        }
        if (index == 2) {
            // The input is checked before the union is read: exactly one element, of type
            // QZ_UINT32.
            if (input == nullptr || input->element_count != 1 ||
                input->elements[0].data_type != QZ_UINT32) {
                answerError(65556, [&](const cu_error_t* e) { response->error(0, e); });
                response->done();
                return;
            }
            qz_structured_data_t* out = qz_sd_new(1);
            out->elements[0].data_type = QZ_UINT32;
            // Blocks this request thread for up to 30 seconds, with no resource lock held, so
            // other requests on the same resource can still proceed.
            out->elements[0].value.val_uint32 = g_meeting.meet(input->elements[0].value.val_uint32);
            response->result(0, out);
            response->done();
            qz_sd_free(out);
            return;
        }
        response->result(0, input);
        response->done();
    }

    void startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                      const rm_monitoring_data_t* items, uint32_t count) override {
        // A slow start of monitoring (WBX_TEST_RM_MONITOR_DELAY_MS) shows whether a registration
        // is answered before it is in force.
        if (const char* ms = std::getenv("WBX_TEST_RM_MONITOR_DELAY_MS")) {
            // The sleep comes once per call, before the flag is set and the response completed.
            // Text that is not a number gives 0 from atoi, hence no delay.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Only PowerStatus is tracked, as that is what the Monitors action counts; other ids
            // are accepted without effect.
            if (items[i].rm_attribute_id == 0) monitored_ = true;
        }
        response->done();
    }
    void stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                     uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            // monitored_ is a flag and not a counter, so one stop for id 0 clears it however many
            // starts came before.
            if (ids[i] == 0) monitored_ = false;
        }
        response->done();
    }
    void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                  RMAttributeValueResponse* response) override {
        if (response == nullptr) return;
        for (uint32_t i = 0; i < count; ++i) {
            // PowerStatus is the only dynamic attribute with a value that can be read back; the
            // other two exist only as events, so their ids are passed over.
            if (ids[i] == 0) {
                rm_attribute_value_t v{0, QZ_UINT32, {}};
                v.rm_value.val_uint32 = power_;
                response->values(&v, 1);
            }
        }
        response->done();
    }

    uint32_t setPower(uint32_t p) {
        // The atomic exchange gives each concurrent caller the value it actually replaced. On a
        // new resource, setting 1 returns 0; setting 1 again returns 1 and still sends a
        // notification.
        uint32_t old = power_.exchange(p);
        rm_attribute_value_t v{0, QZ_UINT32, {}};
        v.rm_value.val_uint32 = p;
        notifyDynamicResourceAttrsModified(&v, 1);
        return old;
    }
    bool monitored() const { return monitored_; }
    // Keeps the class's name index right after a change of Name.
    void reindex(const std::string& before);

    // A NamedValues view of the persistent attributes for selections (valid under the lock).
    bool matches(const qz::select::Expression& e) {
        // Held through evaluate, because the row refers to values that set could free.
        nimba::MutexLock lock(mutex_);
        qz::select::NamedValues row;
        for (auto& [id, v] : values_) row.set(persRes[id].name, {v.type, v.value});
        return e.evaluate(row);
    }

  private:
    struct Slot {
        qz_data_type_t type = QZ_NONE;
        qz_value_t value{};
    };
    nimba::Mutex mutex_;
    std::map<int32_t, Slot> values_ GUARDED_BY(mutex_);
    std::atomic<uint32_t> power_{0};
    std::atomic<bool> monitored_{false};
};

void TestRcp::reindex(const std::string& before) {
    auto* rccp = static_cast<TestRccp*>(getRccp());
    // The old entry goes first and the current name is added second, so a change to the same name
    // ends with the entry in place. The caller must not hold mutex_, as name() takes it.
    rccp->index(before, nullptr);
    rccp->index(name(), getResourceHandle());
}

void TestRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* select) {
    qz::select::ParseError pe;
    auto e = qz::select::Expression::parse(select, &pe);
    // A selection that does not parse is answered with the parser's message, before any resource
    // is reserved.
    if (!e) {
        cu_error_t* err = nullptr;
        cu_pkg_error_1(&err, 0x40006, nullptr, nullptr, 0, -1, "bad selection: %1$s",
                       pe.message.c_str());
        response->error(err);
        cu_rel_error_1(err);
        return;
    }
    for (RMRcp* r : reserveAllRcps()) {
        // Each reserved resource is released in its own pass, whether or not it matches, and only
        // after its handle has been handed to the response.
        if (static_cast<TestRcp*>(r)->matches(*e)) response->addHandle(r->getResourceHandle());
        r->unreserve();
    }
    response->done();
}

void TestRccp::defineResource(RMDefineResourceResponse* response, const qz_structured_data_t*,
                              const rm_attribute_value_t* values, uint32_t count) {
    bool haveName = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id == 0) haveName = true;
        // The handle is the daemon's to assign, so a request that supplies one is refused before
        // anything is created.
        if (values[i].rm_attribute_id == 3) {
            answerError(65541, [&](const cu_error_t* e) { response->result(nullptr, e); });
            return;
        }
    }
    if (!haveName) {
        cu_error_t* err = nullptr;
        // Ends in a line end, as the daemons' catalog texts do.
        cu_pkg_error_1(&err, 0x70001, nullptr, nullptr, 0, -1, "%1$s\n", "Name is required");
        response->result(nullptr, err);
        cu_rel_error_1(err);
        return;
    }
    // The handle comes first because the resource is constructed around it and stores a copy as
    // attribute 3.
    qz_resource_handle_t h = makeResourceHandles(0, 1, 1);
    auto* rcp = new TestRcp(h, this);
    for (uint32_t i = 0; i < count; ++i) {
        int rc = rcp->set(values[i].rm_attribute_id, values[i].rm_data_type, values[i].rm_value);
        if (rc != 0) {
            // Definition is all or nothing: the first refused value removes the new resource, and
            // its error becomes the answer to the whole request.
            rcp->deleteRcp();
            answerError(rc, [&](const cu_error_t* e) { response->result(nullptr, e); });
            return;
        }
    }
    // The name is indexed only after all values are set, so SetPower cannot find a half-built
    // resource by name.
    index(rcp->name(), &h);
    response->result(&h, nullptr);
}

void TestRccp::undefineResources(RMUndefineResourcesResponse* response, const qz_structured_data_t*,
                                 const qz_resource_handle_t* handles, uint32_t count) {
    std::vector<qz_resource_handle_t> gone;
    for (uint32_t i = 0; i < count; ++i) {
        RMRcp* r = findAndReserveRcp(&handles[i]);
        if (r == nullptr) {
            // An unknown handle gets its own error and the loop moves on, so the remaining handles
            // are still undefined.
            answerError(65544, [&](const cu_error_t* e) { response->result(&handles[i], e); });
            continue;
        }
        // The name is read from the resource, so this has to happen before the deletion. From here
        // on SetPower no longer finds it by name.
        index(static_cast<TestRcp*>(r)->name(), nullptr);
        r->deleteRcp();
        // The reservation is given up last, since r must not be used after it.
        r->unreserve();
        response->result(&handles[i], nullptr);
        gone.push_back(handles[i]);
    }
    response->done();
    // Sent after the request is complete and only for handles that were really removed; a request
    // in which all of them failed notifies nothing.
    if (!gone.empty()) notifyResourcesUndefined(gone.data(), static_cast<uint32_t>(gone.size()));
}

void TestRccp::invokeClassAction(RMActionResponse* response, int32_t index,
                                 const qz_structured_data_t* input) {
    // Allocated up front because each of the three actions answers with a single QZ_UINT32. Each
    // early return below therefore has to free it first.
    qz_structured_data_t* out = qz_sd_new(1);
    out->elements[0].data_type = QZ_UINT32;
    if (index == 0) {
        // Count and types are checked before the values are read; the null test must stay first,
        // as the others follow the pointer.
        if (input == nullptr || input->element_count != 2 ||
            input->elements[0].data_type != QZ_CHAR_PTR ||
            input->elements[1].data_type != QZ_UINT32) {
            qz_sd_free(out);
            answerError(65556, [&](const cu_error_t* e) { response->error(0, e); });
            response->done();
            return;
        }
        std::string name =
            input->elements[0].value.ptr_char ? input->elements[0].value.ptr_char : "";
        bool found = false;
        std::optional<qz_resource_handle_t> h = byName(name);
        // An unknown name skips the reservation. A resource undefined since the lookup gives null
        // here, so both cases end in the same error below.
        if (RMRcp* r = h ? findAndReserveRcp(&*h) : nullptr) {
            out->elements[0].value.val_uint32 =
                static_cast<TestRcp*>(r)->setPower(input->elements[1].value.val_uint32);
            found = true;
            r->unreserve();
        }
        if (!found) {
            qz_sd_free(out);
            answerError(65544, [&](const cu_error_t* e) { response->error(0, e); });
            response->done();
            return;
        }
    } else if (index == 2) {
        if (input == nullptr || input->element_count != 1 ||
            input->elements[0].data_type != QZ_CHAR_PTR ||
            input->elements[0].value.ptr_char == nullptr) {
            qz_sd_free(out);
            answerError(65556, [&](const cu_error_t* e) { response->error(0, e); });
            response->done();
            return;
        }
        qz_resource_handle_t h = makeResourceHandles(0, 1, 1);
        auto* rcp = new TestRcp(h, this);
        // set copies the string, so the resource does not depend on the request's input after this
        // call.
        rcp->set(0, QZ_CHAR_PTR, input->elements[0].value);
        // The parameter index hides the member function of that name, so the call needs this->.
        this->index(rcp->name(), &h);
        // Counted after the new resource has been created, not before.
        out->elements[0].value.val_uint32 = static_cast<uint32_t>(rcpCount());
    } else {
        // Counts the resources whose PowerStatus flag is set at the moment each one is visited;
        // changes made during the walk may or may not show.
        uint32_t n = 0;
        for (RMRcp* r : reserveAllRcps()) {
            n += static_cast<TestRcp*>(r)->monitored() ? 1 : 0;
            r->unreserve();
        }
        out->elements[0].value.val_uint32 = n;
    }
    response->result(0, out);
    response->done();
    // The daemon keeps ownership of out, so it is freed only after the response has used it.
    qz_sd_free(out);
}

const char* env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, so the daemon and the class do not end up
    // with an empty name.
    return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

int main() {
    const char* rmName = env("WBX_TEST_RM_NAME", "Nimba.TestRM");
    const char* className = env("WBX_TEST_RM_CLASS", "Nimba.TestNode");
    try {
        RMDaemon daemon(rmName, 0x40000, 0x500000, "", "", 0);
        RMRmcp rmcp(rmName, 1, nullptr, 0, 1);
        // The class is created before linking and starting, so it is in place when requests can
        // begin to arrive.
        new TestRccp(className, &rmcp);
        // The link is held in a local so that it lasts through the whole run. Locals are destroyed
        // in reverse order, so it goes before rmcp, which it was made from.
        auto link = nimba::wbx::linkToWbx(rmcp);
        rmcp.start();
        std::fprintf(stderr, "%s: serving %s\n", rmName, className);
        int rc = daemon.handleVORL(0);
        // Cleanup runs while the link and the daemon object still exist, and the result of
        // handleVORL becomes the exit status.
        rmcp.cleanup();
        return rc;
    } catch (const std::exception& e) {
        // An exception from setting up or running the daemon ends here, with its text on stderr
        // under the daemon's name and exit status 1.
        std::fprintf(stderr, "%s: %s\n", rmName, e.what());
        return 1;
    }
}
