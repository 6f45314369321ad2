// The WBX side of the logging library: the environment's sessions, the lookup (and, when
// missing, the definition) of the audit-log resource "JOTL" of XELO.AuditLog and of its record
// template of XELO.AuditLogTemplate, and the writing of one information entry as one
// "AddRecord" on that resource.
//
// A session is open only during jotl_init's lookup and during one record. Records of one
// environment run one at a time under _record_lock (session, handle check, "AddRecord",
// session end), so no record ends or reuses a session another record is using; the field
// writes take _lock briefly, never across a WBX call.
//
// Two programs starting at once may both find no "JOTL" and both define it. The audit-log
// manager refuses a second resource of the same name (and a second template of the same
// subsystem and id), so the loser's definition fails; the loser then looks again and takes the
// one that exists. A session whose end fails is forgotten all the same, so the next record
// opens a fresh one. Every value enters a select string through qz_select_quote.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <memory>
#include <string>

#include "jotl_env.h"
#include "qz/select.h"
#include "qz/values.h"

namespace {

const char kSccs[] = "audit_log_writer.cpp 1.0";
const char kAuditLogClass[] = "XELO.AuditLog";
const char kTemplateClass[] = "XELO.AuditLogTemplate";
const char kSubsystem[] = "JOTL";
// Selects of this size or more are refused, so the longest one used has 254 characters, leaving
// room for a terminator.
const size_t kSelectBufferSize = 255;
const size_t kTextBufferSize = 512;

// WBX responses go back through the library's own release call. unique_ptr runs the deleter only
// for a non-null pointer, so a call that gave no response needs no special case.
struct ResponseFree {
    void operator()(void* p) const noexcept { mc_free_response_1(p); }
};
template <typename T>
using Response = std::unique_ptr<T, ResponseFree>;

struct SdFree {
    void operator()(qz_structured_data_t* sd) const noexcept { qz_sd_free(sd); }
};
using SdPtr = std::unique_ptr<qz_structured_data_t, SdFree>;

struct ArrayFree {
    void operator()(qz_array_t* a) const noexcept { qz_array_free(QZ_SD_PTR_ARRAY, a); }
};
using SdArrayPtr = std::unique_ptr<qz_array_t, ArrayFree>;

// Keeps null pointers out of the "%s" arguments of the traces, where they would be undefined
// behaviour.
const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }
const char* textOf(const mc_errnum_t& e) { return e.mc_error_msg != nullptr ? e.mc_error_msg : ""; }

// Stores the pointers without copying, so name and value must outlive the WBX call that takes the
// attribute. The const_cast is there because the structure's fields are not const.
mc_attribute_t attr(const char* name, int32_t id, const char* value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_id = id;
    a.mc_at_dtype = QZ_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(value);
    return a;
}

// Chosen by the type of the value, which is why callers write 0u: a plain 0 converts equally well
// to a null pointer and would be ambiguous.
mc_attribute_t attr(const char* name, int32_t id, uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_id = id;
    a.mc_at_dtype = QZ_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}

// Stores a heap copy, so the caller's text may go away afterwards; null becomes an empty string.
// False means no memory, and the element then holds a null pointer, so the structure must not be
// sent. The index must lie within the size given to qz_sd_new.
bool setString(qz_structured_data_t* sd, uint32_t i, const char* text) {
    sd->elements[i].data_type = QZ_CHAR_PTR;
    sd->elements[i].value.ptr_char = strdup(text != nullptr ? text : "");
    return sd->elements[i].value.ptr_char != nullptr;
}

void setUint32(qz_structured_data_t* sd, uint32_t i, uint32_t v) {
    sd->elements[i].data_type = QZ_UINT32;
    sd->elements[i].value.val_uint32 = v;
}

