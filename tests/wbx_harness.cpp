// The WBX end-to-end harness (see wbx_harness.h).
#include "wbx_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qz/values.h"

// Starts wbxd and a test resource manager as child processes and drives them through the mc client
// library. The usual order is startWbxd, startTestRm, then a session, because the later steps need
// a daemon that answers. Events registered with watch reach EventRecorder::callback, which copies
// them into a list guarded by mutex_ that the test thread waits on. Most failures are recorded as
// gtest expectations while the helper still returns a value, so a test carries on after one.
extern char** environ;

namespace wbxtest {

std::string wbxdPath() { return WBX_TEST_WBXD; }
std::string testRmPath() { return WBX_TEST_RM; }
std::string wbxCliPath() { return WBX_TEST_CLI; }

void useFreePort() { nimba::testing::useFreeWbxPort(); }

bool tcpDisabled() {
    const char* port = std::getenv("WBX_PORT");
    return port != nullptr && std::strcmp(port, "0") == 0;
}

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

uint16_t tcpPort() {
    const char* port = std::getenv("WBX_PORT");
    return static_cast<uint16_t>(port != nullptr ? std::atoi(port) : 0);
}

namespace {
// Opens a fresh session for each try, since a failed start only means that wbxd is not up yet.
bool pingOnce() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    bool ok = mc_ping_1(s) == 0;
    mc_end_session_1(s);
    return ok;
}
}  // namespace

std::unique_ptr<Process> startWbxd(std::vector<std::string> env, const Launch& launch) {
    // Must run before the process is created, so that the port is already in the environment. A
    // WBX_PORT of "0" counts as set and stays, which keeps TCP off.
    if (std::getenv("WBX_PORT") == nullptr) useFreePort();
    auto p = std::make_unique<Process>(std::vector<std::string>{wbxdPath()}, env, launch);
    // An early exit of wbxd also ends the wait, so a crash does not cost the whole timeout; the
    // next expectation then reports it.
    EXPECT_TRUE(waitUntil([&] { return pingOnce() || !p->running(); })) << "wbxd did not start";
    EXPECT_TRUE(p->running()) << "wbxd ended at start";
    return p;
}

std::unique_ptr<Process> startTestRm(const std::string& rm, const std::string& cls,
                                     std::vector<std::string> env) {
    env.push_back("WBX_TEST_RM_NAME=" + rm);
    env.push_back("WBX_TEST_RM_CLASS=" + cls);
    auto p = std::make_unique<Process>(std::vector<std::string>{testRmPath()}, env);
    EXPECT_TRUE(waitUntil([&] { return nimba::testing::wbxClassServed(cls) || !p->running(); }))
        << rm << " did not attach";
    return p;
}

Session::Session() {
    EXPECT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &h_), 0);
}

Session::~Session() {
    // After release() h_ is null, which leaves ending the session to another owner, such as
    // ~EventRecorder.
    if (h_ != nullptr) mc_end_session_1(h_);
}

// Eight hex digits of the header, a dash, then two digits per id byte: header 0x12ab and a first
// id byte 0x0f give "000012ab-0f...".
std::string handleText(const qz_resource_handle_t& h) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-", h.header);
    std::string s = buf;
    // Unsigned, so that a byte such as 0x80 prints as "80" and is not sign-extended to "ffffff80".
    for (unsigned char c : h.id) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

namespace {
// Calls itself for structured data, so "n1" and 5 give "(n1;5)". A null string is "(null)" on its
// own but empty inside an array: "a", null, "b" give "{a,,b}". A null array gives "{}".
std::string valueText(qz_data_type_t t, const qz_value_t& v) {
    switch (t) {
        case QZ_UINT32:
            return std::to_string(v.val_uint32);
        case QZ_INT32:
            return std::to_string(v.val_int32);
        case QZ_CHAR_PTR:
            return v.ptr_char ? v.ptr_char : "(null)";
        case QZ_CHAR_PTR_ARRAY: {
            std::string s = "{";
            if (v.ptr_array) {
                for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) {
                    if (i) s += ",";
                    s += v.ptr_array->elements[i].ptr_char ? v.ptr_array->elements[i].ptr_char : "";
                }
            }
            return s + "}";
        }
        case QZ_SD_PTR: {
            // Structured data: its elements' texts in order, as (a;b;c).
            std::string s = "(";
            for (uint32_t i = 0; v.ptr_sd != nullptr && i < v.ptr_sd->element_count; ++i) {
                if (i) s += ";";
                s += valueText(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value);
            }
            return s + ")";
        }
        case QZ_NONE:
            return "none";
        default:
            return "?";
    }
}
}  // namespace

EventRecorder::EventRecorder(mc_sess_hndl_t session) : session_(session) {
    thread_ = std::thread([this] {
        int rc = mc_dispatch_1(session_, MC_DISPATCH_OPTS_ASSIGN);
        // Taken only once dispatch has returned: callback locks the same mutex during dispatch and
        // would otherwise deadlock.
        nimba::MutexLock lock(mutex_);
        returned_ = true;
        result_ = rc;
        changed_.notify_all();
    });
}

// Ends the session only if dispatch is still running, to make it return; without that the join
// would hang. The lock is dropped first, because the thread needs it to record its result.
EventRecorder::~EventRecorder() {
    bool returned;
    {
        nimba::MutexLock lock(mutex_);
        returned = returned_;
    }
    if (!returned) mc_end_session_1(session_);
    thread_.join();
}

