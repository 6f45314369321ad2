// WBX end to end, with real processes under the test's fresh root: wbxd, the test resource
// manager (wbx_test_rm.cpp) and clients of libqz_mc. Resources are defined, listed, queried,
// changed, acted on and removed; events of both expression kinds arrive as the daemons expect
// them; the access-control file is applied and refreshed; faults stay with the peer that made
// them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "cu/root.h"
#include "qz/values.h"
#include "vorl/vorl.h"
#include "wbx/wire.h"
#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* kClass = "Nimba.TestNode";

std::vector<qz_resource_handle_t> enumerate(mc_sess_hndl_t s, const char* select,
                                            int32_t* errnum = nullptr) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, kClass, select), 0);
    std::vector<qz_resource_handle_t> out;
    if (r == nullptr) return out;
    EXPECT_EQ(n, 1u);
    if (errnum) *errnum = r->mc_error.mc_errnum;
    out.assign(r->mc_rsrc_hndls, r->mc_rsrc_hndls + r->mc_count);
    mc_free_response_1(r);
    return out;
}

uint32_t monitors(mc_sess_hndl_t s) {
    mc_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_invoke_class_action_bp_1(s, &r, &n, kClass, "Monitors", nullptr), 0);
    uint32_t count = 999;
    if (r && n == 1 && r[0].mc_count == 1) count = r[0].mc_data[0]->elements[0].value.val_uint32;
    mc_free_response_1(r);
    return count;
}

int refresh() {
    char host[VORL_HOST_LEN] = "";
    char sub[VORL_SUBSYS_LEN] = "qzwbx";
    vorl_request req{};
    req.object = VORL_OBJ_SUBSYSTEM;
    req.action = VORL_ACTION_REFRESH;
    char reply[474];
    int len = sizeof reply;
    int cont = 3;
    return vorlsrqt(host, sub, 0, &req, &len, reply, 0, &cont);
}

uint32_t reg(mc_sess_hndl_t s, EventRecorder& rec, const char* select,
             std::vector<const char*> names, const char* expr, mc_reg_opts_t opts,
             int32_t* errnum = nullptr) {
    mc_reg_rsp_t* r = nullptr;
    EXPECT_EQ(mc_reg_event_select_bp_2(s, &r, opts, kClass, select, names.data(),
                                       static_cast<uint32_t>(names.size()), expr, nullptr,
                                       &EventRecorder::callback, &rec),
              0);
    uint32_t id = 0;
    if (r) {
        if (errnum) {
            *errnum = r->mc_error.mc_errnum;
        } else {
            EXPECT_EQ(r->mc_error.mc_errnum, 0) << r->mc_error.mc_error_msg;
        }
        id = r->mc_registration_id;
        mc_free_response_1(r);
    }
    return id;
}

bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
    return qz_handle_equal(&a, &b) != 0;
}

}  // namespace

TEST(WbxEndToEnd, ResourcesThroughTheClientLibrary) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;

    qz_resource_handle_t a = define(s.get(), kClass, "a", "host-a");
    qz_resource_handle_t b = define(s.get(), kClass, "b", "host-b");
    EXPECT_EQ(enumerate(s.get(), nullptr).size(), 2u);
    auto sel = enumerate(s.get(), "Hostname == \"host-b\"");
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_TRUE(sameHandle(sel[0], b));
    int32_t err = 0;
    enumerate(s.get(), "Hostname ==", &err);
    EXPECT_NE(err, 0) << "a selection that does not parse is an error";

    // Query in the order asked for, with names, ids and types; the default of Value.
    const char* names[] = {"Value", "Name", "Hostname"};
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(mc_query_p_handle_bp_1(s.get(), &q, &a, names, 3), 0);
    ASSERT_EQ(q->mc_error.mc_errnum, 0);
    ASSERT_EQ(q->mc_attr_count, 3u);
    EXPECT_STREQ(q->mc_attrs[0].mc_at_name, "Value");
    EXPECT_EQ(q->mc_attrs[0].mc_at_id, 2);
    EXPECT_EQ(q->mc_attrs[0].mc_at_value.val_uint32, 7u);
    EXPECT_STREQ(q->mc_attrs[1].mc_at_value.ptr_char, "a");
    EXPECT_STREQ(q->mc_attrs[2].mc_at_value.ptr_char, "host-a");
    mc_free_response_1(q);
    const char* bad[] = {"NoSuchAttribute"};
    ASSERT_EQ(mc_query_p_handle_bp_1(s.get(), &q, &a, bad, 1), 0);
    EXPECT_EQ(q->mc_error.mc_errnum, 65542);
    mc_free_response_1(q);

    // Change; a read-only attribute is refused.
    EXPECT_EQ(setHostname(s.get(), a, "host-a2"), 0);
    const char* host[] = {"Hostname"};
    ASSERT_EQ(mc_query_p_handle_bp_1(s.get(), &q, &a, host, 1), 0);
    EXPECT_STREQ(q->mc_attrs[0].mc_at_value.ptr_char, "host-a2");
    mc_free_response_1(q);
    mc_attribute_t ro = {};
    ro.mc_at_name = const_cast<char*>("ResourceHandle");
    ro.mc_at_dtype = QZ_RSRC_HANDLE_PTR;
    ro.mc_at_value.ptr_rsrc_handle = &a;
    mc_set_rsp_t* sr = nullptr;
    ASSERT_EQ(mc_set_handle_bp_1(s.get(), &sr, &a, &ro, 1), 0);
    EXPECT_EQ(sr->mc_error.mc_errnum, 65541);
    EXPECT_EQ(sr->mc_failed_count, 1u);
    mc_free_response_1(sr);

    // A resource action answers its structured data; an unknown action is an error.
    qz_structured_data_t* in = qz_sd_new(2);
    in->elements[0].data_type = QZ_UINT32;
    in->elements[0].value.val_uint32 = 41;
    in->elements[1].data_type = QZ_CHAR_PTR;
    in->elements[1].value.ptr_char = strdup("text");
    mc_action_rsp_t* ar = nullptr;
    uint32_t an = 0;
    ASSERT_EQ(mc_invoke_action_bp_1(s.get(), &ar, &an, &a, "Echo", in), 0);
    ASSERT_EQ(an, 1u);
    EXPECT_EQ(ar[0].mc_error.mc_errnum, 0);
    ASSERT_EQ(ar[0].mc_count, 1u);
    EXPECT_EQ(ar[0].mc_data[0]->element_count, 2u);
    EXPECT_EQ(ar[0].mc_data[0]->elements[0].value.val_uint32, 41u);
    EXPECT_STREQ(ar[0].mc_data[0]->elements[1].value.ptr_char, "text");
    mc_free_response_1(ar);
    ASSERT_EQ(mc_invoke_action_bp_1(s.get(), &ar, &an, &a, "NoSuchAction", in), 0);
    ASSERT_GE(an, 1u);
    EXPECT_EQ(ar[0].mc_error.mc_errnum, 65550);
    mc_free_response_1(ar);
    qz_sd_free(in);

    // Validate, undefine, validate again; the undefined handle is gone for every request.
    mc_valid_rsp_t* v = nullptr;
    qz_resource_handle_t both[2] = {a, b};
    ASSERT_EQ(mc_validate_rsrc_hndl_bp_1(s.get(), &v, both, 2), 0);
    EXPECT_EQ(v[0].mc_error.mc_errnum, 0);
    EXPECT_EQ(v[1].mc_error.mc_errnum, 0);
    mc_free_response_1(v);
    mc_undefine_rsp_t* u = nullptr;
    ASSERT_EQ(mc_undefine_resource_bp_1(s.get(), &u, &a, nullptr), 0);
    EXPECT_EQ(u->mc_error.mc_errnum, 0);
    mc_free_response_1(u);
    ASSERT_EQ(mc_validate_rsrc_hndl_bp_1(s.get(), &v, &a, 1), 0);
    EXPECT_NE(v[0].mc_error.mc_errnum, 0);
    mc_free_response_1(v);
    ASSERT_EQ(mc_query_p_handle_bp_1(s.get(), &q, &a, host, 1), 0);
    EXPECT_EQ(q->mc_error.mc_errnum, MC_ERSRC_GONE);
    mc_free_response_1(q);
    EXPECT_EQ(enumerate(s.get(), nullptr).size(), 1u);

    // A handle never seen by wbxd is looked up among the daemons; an unknown one is gone.
    qz_resource_handle_t unknown{};
    unknown.header = 1;
    std::memset(unknown.id, 0xEE, sizeof unknown.id);
    ASSERT_EQ(mc_query_p_handle_bp_1(s.get(), &q, &unknown, host, 1), 0);
    EXPECT_EQ(q->mc_error.mc_errnum, MC_ERSRC_GONE);
    mc_free_response_1(q);

    // The class's definitions as registered.
    mc_class_def_rsp_t* d = nullptr;
    ASSERT_EQ(mc_qdef_class_1(s.get(), &d, kClass), 0);
    ASSERT_EQ(d->mc_error.mc_errnum, 0);
    int pers = 0, actions = 0;
    for (uint32_t i = 0; i < d->mc_def_count; ++i) {
        pers += d->mc_defs[i].mc_kind == MC_DEF_PERS_RSRC;
        actions += d->mc_defs[i].mc_kind == MC_DEF_CLASS_ACTION;
        if (std::string(d->mc_defs[i].mc_name) == "Value") {
            EXPECT_TRUE(d->mc_defs[i].mc_has_default);
            EXPECT_EQ(d->mc_defs[i].mc_default.val_uint32, 7u);
        }
    }
    EXPECT_EQ(pers, 4);
    EXPECT_EQ(actions, 3);
    mc_free_response_1(d);
}