// One field definition of the template: name, data type, label number and text, description
// number and text, and a final 0, the texts being the built-in defaults of JOTL_set.
SdPtr fieldDefinition(int nameMsg, int labelMsg, int descMsg) {
    SdPtr sd(qz_sd_new(7));
    if (!sd) return nullptr;
    // The message numbers index the table of built-in texts directly, so they must be valid
    // positions in it.
    bool ok = setString(sd.get(), 0, cu_mesgtbl_JOTL_set[nameMsg]);
    // Here the type code is itself the value: it declares the field to be a string, as elements 4
    // and 5 of the record are in buildRecord.
    setUint32(sd.get(), 1, QZ_CHAR_PTR);
    setUint32(sd.get(), 2, static_cast<uint32_t>(labelMsg));
    // setString stands before "&& ok" so that it runs even after an earlier failure and the
    // element is filled in either way; the other order would skip it.
    ok = setString(sd.get(), 3, cu_mesgtbl_JOTL_set[labelMsg]) && ok;
    setUint32(sd.get(), 4, static_cast<uint32_t>(descMsg));
    ok = setString(sd.get(), 5, cu_mesgtbl_JOTL_set[descMsg]) && ok;
    setUint32(sd.get(), 6, 0);
    // The conditional expression gets no implicit move, and unique_ptr cannot be copied, so the
    // move is spelled out. On failure sd frees the half-filled structure.
    return ok ? std::move(sd) : nullptr;
}

SdArrayPtr fieldDefinitions() {
    SdArrayPtr array(qz_array_new(2));
    if (!array) return nullptr;
    // Each row holds the message numbers of name, label and description; the first field takes 7,
    // 8 and 9.
    const int msgs[2][3] = {{7, 8, 9}, {10, 11, 12}};
    for (uint32_t i = 0; i < 2; ++i) {
        SdPtr fd = fieldDefinition(msgs[i][0], msgs[i][1], msgs[i][2]);
        if (!fd) return nullptr;
        // release() gives up ownership, since fd's destructor would otherwise free a definition
        // the array still points to.
        array->elements[i].ptr_sd = fd.release();
    }
    return array;
}

// The template's select string, or "" when it does not fit the lookup's buffer.
std::string templateSelect() {
    // The template id 0 here must agree with the TemplateId that defineTemplate sends and the one
    // keepTemplateId stores; change the three together.
    std::string s =
        "Subsystem==" + qz::select::quote(kSubsystem) + " & TemplateId=" + std::to_string(0);
    return s.size() < kSelectBufferSize ? s : std::string();
}

// Defines the template; true when WBX answered without error.
bool defineTemplate(qz_jotl_t* env) {
    // Must live until the define call has returned, because attrs[2] holds only a raw pointer to
    // the array.
    SdArrayPtr fds = fieldDefinitions();
    if (!fds) {
        jotl::trace("\tno memory for the template's field definitions\n");
        return false;
    }
    mc_attribute_t attrs[5] = {attr("TemplateId", -1, 0u),
                               attr("Subsystem", -1, kSubsystem),
                               {},
                               attr("FormatMessageId", -1, 0u),
                               attr("FormatMessageText", -1, "[%s] %s")};
    // Filled by hand because attr() covers only strings and 32-bit numbers.
    attrs[2].mc_at_name = const_cast<char*>("FieldDefinitions");
    attrs[2].mc_at_id = -1;
    attrs[2].mc_at_dtype = QZ_SD_PTR_ARRAY;
    attrs[2].mc_at_value.ptr_array = fds.get();

    mc_define_rsp_t* raw = nullptr;
    int rc = mc_define_resource_bp_1(env->_wbx_session, &raw, kTemplateClass, attrs, 5, nullptr);
    // Takes ownership before the result is looked at, so each return below frees the response.
    Response<mc_define_rsp_t> rsp(raw);
    if (rc != 0) {
        jotl::trace("\tmc_define_resource_bp() returned %d\n", rc);
        jotl::storeError(env, __LINE__);
        jotl::dumpLibraryError(__FILE__, __LINE__, "_setOrCreateAuditLogTemplateInstance", kSccs);
        return false;
    }
    // A result of 0 only says that the call went through; the definition can still have been
    // refused, which the response's own error shows. A missing response counts as a failure and is
    // traced as -1.
    if (!rsp || rsp->mc_error.mc_errnum != 0) {
        jotl::trace(
            "\tmc_define_resource_bp response error\n mc_error.mc_errnum == [%d]\n "
            "mc_error.mc_error_msg=[%s]",
            rsp ? rsp->mc_error.mc_errnum : -1, rsp ? textOf(rsp->mc_error) : "no response");
        return false;
    }
    return true;
}

// Takes the same lock under which buildRecord reads the id.
void keepTemplateId(qz_jotl_t* env) {
    jotl::MutexLock lock(&env->_lock);
    env->_auditlog_template_id = 0;
}

