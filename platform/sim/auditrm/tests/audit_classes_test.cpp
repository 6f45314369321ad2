// Tests of the audit-log manager's classes in-process, through the framework's responses:
// definitions and their checks, unique names and templates, selections, records checked
// against their template, reading records back, removal, the fault switches, and everything
// surviving a restart on the same registry tree.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "audit_attrs.h"
#include "audit_faults.h"
#include "audit_log_class.h"
#include "audit_rm.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "rm/rm.h"
#include "template_class.h"

namespace {

using namespace ostrel_rmf;
using namespace auditrm;

// Drives the audit-log manager in one process and checks what its classes answer. Small builders
// make attribute values, records and field definitions; the helpers after them run one framework
// call each and reduce its response elements to handles, data and error ids, with 0 standing for
// no error. The fixture owns the manager, and each test starts from the log and template of
// defineJotl, because a record is checked against the template its log's name and template id
// select.
rm_attribute_value_t str(int32_t id, const char* s) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QZ_CHAR_PTR;
    // The text is borrowed, so it must outlive the attribute value; the cast only fits it to the
    // non-const field.
    v.rm_value.ptr_char = const_cast<char*>(s);
    return v;
}

rm_attribute_value_t u32(int32_t id, uint32_t n) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QZ_UINT32;
    v.rm_value.val_uint32 = n;
    return v;
}

struct SdFree {
    void operator()(qz_structured_data_t* sd) const { qz_sd_free(sd); }
};
using SdPtr = std::unique_ptr<qz_structured_data_t, SdFree>;

// A record of the JOTL shape: time, flags, template, node, then the given texts.
SdPtr record(int64_t time, uint32_t templateId, std::vector<const char*> texts) {
    // Four fixed elements precede the texts: two texts make a record of 6 elements, with the texts
    // at 4 and 5.
    SdPtr sd(qz_sd_new(static_cast<uint32_t>(4 + texts.size())));
    sd->elements[0].data_type = QZ_INT64;
    sd->elements[0].value.val_int64 = time;
    for (uint32_t i = 1; i < 4; ++i) sd->elements[i].data_type = QZ_UINT32;
    sd->elements[2].value.val_uint32 = templateId;
    sd->elements[3].value.val_uint32 = 5;
    for (size_t i = 0; i < texts.size(); ++i) {
        sd->elements[4 + i].data_type = QZ_CHAR_PTR;
        // Each text is a heap copy, so a caller's string may go away once the record is built.
        sd->elements[4 + i].value.ptr_char = strdup(texts[i]);
    }
    return sd;
}

// Field definitions of n text fields.
qz_array_t* textFields(uint32_t n) {
    // The caller frees the array with qz_array_free and QZ_SD_PTR_ARRAY, as defineJotl does.
    qz_array_t* a = qz_array_new(n);
    for (uint32_t i = 0; i < n; ++i) {
        qz_structured_data_t* fd = qz_sd_new(7);
        fd->elements[0].data_type = QZ_CHAR_PTR;
        fd->elements[0].value.ptr_char = strdup("field");
        fd->elements[1].data_type = QZ_UINT32;
        // TemplateClass::fieldTypes reads this element, so n definitions yield n entries of
        // QZ_CHAR_PTR.
        fd->elements[1].value.val_uint32 = QZ_CHAR_PTR;
        // Elements 2 to 6 are typed as numbers first, and 3 and 5 are then turned into texts. The
        // loop has to come before them, or it would set their types back to numbers.
        for (uint32_t k = 2; k < 7; ++k) fd->elements[k].data_type = QZ_UINT32;
        fd->elements[3].data_type = QZ_CHAR_PTR;
        fd->elements[3].value.ptr_char = strdup("label");
        fd->elements[5].data_type = QZ_CHAR_PTR;
        fd->elements[5].value.ptr_char = strdup("description");
        a->elements[i].ptr_sd = fd;
    }
    return a;
}

// The outcome of one define: the new handle, or the error id.
struct Defined {
    qz_resource_handle_t handle{};
    int32_t error = 0;
};