namespace {

// One resource of a query of many, as text: its error number and "name=value" per attribute.
struct QueriedRow {
    qz_resource_handle_t handle{};
    int32_t errnum = 0;
    std::vector<std::string> attrs;
};

std::vector<QueriedRow> rowsOf(mc_query_list_rsp_t* r) {
    std::vector<QueriedRow> out;
    for (uint32_t i = 0; r != nullptr && i < r->mc_count; ++i) {
        const mc_query_rsp_t& q = r->mc_rsrcs[i];
        QueriedRow row;
        row.handle = q.mc_rsrc_hndl;
        row.errnum = q.mc_error.mc_errnum;
        for (uint32_t j = 0; j < q.mc_attr_count; ++j) {
            const mc_attribute_t& a = q.mc_attrs[j];
            row.attrs.push_back(std::string(a.mc_at_name) + "=" +
                                (a.mc_at_dtype == QZ_CHAR_PTR
                                     ? std::string(a.mc_at_value.ptr_char)
                                     : std::to_string(a.mc_at_value.val_uint32)));
        }
        out.push_back(std::move(row));
    }
    return out;
}

// The rows of a query by selection, sorted by their first attribute; *errnum the request's.
std::vector<QueriedRow> querySelect(mc_sess_hndl_t s, const char* cls, const char* select,
                                    std::vector<const char*> names, int32_t* errnum) {
    mc_query_list_rsp_t* r = nullptr;
    EXPECT_EQ(
        mc_query_select_bp_1(s, &r, cls, select, names.data(), static_cast<uint32_t>(names.size())),
        0);
    *errnum = r ? r->mc_error.mc_errnum : -1;
    auto rows = rowsOf(r);
    mc_free_response_1(r);
    std::sort(rows.begin(), rows.end(),
              [](const QueriedRow& a, const QueriedRow& b) { return a.attrs < b.attrs; });
    return rows;
}

}  // namespace

// The attributes of many resources in one request: persistent and dynamic values in the
// order asked for, by selection or by a handle list (in its order, an unknown handle answered
// in its place); the monitoring a read starts stops again, and a registration's monitoring
// survives reads; errors of the whole request; access needs read at both levels.
TEST(WbxEndToEnd, QueryOfManyResourcesInOneRequest) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    qz_resource_handle_t a = define(s.get(), kClass, "a", "host-a");
    qz_resource_handle_t b = define(s.get(), kClass, "b", "host-b");
    EXPECT_EQ(setPower(s.get(), kClass, "a", 4), 0);

    int32_t err = -1;
    auto rows = querySelect(s.get(), kClass, nullptr, {"Name", "PowerStatus", "Value"}, &err);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].attrs, (std::vector<std::string>{"Name=a", "PowerStatus=4", "Value=7"}));
    EXPECT_EQ(rows[1].attrs, (std::vector<std::string>{"Name=b", "PowerStatus=0", "Value=7"}));
    EXPECT_TRUE(sameHandle(rows[0].handle, a));
    EXPECT_EQ(monitors(s.get()), 0u) << "the read let go of the monitoring it started";

    EventRecorder rec(s.get());
    reg(s.get(), rec, nullptr, {}, "PowerStatus!=PowerStatus@P", MC_REG_OPTS_NONE);
    ASSERT_TRUE(waitUntil([&] { return monitors(s.get()) == 2; }));
    rows = querySelect(s.get(), kClass, "Hostname == \"host-b\"", {"PowerStatus"}, &err);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(sameHandle(rows[0].handle, b));
    EXPECT_EQ(monitors(s.get()), 2u) << "a read stopped a registration's monitoring";
    EXPECT_EQ(setPower(s.get(), kClass, "b", 2), 0);
    ASSERT_TRUE(rec.waitFor(1)) << "the registration still reports";

    qz_resource_handle_t unknown = a;
    unknown.id[15] ^= 0xFF;
    const qz_resource_handle_t list[] = {b, unknown, a};
    const char* names[] = {"PowerStatus", "Hostname"};
    mc_query_list_rsp_t* r = nullptr;
    ASSERT_EQ(mc_query_handles_bp_1(s.get(), &r, kClass, list, 3, names, 2), 0);
    auto byList = rowsOf(r);
    mc_free_response_1(r);
    ASSERT_EQ(byList.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sameHandle(byList[i].handle, list[i])) << i;
    EXPECT_EQ(byList[0].attrs, (std::vector<std::string>{"PowerStatus=2", "Hostname=host-b"}));
    EXPECT_EQ(byList[1].errnum, MC_ERSRC_GONE);
    EXPECT_TRUE(byList[1].attrs.empty());
    EXPECT_EQ(byList[2].attrs, (std::vector<std::string>{"PowerStatus=4", "Hostname=host-a"}));
    ASSERT_EQ(mc_query_handles_bp_1(s.get(), &r, kClass, nullptr, 0, names, 2), 0);
    EXPECT_EQ(r->mc_count, 0u);
    mc_free_response_1(r);

    struct Case {
        const char* cls;
        const char* select;
        std::vector<const char*> names;
        int32_t errnum;
    };
    const Case cases[] = {
        {kClass, nullptr, {"Name", "NoSuchAttribute"}, 65542},
        {kClass, "Name ==", {"Name"}, MC_EBADEXPR},
        {kClass, "Name == \"nobody\"", {"Name"}, 0},
        {"XELO.NoSuch", nullptr, {"Name"}, MC_ERM_NOT_RUNNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.select ? c.select : c.cls);
        EXPECT_TRUE(querySelect(s.get(), c.cls, c.select, c.names, &err).empty());
        EXPECT_EQ(err, c.errnum);
    }

    std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    struct Access {
        const char* file;
        int32_t errnum;
    };
    const Access access[] = {{"Nimba.TestNode\n\t LOCALHOST\tC r\n", MC_EPERM},
                             {"Nimba.TestNode\n\t LOCALHOST\tR r\n", MC_EPERM},
                             {"Nimba.TestNode\n\t LOCALHOST\tC r\n\t LOCALHOST\tR r\n", 0}};
    for (const auto& c : access) {
        SCOPED_TRACE(c.file);
        { std::ofstream(acl) << c.file; }
        ASSERT_EQ(refresh(), 0);
        rows = querySelect(s.get(), kClass, nullptr, {"Name"}, &err);
        EXPECT_EQ(err, c.errnum);
        EXPECT_EQ(rows.size(), c.errnum == 0 ? 2u : 0u);
    }
}