// Enumerates the audit-log resources named by the select string. Answers the call's result;
// *rsp is the response (may be NULL).
int enumerateAuditLogs(qz_jotl_t* env, const std::string& select,
                       Response<mc_enumerate_rsp_t>* rsp) {
    mc_enumerate_rsp_t* raw = nullptr;
    uint32_t count = 0;
    int rc = mc_enumerate_resources_bp_1(env->_wbx_session, &raw, &count, kAuditLogClass,
                                         select.c_str());
    // count is the number of responses, not of handles; the handles are counted by mc_count inside
    // the response. With no responses the caller gets null, and the next line frees whatever the
    // library still handed back.
    rsp->reset(count > 0 ? raw : nullptr);
    if (count == 0 && raw != nullptr) mc_free_response_1(raw);
    return rc;
}

// Handle and flag change under one lock, so a thread holding _lock never sees a new handle with
// the old flag.
void keepHandle(qz_jotl_t* env, const qz_resource_handle_t& h) {
    jotl::MutexLock lock(&env->_lock);
    env->_auditlog_hndl = h;
    env->_auditlog_hndl_is_invalid = 0;
}

// Only the flag changes; the stored handle keeps its old value.
void markInvalid(qz_jotl_t* env) {
    jotl::MutexLock lock(&env->_lock);
    env->_auditlog_hndl_is_invalid = 1;
}

// The lookup of _setAuditLogHandle on an open session.
int lookupAuditLog(qz_jotl_t* env, const char* resource_name) {
    std::string select = "Name == " + qz::select::quote(resource_name);
    if (select.size() >= kSelectBufferSize) {
        jotl::trace("\tresource name too long for the select string\n");
        return JOTL_INTERNAL_ERROR;
    }
    Response<mc_enumerate_rsp_t> rsp;
    int rc = enumerateAuditLogs(env, select, &rsp);
    // Three tests must pass before the handles are read: the call succeeded, a response came, and
    // it carries no error. The branches below sort out the failures, and a missing response falls
    // through to the last one.
    if (rc == 0 && rsp && rsp->mc_error.mc_errnum == 0) {
        jotl::trace("\tmc_enumerate_resource_bp() returned 0 and we have a non-error response");
        if (rsp->mc_count == 0) {
            jotl::trace("\tresponse has no handles - no such resource");
            // On success createAuditLogInstance has already stored the new handle, so nothing is
            // kept here.
            if (jotl::createAuditLogInstance(env) != JOTL_SUCCESS) {
                // Another program may have defined it a moment ago: take the one that exists.
                Response<mc_enumerate_rsp_t> again;
                // Exactly one match is required; none means the definition failed for another
                // reason than a competing program.
                if (enumerateAuditLogs(env, select, &again) == 0 && again &&
                    again->mc_error.mc_errnum == 0 && again->mc_count == 1) {
                    jotl::trace("\tdefined meanwhile by another program - found it");
                    keepHandle(env, again->mc_rsrc_hndls[0]);
                } else {
                    jotl::trace("\tFailed to create AuditLog instance, returning JOTL_WBX_ERROR");
                    return JOTL_WBX_ERROR;
                }
            }
        } else if (rsp->mc_count == 1) {
            jotl::trace("\tresponse has one handle - found it");
            keepHandle(env, rsp->mc_rsrc_hndls[0]);
        } else {
            // With several resources of the name there is no ground for choosing one, so the
            // lookup fails instead of writing to an arbitrary log.
            jotl::trace("\tresponse has %u handles - too many!", rsp->mc_count);
            markInvalid(env);
            return JOTL_INTERNAL_ERROR;
        }
        // Reached once the handle is stored, whether the resource was found, defined here or
        // defined by another program. Any template failure, internal errors included, is answered
        // as JOTL_WBX_ERROR.
        if (jotl::setOrCreateAuditLogTemplateInstance(env) != JOTL_SUCCESS) {
            jotl::trace("\tfailed to set XELO.AuditLogTemplate id, returning JOTL_WBX_ERROR");
            return JOTL_WBX_ERROR;
        }
        return JOTL_SUCCESS;
    }
    if (rc == 0 && rsp && rsp->mc_error.mc_errnum == MC_EPERM) {
        jotl::trace(
            "\tWBX denies permission to query for pre-existing XELO.AuditLog resource "
            "instances");
        // The call itself returned 0 and the error sits in the response, so it is made the current
        // error before it is dumped and stored.
        jotl::setErrorFromResponse(rsp->mc_error);
        jotl::dumpLibraryError(__FILE__, __LINE__, "_setAuditLogHandle", kSccs);
        markInvalid(env);
        jotl::storeError(env, __LINE__);
        return JOTL_WBX_PERM_DENIED;
    }
    if (rc == 0 && rsp && rsp->mc_error.mc_errnum == MC_ERM_NOT_RUNNING) {
        jotl::trace("\tAuditLogRM not running.");
        markInvalid(env);
        jotl::setJotlError(4);
        jotl::storeError(env, __LINE__);
        jotl::dumpLibraryError(__FILE__, __LINE__, "_setAuditLogHandle", kSccs);
        return JOTL_WBX_CONN_ERROR;
    }
    jotl::trace("\tUnknown error! rc=%d, mc_errmsg=%s", rc,
                rsp ? textOf(rsp->mc_error) : "no response");
    markInvalid(env);
    // The error's source depends on what failed: the library when the call did, the response when
    // one came. With neither, no error is stored.
    if (rc != 0) {
        jotl::storeError(env, __LINE__);
    } else if (rsp) {
        jotl::setErrorFromResponse(rsp->mc_error);
        jotl::storeError(env, __LINE__);
    }
    return JOTL_WBX_ERROR;
}

