// The in-process stage of the node table's tests: a resource manager control point with its
// registry tree under the test's root, an event sink and a response sink writing into one
// ordered log, a stand-in of the node-group class whose callbacks are recorded
// (recording_node_groups.cpp), a node table whose distributed node table (a fake client) can be
// told to refuse, and helpers to build requests and read rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "domain/managed_node/managed_node_attrs.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/tests/recording_node_groups.h"
#include "domain/node_wbx/testing/fake_wbx_client.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/daemon_helpers.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"
#include "frame/tolmrm_ids.h"
#include "qz/values.h"
#include "rmf/rmf.h"

namespace mn_test {

using namespace ostrel_rmf;
using namespace managed_node;

// One entry of the ordered log: what happened, the attribute id (or handle count) and texts.
struct Event {
    Event() = default;
    explicit Event(std::string w, int32_t i = -1) : what(std::move(w)), id(i) {}
    std::string what;  // "persistent", "dynamic", "classDynamic", "undefined", "done", ...
    int32_t id = -1;
    uint32_t value = 0;                // a UINT32 dynamic value; a handle count
    std::vector<std::string> strings;  // ChangedAttributes names, InstallStatus text
    std::vector<int32_t> ids;          // the persistent ids notified
    std::vector<qz_resource_handle_t> handles;
};

class Log {
  public:
    void add(Event e) {
        nimba::MutexLock lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::vector<Event> take() {
        nimba::MutexLock lock(mutex_);
        return std::move(events_);
    }
    std::vector<Event> of(const std::string& what) {
        nimba::MutexLock lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.what == what) out.push_back(e);
        return out;
    }

  private:
    nimba::Mutex mutex_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
};

class RecordingSink : public RMEventSink {
  public:
    explicit RecordingSink(Log& log) : log_(log) {}
    void persistentClassAttrsModified(RMRccp*, const rm_attribute_value_t*, uint32_t) override {}
    void dynamicClassAttrsModified(RMRccp*, const rm_attribute_value_t* list,
                                   uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            log_.add(Event("classDynamic", list[i].rm_attribute_id));
    }
    void persistentResourceAttrsModified(RMRcp*, const rm_attribute_value_t* list,
                                         uint32_t count) override {
        Event e("persistent");
        for (uint32_t i = 0; i < count; ++i) e.ids.push_back(list[i].rm_attribute_id);
        log_.add(e);
    }
    void dynamicResourceAttrsModified(RMRcp*, const rm_attribute_value_t* list,
                                      uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            Event e("dynamic", list[i].rm_attribute_id);
            const rm_attribute_value_t& v = list[i];
            if (v.rm_data_type == QZ_UINT32) e.value = v.rm_value.val_uint32;
            if (v.rm_data_type == QZ_CHAR_PTR && v.rm_value.ptr_char)
                e.strings.push_back(v.rm_value.ptr_char);
            if (v.rm_data_type == QZ_CHAR_PTR_ARRAY && v.rm_value.ptr_array) {
                const qz_array_t* a = v.rm_value.ptr_array;
                for (uint32_t k = 0; k < a->element_count; ++k)
                    e.strings.push_back(a->elements[k].ptr_char ? a->elements[k].ptr_char : "");
            }
            log_.add(e);
        }
    }
    void resourcesUndefined(RMRccp*, const qz_resource_handle_t* handles, uint32_t count) override {
        Event e("undefined");
        e.handles.assign(handles, handles + count);
        log_.add(e);
    }

  private:
    Log& log_;
};

// Response elements go into the same log, so that tests see the order of answers and reports.
class LoggingResponseSink : public RMResponseSink {
  public:
    explicit LoggingResponseSink(Log& log) : log_(log) {}
    void element(RMResponseElement&& e) override {
        Event ev;
        switch (e.op) {
            case RMResponseOp::Done:
                ev.what = "done";
                break;
            case RMResponseOp::AttributeResult:
                ev.what = "result";
                ev.id = e.id;
                ev.value = e.error ? static_cast<uint32_t>(e.error->cu_error_id) : 0;
                break;
            default:
                ev.what = "other";
                break;
        }
        log_.add(ev);
    }