TEST(WbxEndToEnd, ErrorsOfTheClassesAndScopes) {
    auto wbxd = startWbxd();
    Session s;
    // Nobody serves the class.
    EXPECT_EQ(enumerateError(s.get(), "XELO.AuditLog"), MC_ERM_NOT_RUNNING);
    // The management-domain scope is refused until a domain exists here.
    mc_sess_hndl_t dm = nullptr;
    EXPECT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_DM_SCOPE, &dm), MC_ENOTSUP);
    cu_error_t* err = nullptr;
    ASSERT_EQ(cu_get_error_1(&err), 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->cu_error_id, MC_ENOTSUP);
    cu_rel_error_1(err);
    // Calls on an ended session fail and set the thread's record.
    mc_sess_hndl_t gone = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &gone), 0);
    ASSERT_EQ(mc_end_session_1(gone), 0);
    EXPECT_EQ(mc_ping_1(gone), MC_ESESSENDED);
    EXPECT_EQ(mc_ping_1(reinterpret_cast<mc_sess_hndl_t>(uintptr_t(1) << 40)), MC_EINVAL);
    // A second wbxd on the same root does not start.
    Process second({wbxdPath()});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(mc_ping_1(s.get()), 0);
    // No wbxd at all: the session cannot start.
    wbxd->stop();
    mc_sess_hndl_t none = nullptr;
    EXPECT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &none), MC_ECONNECT);
}

TEST(WbxEvents, ChangedAttributesWithSelectionDefinedLaterAndUndefine) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    qz_resource_handle_t a = define(s.get(), kClass, "a", "host-a");
    qz_resource_handle_t b = define(s.get(), kClass, "b", "host-b");
    EventRecorder rec(s.get());
    const char* expr = "ChangedAttributes not in {\"\"}";
    uint32_t all = reg(s.get(), rec, nullptr, {"Name", "Hostname"}, expr, 0);
    uint32_t onlyB = reg(s.get(), rec, "Name == \"b\"", {"Hostname"}, expr, 0);
    ASSERT_NE(all, 0u);
    ASSERT_NE(onlyB, 0u);

    EXPECT_EQ(setHostname(s.get(), a, "host-a2"), 0);
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(setHostname(s.get(), b, "host-b2"), 0);
    ASSERT_TRUE(rec.waitFor(3));
    qz_resource_handle_t c = define(s.get(), kClass, "c", "host-c");
    EXPECT_EQ(setHostname(s.get(), c, "host-c2"), 0);
    ASSERT_TRUE(rec.waitFor(4));
    mc_undefine_rsp_t* u = nullptr;
    ASSERT_EQ(mc_undefine_resource_bp_1(s.get(), &u, &b, nullptr), 0);
    mc_free_response_1(u);
    ASSERT_TRUE(rec.waitFor(6));

    auto ev = rec.events();
    ASSERT_EQ(ev.size(), 6u);
    // a changed: only the class-wide registration; the expression's attribute first.
    EXPECT_EQ(ev[0].reg, all);
    EXPECT_TRUE(sameHandle(ev[0].handle, a));
    EXPECT_EQ(ev[0].count, 3u);
    EXPECT_EQ(ev[0].names, (std::vector<std::string>{"ChangedAttributes", "Name", "Hostname"}));
    EXPECT_EQ(ev[0].values, (std::vector<std::string>{"{Hostname}", "a", "host-a2"}));
    // b changed: both registrations, each with its own attributes.
    std::map<uint32_t, Event> forB;
    for (int i = 1; i <= 2; ++i) forB[ev[i].reg] = ev[i];
    ASSERT_EQ(forB.size(), 2u);
    EXPECT_EQ(forB[all].values, (std::vector<std::string>{"{Hostname}", "b", "host-b2"}));
    EXPECT_EQ(forB[onlyB].names, (std::vector<std::string>{"ChangedAttributes", "Hostname"}));
    EXPECT_EQ(forB[onlyB].count, 2u);
    // c, defined after the registration, is covered by the class-wide one only.
    EXPECT_EQ(ev[3].reg, all);
    EXPECT_TRUE(sameHandle(ev[3].handle, c));
    EXPECT_EQ(ev[3].values[2], "host-c2");
    // b undefined: both registrations hear it, with the last values known.
    for (int i = 4; i <= 5; ++i) {
        EXPECT_EQ(ev[i].errnum, MC_ERSRC_GONE);
        EXPECT_EQ(ev[i].flags, MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF);
        EXPECT_TRUE(sameHandle(ev[i].handle, b));
        EXPECT_EQ(ev[i].names[0], "ChangedAttributes");
        EXPECT_EQ(ev[i].values.back(), "host-b2");
    }
    EXPECT_FALSE(ev[0].node.empty());

    // A wrong expression or attribute name is refused with an error response.
    int32_t e = 0;
    EXPECT_EQ(reg(s.get(), rec, nullptr, {"Name"}, "ChangedAttributes not in", 0, &e), 0u);
    EXPECT_EQ(e, MC_EBADEXPR);
    EXPECT_EQ(reg(s.get(), rec, nullptr, {"NoSuch"}, expr, 0, &e), 0u);
    EXPECT_EQ(e, 65542);
}