// The text of one entry: the catalog's message (or the default) formatted with the arguments,
// cut to 511 characters.
std::string entryText(qz_jotl_t* env, int messageID, const char* defaultMessage, va_list vargs) {
    // A copy, because the catalog's text may not outlive the lock; the formatting then runs
    // without holding it.
    std::string format;
    {
        // The catalog may be replaced by another thread; read it under the lock.
        jotl::MutexLock lock(&env->_lock);
        const char* f =
            cu_catgets_1(env->_msg_catalog_hndl, env->_messageSet, messageID, defaultMessage);
        if (f != nullptr) format = f;
    }
    char buf[kTextBufferSize];
    buf[0] = '\0';
    if (!format.empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Uses up vargs, so the caller cannot format with the same list again. The format may come
        // from the catalog, so its conversions must match the arguments that go with messageID. A
        // text of 600 characters is cut to 511 and terminated.
        vsnprintf(buf, sizeof buf, format.c_str(), vargs);
#pragma GCC diagnostic pop
    }
    return buf;
}

// The record: time in microseconds, 0, the template id, the low 32 bits of the node id, the
// component id and the text.
SdPtr buildRecord(qz_jotl_t* env, const std::string& text) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    SdPtr sd(qz_sd_new(6));
    if (!sd) return nullptr;
    sd->elements[0].data_type = QZ_INT64;
    // Widened to 64 bits before the multiplication, as the product does not fit 32 bits. For
    // example, 2 s and 500 us give 2000500.
    sd->elements[0].value.val_int64 =
        static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
    setUint32(sd.get(), 1, 0);
    std::string compID;
    uint32_t templateId;
    {
        // Template id and component id are taken together under the lock; compID is copied because
        // the pointer may be replaced once the lock is gone.
        jotl::MutexLock lock(&env->_lock);
        templateId = env->_auditlog_template_id;
        if (env->_compID != nullptr) compID = env->_compID;
    }
    setUint32(sd.get(), 2, templateId);
    // The field is 32 bits wide: node id 0x100000002 is written as 2.
    setUint32(sd.get(), 3, static_cast<uint32_t>(env->_nodeId & 0xffffffffu));
    bool ok = setString(sd.get(), 4, compID.c_str());
    ok = setString(sd.get(), 5, text.c_str()) && ok;
    return ok ? std::move(sd) : nullptr;
}

}  // namespace