  private:
    Log& log_;
};

class TestRmcp : public RMRmcp {
  public:
    TestRmcp() : RMRmcp("XELO.TOLMRM", 1), tree_("/var/qz/KX/registry/local_tree") {}
    ~TestRmcp() override { cleanup(); }
    RMTree* getTree() override { return &tree_; }

  private:
    RMTree tree_;
};

// The node table's outside calls, in memory (the distributed table refuses on request).
using FakeWBXClient = fake_wbx::FakeWBXClient;

// ---- request elements ------------------------------------------------------------------------

inline rm_attribute_value_t str(int32_t id, const char* value) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QZ_CHAR_PTR;
    a.rm_value.ptr_char = const_cast<char*>(value);
    return a;
}
inline rm_attribute_value_t u32(int32_t id, uint32_t value) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QZ_UINT32;
    a.rm_value.val_uint32 = value;
    return a;
}
inline rm_attribute_value_t u64(int32_t id, uint64_t value) {
    rm_attribute_value_t a{};
    a.rm_attribute_id = id;
    a.rm_data_type = QZ_UINT64;
    a.rm_value.val_uint64 = value;
    return a;
}

// What an error record says: id, message number, first string argument.
struct ErrorSays {
    int32_t id = 0;
    int32_t msg = 0;
    std::string arg;
};
inline ErrorSays says(const cu_error_t* err) {
    ErrorSays s;
    if (err == nullptr) return s;
    s.id = err->cu_error_id;
    s.msg = err->cu_msg_num;
    if (err->cu_arg_cnt > 0 && err->cu_args[0].cu_arg_type == CU_ARG_CHAR_PTR &&
        err->cu_args[0].cu_arg_value.cu_arg_char_ptr)
        s.arg = err->cu_args[0].cu_arg_value.cu_arg_char_ptr;
    return s;
}

// The daemon's logging environment, on the recording stand-in, and its trace component for
// the length of a test: what the node table logs and traces can be read back.
class Logging {
  public:
    Logging() {
        tolmrm_test::ensureTrace();
        recording_jotl::clear();
        EXPECT_EQ(jotl_init(&jotlHandle, "_TLD", "nimba.server", TOLMRM_MESSAGE_CATALOG,
                            TOLMRM_MESSAGE_SET),
                  0);
    }
    ~Logging() {
        qz_jotl_ptr env = jotlHandle;
        jotlHandle = nullptr;
        jotl_fini(env);
    }
    Logging(const Logging&) = delete;
    Logging& operator=(const Logging&) = delete;

    // Whether an entry of message 2655-049 names this function.
    static bool logged(const std::string& function) {
        for (const auto& e : recording_jotl::entries())
            if (e.messageId == kMsgFunctionError &&
                e.text.find("function " + function + ":") != std::string::npos)
                return true;
        return false;
    }
    static bool traced(const std::string& text) {
        return tolmrm_test::traceText().find(text) != std::string::npos;
    }
};

// The whole stage of one test.
class Stage {
  public:
    Stage() {
        recording_jotl::clear();
        start();
    }
    ~Stage() { stop(); }

    // (Re)starts the daemon's classes over the same registry tree.
    void start() {
        rmcp = std::make_unique<TestRmcp>();
        rmcp->setEventSink(std::make_shared<RecordingSink>(log));
        groups = nullptr;
        recording_node_groups::recorder().reset();
        if (withSettings) new TolmCtrlRccp("XELO.TolmCtrl", 0, rmcp.get());
        if (withGroups) {
            new recording_node_groups::RecordingNodeGroups("XELO.NodeGroup", 0, rmcp.get());
            groups = &recording_node_groups::recorder();
        }
        nodes = new ManagedNodeRccp("XELO.ManagedNode", 0, rmcp.get(), clock, client);
        // The start-up chain published the groups' table once (they were made first here).
        if (groups) groups->take();
    }
    void stop() {
        nodes = nullptr;
        groups = nullptr;
        rmcp.reset();  // cleanup() destroys the classes, newest first
    }
    // Removes every node (a test that builds several stages in one root starts empty).
    void removeAll() {
        qz_array_t* all = nodes->getAllRsrcHandles();
        ASSERT_NE(all, nullptr);
        for (uint32_t i = 0; i < all->element_count; ++i)
            nodes->removeResource(*all->elements[i].ptr_rsrc_handle, 0);
        qz_array_free(QZ_RSRC_HANDLE_PTR_ARRAY, all);
        log.take();
        if (groups) groups->take();
    }
    void restart() {
        stop();
        start();
    }