TEST(WbxEvents, PowerStatusWithImmediateEvaluation) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    define(s.get(), kClass, "n1", "h1");
    qz_resource_handle_t n2 = define(s.get(), kClass, "n2", "h2");
    EXPECT_EQ(monitors(s.get()), 0u);
    EventRecorder rec(s.get());
    uint32_t id = reg(s.get(), rec, nullptr, {"Hostname"}, "PowerStatus!=PowerStatus@P",
                      MC_REG_OPTS_IMMED_EVAL);
    // Immediate evaluation: no previous value, so every resource answers once.
    ASSERT_TRUE(rec.waitFor(2));
    std::set<std::string> hosts;
    for (const auto& e : rec.events()) {
        EXPECT_EQ(e.names, (std::vector<std::string>{"PowerStatus", "Hostname"}));
        EXPECT_EQ(e.values[0], "0");
        EXPECT_EQ(e.count, 2u);
        hosts.insert(e.values[1]);
    }
    EXPECT_EQ(hosts, (std::set<std::string>{"h1", "h2"}));
    EXPECT_TRUE(waitUntil([&] { return monitors(s.get()) == 2; }));
    // An attribute the resources have no value of yet gives no immediate event; its first
    // report does.
    EventRecorder none(s.get());
    uint32_t noValue = reg(s.get(), none, nullptr, {"Name"},
                           "ChangedAttributes!=ChangedAttributes@P", MC_REG_OPTS_IMMED_EVAL);
    EXPECT_EQ(setHostname(s.get(), n2, "h2b"), 0);
    ASSERT_TRUE(none.waitFor(1));
    EXPECT_EQ(none.events().front().values, (std::vector<std::string>{"{Hostname}", "n2"}));
    mc_unreg_rsp_t* nr = nullptr;
    ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &nr, noValue), 0);
    mc_free_response_1(nr);

    // The same value again is no change; another value is.
    EXPECT_EQ(setPower(s.get(), kClass, "n1", 0), 0);
    EXPECT_EQ(setPower(s.get(), kClass, "n1", 3), 0);
    ASSERT_TRUE(rec.waitFor(3));
    // A resource defined after the registration is monitored and reports too.
    define(s.get(), kClass, "n3", "h3");
    EXPECT_EQ(setPower(s.get(), kClass, "n3", 5), 0);
    ASSERT_TRUE(rec.waitFor(4));
    mc_undefine_rsp_t* u = nullptr;
    ASSERT_EQ(mc_undefine_resource_bp_1(s.get(), &u, &n2, nullptr), 0);
    mc_free_response_1(u);
    ASSERT_TRUE(rec.waitFor(5));
    auto ev = rec.events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2].values, (std::vector<std::string>{"3", "h1"}));
    EXPECT_EQ(ev[3].values, (std::vector<std::string>{"5", "h3"}));
    EXPECT_EQ(ev[4].errnum, MC_ERSRC_GONE);
    EXPECT_EQ(ev[4].flags & MC_EVENT_UNASSIGN_UNDEF, MC_EVENT_UNASSIGN_UNDEF);
    // With the requested values the resource had when it went: its Hostname changed after its
    // last event.
    EXPECT_EQ(ev[4].values.back(), "h2b");

    // Unregistering stops the monitoring it started.
    EXPECT_EQ(monitors(s.get()), 2u);
    mc_unreg_rsp_t* ur = nullptr;
    ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &ur, id), 0);
    EXPECT_EQ(ur->mc_error.mc_errnum, 0);
    mc_free_response_1(ur);
    EXPECT_TRUE(waitUntil([&] { return monitors(s.get()) == 0; }));
    ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &ur, id), 0);
    EXPECT_NE(ur->mc_error.mc_errnum, 0) << "a second unregistration is an error";
    mc_free_response_1(ur);
}

// A client that goes takes all its registrations with it (the daemon stops the monitoring they
// started) and no one else's: another client's on the same resource and a third client's on
// another still bring their events.
TEST(WbxEvents, AClosedClientsRegistrationsAllGoAndTheOthersStay) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    for (const char* n : {"n1", "n2", "n3"}) define(s.get(), kClass, n, std::string("h") + n);
    const char* expr = "PowerStatus!=PowerStatus@P";
    auto leaving = std::make_unique<Session>();
    auto leavingRec = std::make_unique<EventRecorder>(leaving->get());
    for (const char* select : {"Name == \"n1\"", "Name == \"n2\"", "Name == \"n2\""}) {
        ASSERT_NE(reg(leaving->get(), *leavingRec, select, {"Name"}, expr, MC_REG_OPTS_NONE), 0u);
    }
    Session sameResource, other;
    EventRecorder sameRec(sameResource.get()), otherRec(other.get());
    ASSERT_NE(reg(sameResource.get(), sameRec, "Name == \"n1\"", {"Name"}, expr, MC_REG_OPTS_NONE),
              0u);
    ASSERT_NE(reg(other.get(), otherRec, "Name == \"n3\"", {"Name"}, expr, MC_REG_OPTS_NONE), 0u);
    EXPECT_EQ(monitors(s.get()), 3u);

    leavingRec.reset();  // ends the session
    leaving->release();
    leaving.reset();
    // n2 was watched by the leaving client alone.
    EXPECT_TRUE(waitUntil([&] { return monitors(s.get()) == 2; })) << monitors(s.get());
    EXPECT_EQ(setPower(s.get(), kClass, "n1", 1), 0);
    EXPECT_EQ(setPower(s.get(), kClass, "n3", 1), 0);
    ASSERT_TRUE(sameRec.waitFor(1));
    ASSERT_TRUE(otherRec.waitFor(1));
    EXPECT_EQ(sameRec.events()[0].values, (std::vector<std::string>{"1", "n1"}));
    EXPECT_EQ(otherRec.events()[0].values, (std::vector<std::string>{"1", "n3"}));
    EXPECT_EQ(monitors(s.get()), 2u);
}

// A registration is in force once it is answered: the daemon has started monitoring on the
// resources it covers, also when that is slow, so a change made right after the answer is seen.
TEST(WbxEvents, ARegistrationIsInForceOnceAnswered) {
    auto wbxd = startWbxd();
    auto rm = startTestRm("Nimba.TestRM", kClass, {"WBX_TEST_RM_MONITOR_DELAY_MS=300"});
    Session s;
    define(s.get(), kClass, "n1", "h1");
    define(s.get(), kClass, "n2", "h2");
    EventRecorder rec(s.get());
    for (mc_reg_opts_t opts : {MC_REG_OPTS_NONE, MC_REG_OPTS_IMMED_EVAL}) {
        SCOPED_TRACE(opts);
        uint32_t id = reg(s.get(), rec, nullptr, {"Hostname"}, "PowerStatus!=PowerStatus@P", opts);
        ASSERT_NE(id, 0u);
        EXPECT_EQ(monitors(s.get()), 2u);
        mc_unreg_rsp_t* ur = nullptr;
        ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &ur, id), 0);
        mc_free_response_1(ur);
        ASSERT_TRUE(waitUntil([&] { return monitors(s.get()) == 0; }));
    }
}