namespace jotl {

int startWBXSession(qz_jotl_t* env, const char* hostname) {
    const char* fn = "_startWBXSession";
    // An open session is reused and counts as success, which lets setAuditLogHandle run inside a
    // record that has already opened one.
    if (env->_wbx_session != nullptr) {
        trace("%s(%s) called, session was already started, returning %d\n", fn, orNull(hostname),
              0);
        return 0;
    }
    mc_sess_hndl_t session = nullptr;
    int rc = 0;
    // At most three attempts, with no pause between them, and only for the two results that invite
    // a retry; any other result leaves the loop at once. After a third refusal rc still holds the
    // refusal.
    for (int attempt = 0; attempt < 3; ++attempt) {
        session = nullptr;
        if (hostname != nullptr) {
            // The contact lives only for this attempt and borrows hostname. Without a host name
            // the list of contacts is empty.
            qz_contact_t contact{QZ_CONTACT_IP, 0, hostname};
            rc = mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &session);
        } else {
            rc = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &session);
        }
        if (rc == MC_ESESSREFUSED) {
            trace("WBX returned MC_ESESSREFUSED, trying again");
        } else if (rc == MC_EAGAIN) {
            trace("WBX returned MC_EAGAIN, trying again");
        } else {
            break;
        }
    }
    // A result of 0 without a session handle is treated as a failure too.
    if (rc == 0 && session != nullptr) {
        {
            MutexLock lock(&env->_lock);
            env->_wbx_session = session;
        }
        trace("%s(%s) called, session established, returning %d\n", fn, orNull(hostname), 0);
        return 0;
    }
    {
        MutexLock lock(&env->_lock);
        env->_wbx_session = nullptr;
    }
    storeError(env, __LINE__);
    trace("%s(%s) called, session not created, returning %d\n", fn, orNull(hostname), 1);
    return 1;
}

int stopWBXSession(qz_jotl_t* env) {
    // Calling this without an open session is harmless and answers 0, so cleanup paths need not
    // test first.
    if (env->_wbx_session == nullptr) {
        trace("\tsession was already NULLed out, returning 0");
        return 0;
    }
    int rc = mc_end_session_1(env->_wbx_session);
    // Forgotten either way: a session that could not be ended is of no further use, and
    // keeping it would make every later record reuse it.
    {
        MutexLock lock(&env->_lock);
        env->_wbx_session = nullptr;
    }
    if (rc != 0) {
        dumpLibraryError(__FILE__, __LINE__, "_stopWBXSession", kSccs);
        storeError(env, __LINE__);
        trace("\tmc_end_session() returned %d, returning 1", rc);
        return 1;
    }
    return 0;
}

// Answers 0 for a valid handle and 1, 2 or 3 for a failed call, a missing response or an error in
// the response. logINFO_MSG treats the three failures alike and looks the resource up again. The
// session must be open.
int handlesAreValid(qz_jotl_t* env) {
    const char* fn = "_HandlesAreValid";
    qz_resource_handle_t handle;
    {
        // The handle is copied so that the lock is not held during the WBX call.
        MutexLock lock(&env->_lock);
        handle = env->_auditlog_hndl;
    }
    mc_valid_rsp_t* raw = nullptr;
    int rc = mc_validate_rsrc_hndl_bp_1(env->_wbx_session, &raw, &handle, 1);
    Response<mc_valid_rsp_t> rsp(raw);
    if (rc != 0) {
        trace("%s called, mc_validate_rsrc_hndl_bp() returned %d", fn, rc);
        dumpLibraryError(__FILE__, __LINE__, fn, kSccs);
        return 1;
    }
    if (!rsp) {
        trace("%s called, mc_validate_rsrc_hndl_bp() gave no response", fn);
        dumpLibraryError(__FILE__, __LINE__, fn, kSccs);
        return 2;
    }
    if (rsp->mc_error.mc_errnum != 0) {
        trace("%s called, handle not valid. WBX error is:%s", fn, textOf(rsp->mc_error));
        return 3;
    }
    return 0;
}

int createAuditLogInstance(qz_jotl_t* env) {
    // The name defined is fixed and must be the one that lookupAuditLog is asked for; logINFO_MSG
    // passes the same "JOTL".
    mc_attribute_t attrs[4] = {attr("Name", 0, kSubsystem),
                               attr("MessageCatalog", 3, JOTL_MESSAGE_CATALOG),
                               attr("MessageSet", 4, 1u), attr("DescriptionId", 5, 6u)};
    mc_define_rsp_t* raw = nullptr;
    int rc = mc_define_resource_bp_1(env->_wbx_session, &raw, kAuditLogClass, attrs, 4, nullptr);
    Response<mc_define_rsp_t> rsp(raw);
    if (rc == 0 && rsp && rsp->mc_error.mc_errnum == 0) {
        // The response to the definition carries the new handle, so no second lookup is needed.
        keepHandle(env, rsp->mc_rsrc_hndl);
        trace("defined XELO.AuditLog resource, and returning success");
        return JOTL_SUCCESS;
    }
    // Stored only when the call itself failed; an error inside the response is traced below but
    // not stored.
    if (rc != 0) storeError(env, __LINE__);
    dumpLibraryError(__FILE__, __LINE__, "_createAuditLogInstance", kSccs);
    trace("mc_define_resource_bp() returned %d\n %s, returning failure", rc,
          rsp ? textOf(rsp->mc_error) : "");
    return JOTL_WBX_ERROR;
}