// Runs one definition and expects exactly one response element, which carries either an error or
// the new handle.
Defined define(RMRccp* cls, const std::vector<rm_attribute_value_t>& values) {
    RMDefineResourceResponse rsp;
    cls->defineResource(&rsp, nullptr, values.data(), static_cast<uint32_t>(values.size()));
    std::vector<RMResponseElement> els = rsp.takeElements();
    EXPECT_EQ(els.size(), 1u);
    Defined d;
    // EXPECT_EQ records a failure but does not stop the function, so an empty response has to be
    // caught before els[0] is read.
    if (els.empty()) return d;
    if (els[0].error) d.error = els[0].error->cu_error_id;
    if (els[0].hasHandle) d.handle = els[0].handle;
    return d;
}

// The handles a selection finds, or the error id (as a negative count) of a refusal.
struct Found {
    std::vector<qz_resource_handle_t> handles;
    int32_t error = 0;
};

Found select(RMRccp* cls, const char* sel) {
    RMEnumResourcesResponse rsp;
    cls->enumerateSelectResources(&rsp, sel);
    Found f;
    // Handles and errors arrive as elements of one response; elements of other kinds are passed
    // over.
    for (RMResponseElement& e : rsp.takeElements()) {
        if (e.op == RMResponseOp::AddHandle) f.handles.push_back(e.handle);
        if (e.op == RMResponseOp::Error) f.error = e.error->cu_error_id;
    }
    return f;
}

// The elements of an action's answer: result data and error ids.
struct Answer {
    std::vector<RMOwnedValue> data;
    std::vector<int32_t> errors;
};

// Runs one action on a resource and sorts its response by element kind. A null input is passed on
// as it is, which the "no input" case relies on.
Answer act(RMRcp* rcp, int32_t index, const qz_structured_data_t* in) {
    RMActionResponse rsp;
    rcp->invokeAction(&rsp, index, in);
    // The action must have finished its response by the time invokeAction returns, since the
    // elements are taken right after.
    EXPECT_TRUE(rsp.isComplete());
    Answer a;
    for (RMResponseElement& e : rsp.takeElements()) {
        // The data is moved out because the elements are temporary and end with the loop.
        if (e.op == RMResponseOp::ActionResult) a.data.push_back(std::move(e.data));
        if (e.op == RMResponseOp::ActionError) a.errors.push_back(e.error->cu_error_id);
    }
    return a;
}

uint32_t recordCount(RMRcp* rcp) {
    RMAttributeValueResponse rsp;
    int32_t id = kLogRecordCount;
    rcp->getAttributeValues(&rsp, &id, 1);
    for (RMResponseElement& e : rsp.takeElements())
        if (e.op == RMResponseOp::Values && !e.values.empty())
            return e.values[0].value.value().val_uint32;
    // No count came back. The largest value is returned instead of 0, so that a failed read cannot
    // pass for an empty log.
    return ~0u;
}

class AuditClasses : public ::testing::Test {
  protected:
    void SetUp() override { open(); }
    // Assigning to rm_ would build the new manager before destroying the old one. The restart test
    // therefore resets rm_ first, so that two managers never exist side by side.
    void open() { rm_ = std::make_unique<AuditRmcp>(); }
    // A log "JOTL" and its two-field template 0.
    RMRcp* defineJotl() {
        Defined log = define(rm_->logClass(),
                             {str(kLogName, "JOTL"), str(kLogMessageCatalog, "XELO.JOTL.cat"),
                              u32(kLogMessageSet, 1), u32(kLogDescriptionId, 6)});
        EXPECT_EQ(log.error, 0);
        rm_attribute_value_t fds{};
        fds.rm_attribute_id = kTplFieldDefinitions;
        fds.rm_data_type = QZ_SD_PTR_ARRAY;
        fds.rm_value.ptr_array = textFields(2);
        Defined tpl = define(rm_->templateClass(),
                             {u32(kTplTemplateId, 0), str(kTplSubsystem, "JOTL"), fds,
                              u32(kTplFormatMessageId, 0), str(kTplFormatMessageText, "[%s] %s")});
        // The attribute value only points at the array, so it is freed after define has returned.
        qz_array_free(QZ_SD_PTR_ARRAY, fds.rm_value.ptr_array);
        EXPECT_EQ(tpl.error, 0);
        // The pointer is looked up in this manager and must not be used after rm_ is reset; only
        // the handle carries over a restart.
        return rm_->logClass()->findRcpByHandle(log.handle);
    }
    std::unique_ptr<AuditRmcp> rm_;
};