// A client that dispatches too slowly: with WBX_MAX_QUEUED_EVENTS 3, the events that come
// while its callback is busy keep only the newest 3, and the registration is told, before
// them, how many it lost (error 0x40012), with a trace line in the library's trace file.
TEST(WbxEvents, EventsDroppedFromAFullQueueAreAnnouncedToTheirRegistration) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session watcher;  // dispatches at once, default bound
    Session setter;
    define(setter.get(), kClass, "n1", "h1");

    struct Slow {
        nimba::Mutex mutex;
        nimba::CondVar changed;
        bool busy GUARDED_BY(mutex) = false;
        bool release GUARDED_BY(mutex) = false;
        std::vector<mc_event_2_t*> events GUARDED_BY(mutex);
        static void callback(mc_sess_hndl_t, mc_event_2_t* ev, void* arg) {
            auto* self = static_cast<Slow*>(arg);
            nimba::MutexLock lock(self->mutex);
            self->events.push_back(ev);
            self->busy = true;
            self->changed.notify_all();
            self->changed.wait(self->mutex, [&]() REQUIRES(self->mutex) { return self->release; });
        }
    } slow;
    ::setenv("WBX_MAX_QUEUED_EVENTS", "3", 1);
    mc_sess_hndl_t s = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
    ::unsetenv("WBX_MAX_QUEUED_EVENTS");
    const char* names[] = {"Hostname"};
    mc_reg_rsp_t* r = nullptr;
    ASSERT_EQ(
        mc_reg_event_select_bp_2(s, &r, MC_REG_OPTS_NONE, kClass, nullptr, names, 1,
                                 "PowerStatus!=PowerStatus@P", nullptr, &Slow::callback, &slow),
        0);
    const uint32_t id = r->mc_registration_id;
    mc_free_response_1(r);
    EventRecorder rec(watcher.get());
    ASSERT_NE(reg(watcher.get(), rec, nullptr, {"Hostname"}, "PowerStatus!=PowerStatus@P",
                  MC_REG_OPTS_NONE),
              0u);
    std::thread dispatcher([&] { mc_dispatch_1(s, MC_DISPATCH_OPTS_ASSIGN); });

    // The first event keeps the callback busy; 20 more come meanwhile, the last one 999.
    EXPECT_EQ(setPower(setter.get(), kClass, "n1", 1), 0);
    {
        nimba::MutexLock lock(slow.mutex);
        ASSERT_TRUE(slow.changed.wait_for(slow.mutex, std::chrono::seconds(30),
                                          [&]() REQUIRES(slow.mutex) { return slow.busy; }));
    }
    for (uint32_t p = 2; p <= 20; ++p) EXPECT_EQ(setPower(setter.get(), kClass, "n1", p), 0);
    EXPECT_EQ(setPower(setter.get(), kClass, "n1", 999), 0);
    // The daemon sends each report to the older registration first: once the watcher has the
    // last one, so has the slow session's connection, ahead of the answer to a ping.
    ASSERT_TRUE(rec.waitFor(21));
    EXPECT_EQ(rec.events().back().values[0], "999");
    ASSERT_EQ(mc_ping_1(s), 0);
    {
        nimba::MutexLock lock(slow.mutex);
        slow.release = true;
        slow.changed.notify_all();
        ASSERT_TRUE(
            slow.changed.wait_for(slow.mutex, std::chrono::seconds(30), [&]() REQUIRES(slow.mutex) {
                return slow.events.back()->mc_attr_count > 0 &&
                       slow.events.back()->mc_attrs[0].mc_at_value.val_uint32 == 999;
            }));
    }
    mc_end_session_1(s);
    dispatcher.join();
    std::vector<mc_event_2_t*> events;
    {
        nimba::MutexLock lock(slow.mutex);
        events.swap(slow.events);
    }

    auto power = [](const mc_event_2_t* e) {
        return e->mc_attr_count > 0 ? e->mc_attrs[0].mc_at_value.val_uint32 : 0u;
    };
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0]->mc_error.mc_errnum, 0);
    EXPECT_EQ(power(events[0]), 1u);
    const mc_event_2_t* notice = events[1];
    EXPECT_EQ(notice->mc_error.mc_errnum, MC_EEVENTS_LOST);
    EXPECT_EQ(notice->mc_registration_id, id);
    EXPECT_EQ(notice->mc_attr_count, 0u);
    ASSERT_EQ(notice->mc_error.mc_arg_count, 2u);
    EXPECT_EQ(notice->mc_error.mc_args[0].cu_arg_type, CU_ARG_UINT64);
    EXPECT_EQ(notice->mc_error.mc_args[0].cu_arg_value.cu_arg_uint64, 17u);
    EXPECT_EQ(notice->mc_error.mc_args[1].cu_arg_value.cu_arg_uint32, id);
    EXPECT_NE(std::string(notice->mc_error.mc_error_msg).find("17 events"), std::string::npos);
    std::vector<uint32_t> kept;
    for (size_t i = 2; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->mc_error.mc_errnum, 0);
        kept.push_back(power(events[i]));
    }
    EXPECT_EQ(kept, (std::vector<uint32_t>{19, 20, 999}));
    for (auto* e : events) mc_free_response_1(e);

    std::ifstream trace(nimba::rooted("/var/ct/trace/_MC.trc"));
    std::string text((std::istreambuf_iterator<char>(trace)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("the oldest are dropped"), std::string::npos) << text;
    EXPECT_NE(text.find("17 events were dropped"), std::string::npos) << text;
}

// Resources the daemon makes itself, with no client's define (as the hardware daemon makes its
// node resources and control points), are taken into the registrations whose selection
// matches: monitoring starts on them and their reports become events.
TEST(WbxEvents, RegistrationsCoverResourcesTheDaemonMakesItself) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    define(s.get(), kClass, "d1", "h1");
    EventRecorder rec(s.get());
    const char* expr = "PowerStatus!=PowerStatus@P";
    uint32_t all = reg(s.get(), rec, nullptr, {"Name"}, expr, MC_REG_OPTS_NONE);
    uint32_t onlyS2 = reg(s.get(), rec, "Name == \"s2\"", {"Name"}, expr, MC_REG_OPTS_NONE);
    ASSERT_EQ(monitors(s.get()), 1u);

    auto spawn = [&](const char* name) {
        qz_structured_data_t* in = qz_sd_new(1);
        in->elements[0].data_type = QZ_CHAR_PTR;
        in->elements[0].value.ptr_char = strdup(name);
        mc_action_rsp_t* r = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(mc_invoke_class_action_bp_1(s.get(), &r, &n, kClass, "Spawn", in), 0);
        EXPECT_TRUE(r != nullptr && n == 1 && r[0].mc_error.mc_errnum == 0);
        qz_sd_free(in);
        mc_free_response_1(r);
    };
    spawn("s1");
    spawn("s2");
    EXPECT_TRUE(waitUntil([&] { return monitors(s.get()) == 3; })) << monitors(s.get());

    EXPECT_EQ(setPower(s.get(), kClass, "s1", 4), 0);
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(setPower(s.get(), kClass, "s2", 5), 0);
    ASSERT_TRUE(rec.waitFor(3));
    auto ev = rec.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].reg, all);
    EXPECT_EQ(ev[0].values, (std::vector<std::string>{"4", "s1"}));
    std::set<uint32_t> forS2 = {ev[1].reg, ev[2].reg};
    EXPECT_EQ(forS2, (std::set<uint32_t>{all, onlyS2}));
    EXPECT_EQ(ev[1].values, (std::vector<std::string>{"5", "s2"}));

    // Ending the registrations stops the monitoring they started on those resources too.
    for (uint32_t id : {all, onlyS2}) {
        mc_unreg_rsp_t* ur = nullptr;
        ASSERT_EQ(mc_unreg_event_bp_1(s.get(), &ur, id), 0);
        mc_free_response_1(ur);
    }
    EXPECT_TRUE(waitUntil([&] { return monitors(s.get()) == 0; }));
}