// Copies everything out before freeing ev, whose strings and arrays must not be used afterwards.
// names[i] and values[i] describe the same attribute.
void EventRecorder::callback(mc_sess_hndl_t, mc_event_2_t* ev, void* arg) {
    auto* self = static_cast<EventRecorder*>(arg);
    Event e;
    e.reg = ev->mc_registration_id;
    e.errnum = ev->mc_error.mc_errnum;
    e.flags = ev->mc_event_flags;
    e.handle = ev->mc_rsrc_hndl;
    e.count = ev->mc_attr_count;
    e.node = ev->mc_node_name ? ev->mc_node_name : "";
    for (uint32_t i = 0; i < ev->mc_attr_count; ++i) {
        e.names.emplace_back(ev->mc_attrs[i].mc_at_name);
        e.values.push_back(valueText(ev->mc_attrs[i].mc_at_dtype, ev->mc_attrs[i].mc_at_value));
    }
    mc_free_response_1(ev);
    nimba::MutexLock lock(self->mutex_);
    self->events_.push_back(std::move(e));
    self->changed_.notify_all();
}

// Counts from the recorder's start, not from the last call: after waitFor(1), the next event needs
// waitFor(2). Gives up after 30 seconds.
bool EventRecorder::waitFor(size_t n) {
    nimba::MutexLock lock(mutex_);
    return changed_.wait_for(mutex_, std::chrono::seconds(30),
                             [&]() REQUIRES(mutex_) { return events_.size() >= n; });
}

std::vector<Event> EventRecorder::events() {
    // The copy is made under the lock, so the caller can walk it while more events arrive.
    nimba::MutexLock lock(mutex_);
    return events_;
}

int EventRecorder::dispatchResult() {
    nimba::MutexLock lock(mutex_);
    changed_.wait_for(mutex_, std::chrono::seconds(30),
                      [&]() REQUIRES(mutex_) { return returned_; });
    return returned_ ? result_ : -1;
}

// Checks both the call's own result and the error inside the response. Without a response the
// handle is all zeros.
qz_resource_handle_t define(mc_sess_hndl_t s, const std::string& cls, const std::string& name,
                            const std::string& host) {
    mc_attribute_t attrs[2] = {strAttr("Name", name), strAttr("Hostname", host)};
    mc_define_rsp_t* r = nullptr;
    EXPECT_EQ(mc_define_resource_bp_1(s, &r, cls.c_str(), attrs, 2, nullptr), 0);
    qz_resource_handle_t h{};
    if (r != nullptr) {
        EXPECT_EQ(r->mc_error.mc_errnum, 0) << r->mc_error.mc_error_msg;
        h = r->mc_rsrc_hndl;
        mc_free_response_1(r);
    }
    return h;
}

int32_t setHostname(mc_sess_hndl_t s, const qz_resource_handle_t& h, const std::string& host) {
    mc_attribute_t a = strAttr("Hostname", host);
    mc_set_rsp_t* r = nullptr;
    EXPECT_EQ(mc_set_handle_bp_1(s, &r, &h, &a, 1), 0);
    // Handed back rather than expected to be 0, so a test can check for a refusal; -1 means no
    // response came.
    int32_t e = r ? r->mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

int32_t setPower(mc_sess_hndl_t s, const std::string& cls, const std::string& name,
                 uint32_t power) {
    // The action's input is positional: the name first, then the power.
    qz_structured_data_t* in = qz_sd_new(2);
    in->elements[0].data_type = QZ_CHAR_PTR;
    in->elements[0].value.ptr_char = strdup(name.c_str());
    in->elements[1].data_type = QZ_UINT32;
    in->elements[1].value.val_uint32 = power;
    mc_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_invoke_class_action_bp_1(s, &r, &n, cls.c_str(), "SetPower", in), 0);
    qz_sd_free(in);
    // The action answers with an array of n responses; only the first one's error is reported, and
    // -1 stands for none.
    int32_t e = (r && n > 0) ? r[0].mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

int32_t enumerateError(mc_sess_hndl_t s, const std::string& cls) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, cls.c_str(), nullptr), 0);
    int32_t e = r ? r->mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

// Returns "?" when the session opened but its identity could not be read. If no session opens,
// *classError is left untouched.
std::string namedSessionIdentity(const std::string& host, const std::string& cls,
                                 int32_t* classError) {
    qz_contact_t contact{};
    contact.contact_type = QZ_CONTACT_IP;
    contact.host = host.c_str();
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return "";
    char* who = nullptr;
    std::string out = mc_session_identity_1(s, &who) == 0 ? who : "?";
    ::free(who);
    if (classError != nullptr) *classError = enumerateError(s, cls);
    mc_end_session_1(s);
    return out;
}

void watch(mc_sess_hndl_t s, EventRecorder& rec, const std::string& cls,
           const std::string& expression, std::vector<const char*> names, mc_reg_opts_t options) {
    mc_reg_rsp_t* reg = nullptr;
    // The fatal form leaves watch before reg is dereferenced, but the calling test goes on. &rec
    // comes back as callback's arg, so the recorder must outlive the registration.
    ASSERT_EQ(mc_reg_event_select_bp_2(s, &reg, options, cls.c_str(), nullptr, names.data(),
                                       static_cast<uint32_t>(names.size()), expression.c_str(),
                                       nullptr, EventRecorder::callback, &rec),
              0);
    EXPECT_EQ(reg->mc_error.mc_errnum, 0);
    mc_free_response_1(reg);
}

}  // namespace wbxtest