// Needs an open session, since it starts none. The answer mixes a yes or no with error codes, so
// callers must compare it with the JOTL_ constants and not test it as a boolean.
int auditLogTemplateExists(qz_jotl_t* env) {
    std::string select = templateSelect();
    trace("select string [%s]\n", select.c_str());
    mc_enumerate_rsp_t* raw = nullptr;
    uint32_t count = 0;
    int rc = mc_enumerate_resources_bp_1(env->_wbx_session, &raw, &count, kTemplateClass,
                                         select.c_str());
    Response<mc_enumerate_rsp_t> rsp(raw);
    if (rc != 0) {
        trace("mc_enumerate_resources_bp() returned %d", rc);
        storeError(env, __LINE__);
        dumpLibraryError(__FILE__, __LINE__, "_AuditLogTemplateExists", kSccs);
        return JOTL_WBX_ERROR;
    }
    if (!rsp || count == 0) return 0;
    if (rsp->mc_error.mc_errnum != 0) {
        trace("mc_enumerate_resources_bp() response has error");
        trace("error is: %s", textOf(rsp->mc_error));
        return JOTL_WBX_ERROR;
    }
    // One match is the normal case; more than one is an internal error, because a record names its
    // template by id and could not tell them apart.
    if (rsp->mc_count == 0) return JOTL_FALSE;
    if (rsp->mc_count == 1) return JOTL_TRUE;
    trace("unexpected number of XELO.AuditLogTemplateIds - got %u", rsp->mc_count);
    return JOTL_INTERNAL_ERROR;
}

// Looks first, defines when nothing is found, and looks once more when the definition fails. The
// stored template id is set only on the paths that return success.
int setOrCreateAuditLogTemplateInstance(qz_jotl_t* env) {
    int rc = auditLogTemplateExists(env);
    switch (rc) {
        case JOTL_TRUE:
            trace("\ttemplate already exists, returning JOTL_SUCCESS");
            keepTemplateId(env);
            return JOTL_SUCCESS;
        case JOTL_FALSE:
            trace("\ttemplate not found, creating new resource");
            if (defineTemplate(env)) {
                keepTemplateId(env);
                return JOTL_SUCCESS;
            }
            // Another program may have defined it a moment ago.
            if (auditLogTemplateExists(env) == JOTL_TRUE) {
                trace("\ttemplate defined meanwhile by another program, returning JOTL_SUCCESS");
                keepTemplateId(env);
                return JOTL_SUCCESS;
            }
            return JOTL_WBX_ERROR;
        case JOTL_WBX_ERROR:
            trace("\tunable to locate template, returning JOTL_WBX_ERROR");
            return JOTL_WBX_ERROR;
        case JOTL_INTERNAL_ERROR:
            trace("\tunable to locate template, returning JOTL_INTERNAL_ERROR");
            return JOTL_INTERNAL_ERROR;
        default:
            trace(
                "\tunexpected return value from _AuditLogTemplateExists of %d, returning "
                "JOTL_INTERNAL_ERROR",
                rc);
            return JOTL_INTERNAL_ERROR;
    }
}

int setAuditLogHandle(qz_jotl_t* env, const char* resource_name) {
    trace("%s(resource_name=[%s]) called\n", "_setAuditLogHandle", orNull(resource_name));
    if (resource_name == nullptr) return JOTL_INTERNAL_ERROR;
    // Must be read before startWBXSession sets the session. It records who owns it: called from
    // logINFO_MSG, the session is already open and must stay so for "AddRecord"; called on its
    // own, this function ends what it opened.
    bool opened = env->_wbx_session == nullptr;
    if (startWBXSession(env, nullptr) != 0) return JOTL_WBX_CONN_ERROR;
    int rc = lookupAuditLog(env, resource_name);
    // The result of ending the session is ignored, so a failure there does not hide the outcome of
    // the lookup.
    if (opened) stopWBXSession(env);
    return rc;
}