TEST(WbxEvents, DispatchReturns4OnlyWhenThisProcessEndsTheSession) {
    auto wbxd = startWbxd();
    mc_sess_hndl_t mine = nullptr, other = nullptr;
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &mine), 0);
    ASSERT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &other), 0);
    int mineResult = -1, otherResult = -1;
    std::thread t1([&] { mineResult = mc_dispatch_1(mine, MC_DISPATCH_OPTS_ASSIGN); });
    std::thread t2([&] { otherResult = mc_dispatch_1(other, MC_DISPATCH_OPTS_ASSIGN); });
    ASSERT_EQ(mc_end_session_1(mine), 0);
    t1.join();
    EXPECT_EQ(mineResult, MC_ESESSENDED);
    // wbxd stopping is not the session's own end.
    wbxd->stop();
    t2.join();
    EXPECT_NE(otherResult, MC_ESESSENDED);
    EXPECT_EQ(otherResult, MC_ECONNLOST);
    mc_end_session_1(other);
}

TEST(WbxAccess, DeniedUntilTheFileAllowsAndIsRefreshed) {
    std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    std::filesystem::create_directories(std::filesystem::path(acl).parent_path());
    { std::ofstream(acl) << "Nimba.TestNode\n\t nobody@LOCALHOST\t* rw\n"; }
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_EPERM);
    mc_attribute_t name = {};
    name.mc_at_name = const_cast<char*>("Name");
    name.mc_at_dtype = QZ_CHAR_PTR;
    name.mc_at_value.ptr_char = const_cast<char*>("x");
    mc_define_rsp_t* d = nullptr;
    ASSERT_EQ(mc_define_resource_bp_1(s.get(), &d, kClass, &name, 1, nullptr), 0);
    EXPECT_EQ(d->mc_error.mc_errnum, MC_EPERM);
    mc_free_response_1(d);

    // Read for everyone on this host, not yet write.
    { std::ofstream(acl) << "Nimba.TestNode\n\t LOCALHOST\t* r\n"; }
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_EPERM) << "not applied before the refresh";
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(enumerateError(s.get(), kClass), 0);
    ASSERT_EQ(mc_define_resource_bp_1(s.get(), &d, kClass, &name, 1, nullptr), 0);
    EXPECT_EQ(d->mc_error.mc_errnum, MC_EPERM);
    mc_free_response_1(d);

    { std::ofstream(acl) << "Nimba.TestNode\n\t root@LOCALHOST\t* rw\n"; }
    EXPECT_EQ(refresh(), 0);
    ASSERT_EQ(mc_define_resource_bp_1(s.get(), &d, kClass, &name, 1, nullptr), 0);
    EXPECT_EQ(d->mc_error.mc_errnum, 0);
    mc_free_response_1(d);

    // Only the local host is served by the request.
    char host[VORL_HOST_LEN] = "elsewhere";
    char sub[VORL_SUBSYS_LEN] = "qzwbx";
    vorl_request req{};
    req.object = VORL_OBJ_SUBSYSTEM;
    req.action = VORL_ACTION_REFRESH;
    int len = 0, cont = 3;
    EXPECT_NE(vorlsrqt(host, sub, 0, &req, &len, nullptr, 0, &cont), 0);
}

TEST(WbxAccess, TcpClientsAreUnauthenticated) {
    WBX_NEED_TCP();
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    qz_contact_t contact{QZ_CONTACT_IP, tcpPort(), "127.0.0.1"};
    mc_sess_hndl_t s = nullptr;
    ASSERT_EQ(mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
    EXPECT_EQ(enumerateError(s, kClass), MC_EPERM);
    std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    { std::ofstream(acl, std::ios::app) << "Nimba.TestNode\n\t UNAUTHENT\tC r\n"; }
    EXPECT_EQ(refresh(), 0);
    EXPECT_EQ(enumerateError(s, kClass), 0);
    mc_end_session_1(s);
}

// A session to a named host whose WBX goes away tells each registration, per resource it has
// reported, that the host cannot be reached (with the resource's last attributes, so that a
// watcher knows which node); a local session losing its wbxd only ends its dispatch.
TEST(WbxEvents, LostNamedHostIsUnreachableForEveryReportedResource) {
    WBX_NEED_TCP();
    struct Case {
        const char* name;
        bool named;
        bool killed;  // SIGKILL instead of SIGTERM
    };
    const Case cases[] = {
        {"named host, wbxd stops", true, false},
        {"named host, wbxd killed", true, true},
        {"local session", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wbxd = startWbxd();
        auto rm = startTestRm();
        {
            Session local;
            define(local.get(), kClass, "n1", "h1");
            define(local.get(), kClass, "n2", "h2");
        }
        std::string acl = nimba::rooted("/var/qz/cfg/qzwbx.acls");
        {
            std::ofstream(acl, std::ios::trunc)
                << "Nimba.TestNode\n\t root@LOCALHOST\t* rw\n\t UNAUTHENT\t* r\n";
        }
        ASSERT_EQ(refresh(), 0);
        qz_contact_t contact{QZ_CONTACT_IP, tcpPort(), const_cast<char*>("127.0.0.1")};
        mc_sess_hndl_t s = nullptr;
        ASSERT_EQ(mc_start_session_2(c.named ? &contact : nullptr, c.named ? 1 : 0,
                                     MC_SESSION_OPTS_LOCAL_SCOPE, &s),
                  0);
        {
            EventRecorder rec(s);
            reg(s, rec, nullptr, {"Hostname"}, "PowerStatus!=PowerStatus@P",
                MC_REG_OPTS_IMMED_EVAL);
            ASSERT_TRUE(rec.waitFor(2)) << rec.events().size() << " events";
            wbxd->stop(c.killed ? SIGKILL : SIGTERM);
            EXPECT_EQ(rec.dispatchResult(), MC_ECONNLOST);
            auto ev = rec.events();
            ASSERT_GE(ev.size(), 2u);
            std::map<std::string, std::string> hostOf;  // handle -> Hostname, as reported
            for (size_t i = 0; i < 2; ++i) hostOf[handleText(ev[i].handle)] = ev[i].values.back();
            std::set<std::string> unreachable;
            for (size_t i = 2; i < ev.size(); ++i) {
                EXPECT_EQ(ev[i].errnum, MC_ENODE_UNREACHABLE);
                EXPECT_EQ(ev[i].flags & MC_EVENT_UNASSIGN, MC_EVENT_UNASSIGN);
                EXPECT_EQ(ev[i].node, "127.0.0.1");
                EXPECT_EQ(ev[i].names, (std::vector<std::string>{"PowerStatus", "Hostname"}));
                EXPECT_EQ(hostOf[handleText(ev[i].handle)], ev[i].values.back());
                unreachable.insert(ev[i].values.back());
            }
            if (c.named) {
                EXPECT_EQ(ev.size(), 4u);
                EXPECT_EQ(unreachable, (std::set<std::string>{"h1", "h2"}));
            } else {
                EXPECT_EQ(ev.size(), 2u);
            }
        }
        mc_end_session_1(s);
        rm->stop(SIGKILL);
    }
}

TEST(WbxFaults, KilledServingDaemonFailsThePendingRequest) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session s;
    qz_resource_handle_t a = define(s.get(), kClass, "a", "h");
    int32_t errnum = -1;
    std::thread caller([&] {
        mc_action_rsp_t* r = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(mc_invoke_action_bp_1(s.get(), &r, &n, &a, "Hang", nullptr), 0);
        if (r && n > 0) errnum = r[0].mc_error.mc_errnum;
        mc_free_response_1(r);
    });
    std::string marker = nimba::rooted("/var/qz/run/wbx_test_rm.hang");
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(marker); }));
    rm->stop(SIGKILL);
    caller.join();
    EXPECT_EQ(errnum, MC_ESERVER_GONE);
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_ERM_NOT_RUNNING);
    // A request by the handle while the class is not served: its daemon is not running; the
    // resource is not said to be gone.
    EXPECT_EQ(setHostname(s.get(), a, "h2"), MC_ERM_NOT_RUNNING);
}