TEST_F(AuditClasses, DefinitionsAreCheckedAndNamesAreUnique) {
    ASSERT_NE(defineJotl(), nullptr);
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> values;
        int32_t error;
    };
    // The cases run in order on one manager, and accepted names stay defined. "same name again"
    // fails because defineJotl has already made "JOTL". The last name would, if put into a
    // selection unquoted, read as a second condition matching "JOTL" and be refused as a
    // duplicate; error 0 shows that it is treated as plain text.
    const Case cases[] = {
        {"same name again", {str(kLogName, "JOTL")}, kErrDuplicate},
        {"another name", {str(kLogName, "OTHER")}, 0},
        {"no name", {u32(kLogMessageSet, 1)}, kErrMissingRequired},
        {"name of the wrong type", {u32(kLogName, 1)}, RM_COMMON_ERR_DATA_TYPE},
        {"read-only handle given",
         {str(kLogName, "X1"), str(kLogResourceHandle, "x")},
         RM_COMMON_ERR_BAD_ATTR_ID},
        {"unknown attribute id", {str(kLogName, "X2"), u32(9, 1)}, RM_COMMON_ERR_BAD_ATTR_ID},
        {"negative attribute id", {str(kLogName, "X3"), u32(-1, 1)}, RM_COMMON_ERR_BAD_ATTR_ID},
        {"attribute named twice",
         {str(kLogName, "X4"), str(kLogName, "X5")},
         RM_COMMON_ERR_BAD_ATTR_ID},
        {"a name holding quotes", {str(kLogName, "J\" || Name == \"JOTL")}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(define(rm_->logClass(), c.values).error, c.error) << c.what;

    struct Sel {
        const char* select;
        size_t found;
        bool error;
    };
    // The third selection is one quoted string with escaped quotes inside, so it finds the single
    // log whose name holds quotes and not "JOTL". The last one lacks its value and must be
    // reported as an error, not as an empty result.
    const Sel sels[] = {{"Name == \"JOTL\"", 1, false},
                        {"Name == \"NONE\"", 0, false},
                        {"Name == \"J\\\" || Name == \\\"JOTL\"", 1, false},
                        {"Name ==", 0, true}};
    for (const Sel& s : sels) {
        Found f = select(rm_->logClass(), s.select);
        EXPECT_EQ(f.handles.size(), s.found) << s.select;
        EXPECT_EQ(f.error != 0, s.error) << s.select;
    }
    // The single forms & and = are accepted here just like && and ==.
    EXPECT_EQ(select(rm_->templateClass(), "Subsystem==\"JOTL\" & TemplateId=0").handles.size(),
              1u);

    // The "duplicates" switch lets a second one through (for tests of the clients).
    FaultSwitches f;
    ASSERT_TRUE(parseFaults("duplicates", &f));
    rm_->faults().set(f);
    EXPECT_EQ(define(rm_->logClass(), {str(kLogName, "JOTL")}).error, 0);
    // One of the two comes from defineJotl, the other from the definition just let through.
    EXPECT_EQ(select(rm_->logClass(), "Name == \"JOTL\"").handles.size(), 2u);
}

TEST_F(AuditClasses, RecordsAreCheckedAgainstTheirTemplate) {
    RMRcp* log = defineJotl();
    ASSERT_NE(log, nullptr);
    struct Case {
        const char* what;
        SdPtr in;
        int32_t error;  // 0: kept
    };
    // Template 0 has two text fields, so only a record with exactly two texts fits: one or three
    // texts give kErrBadRecord. An unknown template id has an error of its own, kErrNoTemplate.
    Case cases[] = {
        {"a record of the template", record(1000, 0, {"TOLMRM", "text"}), 0},
        {"one field short", record(1000, 0, {"TOLMRM"}), kErrBadRecord},
        {"one field too many", record(1000, 0, {"a", "b", "c"}), kErrBadRecord},
        {"no template 7", record(1000, 7, {"a", "b"}), kErrNoTemplate},
        {"no input", nullptr, kErrBadRecord},
    };
    cases[0].in->elements[0].value.val_int64 = 1;
    SdPtr wrongType = record(1000, 0, {"a", "b"});
    // The old text is freed while the element still holds its pointer; the number stored next
    // would overwrite it.
    qz_value_free(QZ_CHAR_PTR, wrongType->elements[5].value);
    wrongType->elements[5].data_type = QZ_UINT32;
    // The record now has the right number of fields but a number where the template wants a text,
    // so the type check alone must refuse it.
    wrongType->elements[5].value.val_uint32 = 3;
    uint32_t kept = 0;
    for (Case& c : cases) {
        Answer a = act(log, kAddRecord, c.in.get());
        if (c.error == 0) {
            ++kept;
            EXPECT_TRUE(a.errors.empty()) << c.what;
            ASSERT_EQ(a.data.size(), 1u) << c.what;
        } else {
            EXPECT_EQ(a.errors, std::vector<int32_t>{c.error}) << c.what;
        }
    }
    EXPECT_EQ(act(log, kAddRecord, wrongType.get()).errors, std::vector<int32_t>{kErrBadRecord});
    // Just the first case was accepted, so the count is 1: a refused record leaves nothing behind.
    EXPECT_EQ(recordCount(log), kept);
    // 5 is not the index of an action here, so the framework answers with its own error.
    EXPECT_EQ(act(log, 5, nullptr).errors, std::vector<int32_t>{RM_COMMON_ERR_ACTION_INDEX});
}

TEST_F(AuditClasses, RecordsAreReadBackInOrderAndSurviveARestart) {
    RMRcp* log = defineJotl();
    ASSERT_NE(log, nullptr);
    // The handle is copied, because log belongs to the manager that is about to be destroyed.
    qz_resource_handle_t handle = *log->getResourceHandle();
    for (int i = 0; i < 5; ++i) {
        std::string text = "entry " + std::to_string(i);
        ASSERT_TRUE(act(log, kAddRecord, record(i, 0, {"C", text.c_str()}).get()).errors.empty());
    }
    rm_.reset();
    open();
    log = rm_->logClass()->findRcpByHandle(handle);
    ASSERT_NE(log, nullptr) << "the log is found again after a restart";
    EXPECT_EQ(recordCount(log), 5u);
    // Adding after the restart shows that new records go behind the old ones: the first case below
    // expects "entry 5" last.
    ASSERT_TRUE(act(log, kAddRecord, record(5, 0, {"C", "entry 5"}).get()).errors.empty());

    struct Case {
        uint32_t first, count;
        std::vector<std::string> texts;
    };
    // Each case gives the first record, counted from 0, and how many to read, where 0 means up to
    // the end. Of six records, {4, 0} yields entries 4 and 5, and {1, 2} yields entries 1 and 2. A
    // start past the end, such as 9, gives an empty answer and no failure.
    const Case cases[] = {
        {0, 0, {"entry 0", "entry 1", "entry 2", "entry 3", "entry 4", "entry 5"}},
        {4, 0, {"entry 4", "entry 5"}},
        {1, 2, {"entry 1", "entry 2"}},
        {9, 0, {}}};
    for (const Case& c : cases) {
        SdPtr in(qz_sd_new(2));
        in->elements[0].data_type = QZ_UINT32;
        in->elements[0].value.val_uint32 = c.first;
        in->elements[1].data_type = QZ_UINT32;
        in->elements[1].value.val_uint32 = c.count;
        Answer a = act(log, kGetRecords, in.get());
        std::vector<std::string> texts;
        for (const RMOwnedValue& v : a.data)
            texts.push_back(v.value().ptr_sd->elements[5].value.ptr_char);
        EXPECT_EQ(texts, c.texts) << c.first << "+" << c.count;
    }
}

TEST_F(AuditClasses, UndefineRemovesTheLogAndItsRecords) {
    RMRcp* log = defineJotl();
    ASSERT_NE(log, nullptr);
    qz_resource_handle_t handle = *log->getResourceHandle();
    ASSERT_TRUE(act(log, kAddRecord, record(1, 0, {"C", "t"}).get()).errors.empty());
    RMUndefineResourcesResponse rsp;
    // The same handle is given twice: the first removal succeeds, and the second then finds
    // nothing and reports a bad handle. This shows that each handle gets its own result, in order,
    // and that one failure does not spoil the others.
    qz_resource_handle_t handles[2] = {handle, handle};
    rm_->logClass()->undefineResources(&rsp, nullptr, handles, 2);
    std::vector<int32_t> results;
    for (RMResponseElement& e : rsp.takeElements())
        if (e.op == RMResponseOp::HandleResult)
            results.push_back(e.error ? e.error->cu_error_id : 0);
    EXPECT_EQ(results, (std::vector<int32_t>{0, RM_COMMON_ERR_BAD_HANDLE}));
    EXPECT_EQ(rm_->logClass()->findRcpByHandle(handle), nullptr);
    EXPECT_TRUE(select(rm_->logClass(), "Name == \"JOTL\"").handles.empty());
    // The records live in a table of their own, so it is checked separately that they went with
    // the log.
    EXPECT_EQ(rm_->records()->getRowCount(), 0u);
    // A new "JOTL" may be defined now.
    EXPECT_EQ(define(rm_->logClass(), {str(kLogName, "JOTL")}).error, 0);
}

TEST_F(AuditClasses, FaultSwitches) {
    RMRcp* log = defineJotl();
    ASSERT_NE(log, nullptr);
    // Sets the switches through the class action, as a client would, and returns the first error
    // id, or 0 when there is none.
    auto setFaults = [&](const char* text) {
        SdPtr in(qz_sd_new(1));
        in->elements[0].data_type = QZ_CHAR_PTR;
        in->elements[0].value.ptr_char = strdup(text);
        RMActionResponse rsp;
        rm_->logClass()->invokeClassAction(&rsp, kSetFaults, in.get());
        for (RMResponseElement& e : rsp.takeElements())
            if (e.op == RMResponseOp::ActionError) return e.error->cu_error_id;
        return 0;
    };
    EXPECT_EQ(setFaults("error"), 0);
    EXPECT_EQ(act(log, kAddRecord, record(1, 0, {"C", "t"}).get()).errors,
              std::vector<int32_t>{kErrFault});
    // Each string replaces the whole set: "error" is off again from here, so the add below fails
    // with MC_EPERM and no longer with kErrFault.
    EXPECT_EQ(setFaults("deny"), 0);
    EXPECT_EQ(select(rm_->logClass(), "Name == \"JOTL\"").error, MC_EPERM);
    EXPECT_EQ(define(rm_->logClass(), {str(kLogName, "NEW")}).error, MC_EPERM);
    EXPECT_EQ(act(log, kAddRecord, record(1, 0, {"C", "t"}).get()).errors,
              std::vector<int32_t>{MC_EPERM});
    EXPECT_EQ(setFaults("bogus"), kErrBadFaults) << "a bad string changes nothing";
    // "deny" is still in force, which proves that the refused string left the earlier switches
    // alone.
    EXPECT_EQ(select(rm_->logClass(), "Name == \"JOTL\"").error, MC_EPERM);
    // The empty string turns all switches off, which makes selections work again.
    EXPECT_EQ(setFaults(""), 0);
    EXPECT_EQ(select(rm_->logClass(), "Name == \"JOTL\"").handles.size(), 1u);
    // Both adds above were refused, so neither may have stored its record.
    EXPECT_EQ(recordCount(log), 0u);

    struct Case {
        const char* text;
        bool ok;
        FaultSwitches want;
    };
    // Spaces around words and around the comma are accepted, as in " error , delay=250 ". A delay
    // without a number and an unknown word make the whole string fail.
    const Case cases[] = {
        {"", true, {}},
        {"deny", true, {true, false, 0, false, false}},
        {" error , delay=250 ", true, {false, true, 250, false, false}},
        {"die,duplicates", true, {false, false, 0, true, true}},
        {"delay=", false, {}},
        {"delay=abc", false, {}},
        {"refuse", false, {}},
    };
    for (const Case& c : cases) {
        FaultSwitches f;
        // The preset 99 serves both outcomes: a good string must replace it, so "" gives 0 and
        // "delay=250" gives 250, while a refused string must leave it at 99.
        f.delayMs = 99;
        ASSERT_EQ(parseFaults(c.text, &f), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(f.delayMs, 99u) << "unchanged on failure";
            continue;
        }
        EXPECT_EQ(f.deny, c.want.deny) << c.text;
        EXPECT_EQ(f.error, c.want.error) << c.text;
        EXPECT_EQ(f.delayMs, c.want.delayMs) << c.text;
        EXPECT_EQ(f.die, c.want.die) << c.text;
        EXPECT_EQ(f.duplicates, c.want.duplicates) << c.text;
    }
}

}  // namespace