int logINFO_MSG(qz_jotl_t* env, const char* fileName, int lineNumber, const char* sccsID,
                int messageID, const char* defaultMessage, va_list vargs) {
    trace("%s('%s',%d,'%s',%d,'%s',...) called\n", "_logINFO_MSG", orNull(fileName), lineNumber,
          orNull(sccsID), messageID, orNull(defaultMessage));
    // Text and record are made before _record_lock is taken, so the time is that of the call and
    // not of the end of the wait. Under contention, records can therefore reach the log out of
    // time order.
    std::string text = entryText(env, messageID, defaultMessage, vargs);
    SdPtr record = buildRecord(env, text);
    if (!record) {
        trace("\tno memory for the record\n");
        return JOTL_INTERNAL_ERROR;
    }

    // Held until return. _lock is taken inside it, so code that holds _lock must not ask for
    // _record_lock, or the two orders could deadlock.
    MutexLock recordLock(&env->_record_lock);
    if (startWBXSession(env, nullptr) != 0) return JOTL_WBX_CONN_ERROR;
    // The handle from an earlier session is checked before each record; when it is no longer
    // valid, the resource is looked up, and defined if missing, on this same session.
    if (handlesAreValid(env) != 0) {
        int rc = setAuditLogHandle(env, "JOTL");
        switch (rc) {
            case JOTL_SUCCESS:
                break;
            case JOTL_WBX_CONN_ERROR:
            case JOTL_WBX_PERM_DENIED:
            case JOTL_WBX_ERROR:
            case JOTL_INTERNAL_ERROR:
                // From here on the session is open, so each early return has to end it first;
                // otherwise the next record would reuse it.
                stopWBXSession(env);
                return rc;
            default:
                stopWBXSession(env);
                trace("_setAuditLogHandle() reuturned invalid code of %d", rc);
                return JOTL_INTERNAL_ERROR;
        }
    }
    qz_resource_handle_t handle;
    {
        MutexLock lock(&env->_lock);
        // Read only now, because the lookup above may have replaced the handle that was checked.
        handle = env->_auditlog_hndl;
    }
    mc_action_rsp_t* raw = nullptr;
    uint32_t count = 0;
    int rc =
        mc_invoke_action_bp_1(env->_wbx_session, &raw, &count, &handle, "AddRecord", record.get());
    Response<mc_action_rsp_t> rsp(raw);
    // Stored before the session ends, because stopWBXSession makes another WBX call and may store
    // an error of its own.
    if (rc != 0) storeError(env, __LINE__);
    // The response stays readable after the session has ended; rsp frees it on return.
    stopWBXSession(env);

    if (rc != 0) {
        trace("mc_invoke_action_bp() returned %d\n", rc);
        dumpLibraryError(__FILE__, __LINE__, "_logINFO_MSG", kSccs);
        return JOTL_WBX_ERROR;
    }
    if (!rsp || count == 0) {
        trace("mc_invoke_action_bp() returned 0, yet response not set, aborting now!\n");
        dumpLibraryError(__FILE__, __LINE__, "_logINFO_MSG", kSccs);
        return JOTL_WBX_ERROR;
    }
    // The responses lie in one array behind the pointer, hence the indexing through get(). The
    // first one with an error fails the whole entry.
    for (uint32_t i = 0; i < count; ++i) {
        if (rsp.get()[i].mc_error.mc_errnum != 0) {
            trace(
                "mc_invoke_action_bp response error\n mc_error.mc_errnum == [%d]\n "
                "mc_error.mc_error_msg=[%s]",
                rsp.get()[i].mc_error.mc_errnum, textOf(rsp.get()[i].mc_error));
            return JOTL_WBX_ERROR;
        }
    }
    return JOTL_SUCCESS;
}

}  // namespace jotl

extern "C" {

int _startWBXSession(qz_jotl_ptr jotlptr, const char* hostname) {
    // Stays in scope until the call has returned, so the environment is marked as in use
    // throughout. An invalid environment answers 1, the same as a session that could not be
    // started.
    jotl::EnvUse use(jotlptr);
    if (!use.valid()) return 1;
    return jotl::startWBXSession(jotlptr, hostname);
}

int _AuditLogTemplateExists(qz_jotl_ptr jotlptr) {
    jotl::EnvUse use(jotlptr);
    // Unlike _startWBXSession, an invalid environment has its own code here, distinct from the
    // failure of a query. The caller must have opened the session beforehand.
    if (!use.valid()) return JOTL_INVALID_ENV;
    return jotl::auditLogTemplateExists(jotlptr);
}

}  // extern "C"