TEST(WbxEndToEnd, HandlersThatWaitForEachOtherRunAtOnce) {
    // Each Meet keeps its request thread until six wait at once: the daemon must read and start
    // the later requests while the earlier ones' handlers wait, from many clients and from many
    // calls on one client's connection alike.
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Session first;
    qz_resource_handle_t a = define(first.get(), kClass, "a", "h");
    constexpr uint32_t kCallers = 6;
    for (bool oneSession : {false, true}) {
        SCOPED_TRACE(oneSession ? "one session" : "a session each");
        std::vector<std::unique_ptr<Session>> sessions(oneSession ? 0 : kCallers);
        for (auto& s : sessions) s = std::make_unique<Session>();
        std::vector<uint32_t> met(kCallers, 0);
        std::vector<std::thread> callers;
        for (uint32_t i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                mc_sess_hndl_t s = oneSession ? first.get() : sessions[i]->get();
                qz_structured_data_t* in = qz_sd_new(1);
                in->elements[0].data_type = QZ_UINT32;
                in->elements[0].value.val_uint32 = kCallers;
                mc_action_rsp_t* r = nullptr;
                uint32_t n = 0;
                EXPECT_EQ(mc_invoke_action_bp_1(s, &r, &n, &a, "Meet", in), 0);
                qz_sd_free(in);
                if (r && n == 1 && r[0].mc_error.mc_errnum == 0 && r[0].mc_count == 1) {
                    met[i] = r[0].mc_data[0]->elements[0].value.val_uint32;
                }
                mc_free_response_1(r);
            });
        }
        for (auto& t : callers) t.join();
        EXPECT_EQ(met, std::vector<uint32_t>(kCallers, kCallers));
    }
}

TEST(WbxFaults, AHandleIsNotGoneWhileItsDaemonHasNotAttachedToARestartedWbxd) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    qz_resource_handle_t a{};
    {
        Session s;
        a = define(s.get(), kClass, "a", "h");
    }
    // wbxd goes, and its daemon goes while wbxd is away: the new wbxd knows neither the handle
    // nor a daemon that holds it, only that the class was served.
    wbxd->stop(SIGKILL);
    rm->stop(SIGKILL);
    wbxd = startWbxd();
    Session s;
    EXPECT_EQ(setHostname(s.get(), a, "h2"), MC_ERM_NOT_RUNNING);
    // Once the class is served again its daemon answers for the handle (the test daemon keeps
    // no resources across a restart).
    rm = startTestRm();
    EXPECT_EQ(setHostname(s.get(), a, "h2"), MC_ERSRC_GONE);
}

TEST(WbxFaults, RequestDeadlineAnswersNotResponding) {
    auto wbxd = startWbxd({"WBX_REQUEST_TIMEOUT_MS=800"});
    auto rm = startTestRm();
    Session s;
    qz_resource_handle_t a = define(s.get(), kClass, "a", "h");
    mc_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(mc_invoke_action_bp_1(s.get(), &r, &n, &a, "Hang", nullptr), 0);
    ASSERT_GE(n, 1u);
    EXPECT_EQ(r[0].mc_error.mc_errnum, MC_ENOT_RESPONDING);
    mc_free_response_1(r);
    // The daemon still serves everything else.
    EXPECT_EQ(enumerate(s.get(), nullptr).size(), 1u);
}

namespace {

int rawConnect() {
    int fd = nimba::wbx::connectLocal();
    EXPECT_GE(fd, 0);
    return fd;
}

// Waits until wbxd closed the connection (read gives end of stream or an error).
bool closedByPeer(int fd) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

std::string hello() {
    return nimba::wbx::frame(nimba::wbx::Kind::Hello, 0, [](nimba::codec::Writer& w) {
        w.u8(1);
        w.u32(1);
        w.string(std::string_view("raw"));
    });
}

std::string request(const nimba::wbx::Request& q, uint32_t id) {
    return nimba::wbx::frame(nimba::wbx::Kind::Request, id,
                             [&](nimba::codec::Writer& w) { nimba::wbx::encodeRequest(w, q); });
}

}  // namespace