    // Defines a node; answers the handle (test fails on an error).
    qz_resource_handle_t define(std::vector<rm_attribute_value_t> attrs) {
        cu_error_t* err = nullptr;
        qz_resource_handle_t* h = nodes->createResource(nullptr, attrs.data(), attrs.size(), &err);
        EXPECT_EQ(err, nullptr) << "define failed: " << says(err).id << "/" << says(err).msg;
        if (err) cu_rel_error_1(err);
        qz_resource_handle_t out{};
        if (h) out = *h;
        std::free(h);
        return out;
    }
    // A define expected to fail: what its error says.
    ErrorSays defineError(std::vector<rm_attribute_value_t> attrs) {
        cu_error_t* err = nullptr;
        qz_resource_handle_t* h = nodes->createResource(nullptr, attrs.data(), attrs.size(), &err);
        EXPECT_EQ(h, nullptr);
        std::free(h);
        ErrorSays s = says(err);
        if (err) cu_rel_error_1(err);
        return s;
    }

    ManagedNodeRcp* rcp(const qz_resource_handle_t& h) {
        return static_cast<ManagedNodeRcp*>(nodes->findRcpByHandle(&h));
    }

    // One stored string of a node's row ("" for not stored, "(null)" never).
    std::string text(const qz_resource_handle_t& h, int32_t id) {
        ManagedNodeRcp* r = rcp(h);
        if (r == nullptr) return "<no node>";
        char* s = r->getAttrValue(id).ptr_char;
        std::string out = s ? s : "<unset>";
        std::free(s);
        return out;
    }
    uint32_t rowCount() { return nodes->getTable()->getRowCount(); }

    // Gives a node's row a Hostname (and Name) straight in the table, as a row stored before
    // the host-name rule was kept: a name no define or change would take now.
    void storeHostnameAsOfOld(const qz_resource_handle_t& h, const char* name) {
        qz_value_t v{};
        v.ptr_char = const_cast<char*>(name);
        const char* names[] = {"Hostname", "Name"};
        const qz_value_t* values[] = {&v, &v};
        const qz_data_type_t types[] = {QZ_CHAR_PTR, QZ_CHAR_PTR};
        nodes->getTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, handleKey(&h), 2, names, values,
                                             types);
    }

    // Starts monitoring dynamic resource attributes of a node / the class.
    void monitor(ManagedNodeRcp* r, std::vector<int32_t> ids) {
        std::vector<rm_monitoring_data_t> items;
        for (int32_t id : ids) items.push_back({id, 0});
        RMAttributeValueResponse resp;
        r->startMonitoringResourceAttrs(&resp, items.data(), items.size());
    }
    void notifyOn(ManagedNodeRcp* r, std::vector<int32_t> ids) {
        RMAttributeValueResponse resp;
        r->enablePersResourceAttrsNotification(&resp, ids.data(), ids.size());
    }
    void monitorClass(std::vector<int32_t> ids) {
        std::vector<rm_monitoring_data_t> items;
        for (int32_t id : ids) items.push_back({id, 0});
        RMAttributeValueResponse resp;
        nodes->startMonitoringClassAttrs(&resp, items.data(), items.size());
    }

    std::shared_ptr<RMManualClock> clock = std::make_shared<RMManualClock>();
    bool withGroups = true;
    bool withSettings =
        false;  // XELO.TolmCtrl (made before the nodes; it reads the console marker)
    Log log;
    std::unique_ptr<TestRmcp> rmcp;
    std::shared_ptr<FakeWBXClient> client = std::make_shared<FakeWBXClient>();
    ManagedNodeRccp* nodes = nullptr;
    recording_node_groups::Recorder* groups = nullptr;  // NULL without the node-group class
};

}  // namespace mn_test