TEST(WbxFaults, GarbageStalledAndFloodingPeersLoseOnlyTheirConnection) {
    auto wbxd = startWbxd({"WBX_FRAME_TIMEOUT_MS=500", "WBX_MAX_OUTPUT_BYTES=65536"});
    auto rm = startTestRm();
    Session s;
    define(s.get(), kClass, "a", "h");

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string oversize = "\xff\xff\xff\x7f";
    std::string halfFrame = hello().substr(0, 7);
    std::string beforeHello = request(nimba::wbx::Request{}, 1);
    std::string garbageBody = "\x06\x00\x00\x00\x63\x01\x02\x03\x04\x05";
    Case cases[] = {{"oversized length", oversize},
                    {"half a frame, then silence", halfFrame},
                    {"request before hello", beforeHello},
                    {"unknown message kind", garbageBody},
                    {"hello then garbage", hello() + std::string("\x09\x00\x00\x00\x02\x01", 6) +
                                               std::string(7, '\xAB')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawConnect();
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_TRUE(closedByPeer(fd));
        ::close(fd);
        EXPECT_EQ(mc_ping_1(s.get()), 0);
        EXPECT_EQ(enumerate(s.get(), nullptr).size(), 1u);
    }

    // A client that sends requests and never reads the answers.
    int fd = rawConnect();
    std::string h = hello();
    ASSERT_GT(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), 0);
    nimba::wbx::Request q;
    q.op = nimba::wbx::Op::ListClasses;
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += request(q, static_cast<uint32_t>(i + 1));
    bool cut = false;
    for (int round = 0; round < 2000 && !cut; ++round) {
        cut = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) < 0;
        if (round % 50 == 0) {
            EXPECT_EQ(mc_ping_1(s.get()), 0);
        }
    }
    EXPECT_TRUE(cut) << "wbxd keeps answering a client that does not read";
    ::close(fd);
    EXPECT_EQ(mc_ping_1(s.get()), 0);
    EXPECT_EQ(enumerate(s.get(), nullptr).size(), 1u);
}

// A client that stopped reading while its daemon goes: the event that ends each of its
// registrations takes its queued output over the limit in the middle of them, and its
// connection ends there. wbxd goes on with the daemon's other registrations (it no longer walks
// the ones the closed client took with it) and serves the next clients and the daemon again.
TEST(WbxFaults, AClientDroppedWhileItsRegistrationsEndWithTheirDaemonLeavesWbxdServing) {
    auto wbxd = startWbxd({"WBX_MAX_OUTPUT_BYTES=4096"});
    auto rm = startTestRm();
    Session s;
    define(s.get(), kClass, "a", "h");
    Session watching;
    EventRecorder rec(watching.get());
    ASSERT_NE(reg(watching.get(), rec, "Name == \"a\"", {"Name"}, "PowerStatus!=PowerStatus@P",
                  MC_REG_OPTS_NONE),
              0u);

    // The registrations, eight to a write (what wbxd queues to the daemon stays under the
    // limit too); their answers are read, then nothing more.
    constexpr uint32_t kRegs = 64, kBatch = 8;
    int fd = rawConnect();
    nimba::wbx::FrameReader in(fd);
    auto answered = [&](uint32_t count) {
        for (uint32_t ends = 0; ends < count;) {
            std::string body;
            if (!in.read(&body, std::chrono::seconds(30))) return false;
            nimba::codec::Reader r(body);
            if (nimba::wbx::decodeHeader(r).kind == nimba::wbx::Kind::End) ++ends;
        }
        return true;
    };
    std::string h = hello();
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    ASSERT_TRUE(answered(1));
    for (uint32_t id = 1; id <= kRegs; id += kBatch) {
        std::string out;
        for (uint32_t k = id; k < id + kBatch; ++k) {
            nimba::wbx::Request q;
            q.op = nimba::wbx::Op::RegEvent;
            q.className = kClass;
            q.select = "Name == \"a\"";
            q.names = {"Name"};
            q.expression = "PowerStatus!=PowerStatus@P";
            out += request(q, k);
        }
        ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(out.size()));
        ASSERT_TRUE(answered(kBatch)) << "the connection ended before registration " << id;
    }

    rm->stop(SIGKILL);
    EXPECT_TRUE(closedByPeer(fd));
    ::close(fd);
    // The other client's registration ended too, and wbxd still serves.
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.events()[0].errnum, MC_ERM_NOT_RUNNING);
    EXPECT_TRUE(wbxd->running());
    EXPECT_EQ(mc_ping_1(s.get()), 0);
    rm = startTestRm();
    EXPECT_EQ(enumerateError(s.get(), kClass), 0);
}

TEST(WbxFaults, FuzzedFrameStreams) {
    auto wbxd = startWbxd({"WBX_FRAME_TIMEOUT_MS=300"});
    auto rm = startTestRm();
    Session s;
    qz_resource_handle_t a = define(s.get(), kClass, "a", "h");

    // Valid frames of every request kind, then mutated copies of them.
    std::vector<std::string> seeds;
    for (uint8_t op = 1; op <= nimba::wbx::kLastOp; ++op) {
        nimba::wbx::Request q;
        q.op = static_cast<nimba::wbx::Op>(op);
        q.className = kClass;
        q.hasHandle = true;
        q.handle = a;
        q.select = "Name == \"a\"";
        q.names = {"Name", "Hostname"};
        q.action = "Echo";
        q.expression = "PowerStatus!=PowerStatus@P";
        q.subsystem = "none";
        q.object = 17;
        seeds.push_back(request(q, op));
    }
    std::mt19937 rng(20240601);
    for (int conn = 0; conn < 150; ++conn) {
        int fd = rawConnect();
        std::string stream = hello();
        for (int f = 0; f < 12; ++f) {
            std::string frame = seeds[rng() % seeds.size()];
            int flips = static_cast<int>(rng() % 6);
            for (int i = 0; i < flips; ++i) {
                size_t at = 4 + rng() % (frame.size() - 4);  // the length stays, the body varies
                frame[at] = static_cast<char>(rng());
            }
            stream += frame;
        }
        ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        closedByPeer(fd);
        ::close(fd);
    }
    EXPECT_TRUE(wbxd->running());
    EXPECT_TRUE(rm->running());
    EXPECT_EQ(mc_ping_1(s.get()), 0);
    // The fuzzed requests may have defined or undefined resources; serving goes on.
    EXPECT_EQ(enumerateError(s.get(), kClass), 0);
}

TEST(WbxEndToEnd, SecondDaemonForAServedClassIsRefused) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    Process second({testRmPath()}, {"WBX_TEST_RM_NAME=Nimba.TestRM2"});
    EXPECT_NE(second.wait(), 0);
    EXPECT_TRUE(rm->running());
    Session s;
    EXPECT_EQ(enumerateError(s.get(), kClass), 0);
}

TEST(WbxEndToEnd, SubsystemStopAndRejoinAfterWbxdRestart) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    // wbxd restarts: the daemon attaches again by itself.
    EXPECT_EQ(wbxd->stop(), 0);
    wbxd = startWbxd();
    EXPECT_TRUE(waitUntil([] { return classServed(kClass); }));
    EXPECT_TRUE(rm->running());

    char host[VORL_HOST_LEN] = "";
    char sub[VORL_SUBSYS_LEN] = "Nimba.TestRM";
    vorl_request req{};
    req.object = VORL_OBJ_SUBSYSTEM;
    req.action = VORL_ACTION_STOP;
    char reply[474];
    int len = sizeof reply, cont = 3;
    EXPECT_EQ(vorlsrqt(host, sub, 0, &req, &len, reply, 0, &cont), 0);
    EXPECT_EQ(rm->wait(), 0);
    Session s;
    EXPECT_EQ(enumerateError(s.get(), kClass), MC_ERM_NOT_RUNNING);
    char none[VORL_SUBSYS_LEN] = "Nimba.NoSuchRM";
    len = sizeof reply;
    EXPECT_NE(vorlsrqt(host, none, 0, &req, &len, reply, 0, &cont), 0);
}
