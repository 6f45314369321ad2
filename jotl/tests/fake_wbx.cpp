// The in-process WBX of the logging library's unit tests (see fake_wbx.h). Selections are
// matched by their exact text, which is what the library must send: `Name == "<name>"` and
// `Subsystem=="<subsystem>" & TemplateId=<id>`, values quoted as the select language quotes.
#include "fake_wbx.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>

#include "cu/cu.h"
#include "qz/select.h"
#include "qz/values.h"

namespace fakewbx {

// Serves the mc_* calls from tables in memory, so a test can prepare contents and failures, run
// the library, and then read what it did. Session calls keep a set of live pointers, and the other
// calls check their session against it before touching the tables. Answers are allocated by
// newResponses, which registers a cleanup for each one that mc_free_response_1 later runs. A
// failed call returns its code through fail(), whereas a refused request returns 0 and carries its
// error inside the response. One mutex guards the tables, switches and counters, and tests reach
// them through Access or the add, remove and reset helpers.
nimba::Mutex stateMutex;

namespace {

State theState GUARDED_BY(stateMutex);
std::set<int*> sessions GUARDED_BY(stateMutex);
// response -> frees what it holds
std::map<void*, std::function<void()>> responses GUARDED_BY(stateMutex);
// Not part of State, so reset() does not rewind it: a handle kept from before a reset cannot match
// a resource added later.
uint64_t nextId GUARDED_BY(stateMutex) = 1;

qz_resource_handle_t newHandle() REQUIRES(stateMutex) {
    qz_resource_handle_t h{};
    h.header = 1;
    uint64_t id = nextId++;
    memcpy(h.id, &id, sizeof id);
    return h;
}

Attr copyAttr(const mc_attribute_t& a) {
    Attr out;
    out.name = a.mc_at_name != nullptr ? a.mc_at_name : "";
    out.id = a.mc_at_id;
    out.type = a.mc_at_dtype;
    // The copy is deep because the caller's attributes need not outlive the define call. Aborting
    // on failure keeps a half-copied value out of the tables.
    if (qz_value_copy(a.mc_at_dtype, a.mc_at_value, &out.value) != 0) abort();
    return out;
}

// Attr has no destructor that releases its value, so this must run before a Resource is erased or
// dropped. Clearing the list keeps a second call from freeing the values again.
void freeResource(Resource& r) {
    for (Attr& a : r.attrs) qz_value_free(a.type, a.value);
    r.attrs.clear();
}

// Builds the one selection text that finds this log. Enumeration compares it with the caller's
// text, and define uses it as the key for spotting duplicates, so a change in spacing here affects
// both.
std::string logSelect(const Resource& r) {
    const Attr* name = r.find("Name");
    if (name == nullptr || name->type != QZ_CHAR_PTR) return "";
    return "Name == " + qz::select::quote(name->value.ptr_char);
}

std::string templateSelect(const Resource& r) {
    const Attr* sub = r.find("Subsystem");
    const Attr* id = r.find("TemplateId");
    if (sub == nullptr || id == nullptr) return "";
    return "Subsystem==" + qz::select::quote(sub->value.ptr_char) +
           " & TemplateId=" + std::to_string(id->value.val_uint32);
}

// Sets the error text and hands rc back, so that a caller can fail in a single return statement.
int fail(int rc, const char* what) {
    cu_set_error_1(rc, nullptr, nullptr, 0, -1, "fake WBX: %1$s", what);
    return rc;
}

// The pointer is only compared, not dereferenced, so a session that has already ended can be
// passed in and is simply not found.
bool sessionOpen(mc_sess_hndl_t s) REQUIRES(stateMutex) {
    return sessions.count(static_cast<int*>(s)) != 0;
}

template <typename T>
T* newResponses(uint32_t n, std::function<void()> extra = nullptr) REQUIRES(stateMutex) {
    // Zeroed memory means error number 0, so an element counts as a success until setError changes
    // it. At least one element is allocated even for n = 0, because the address is the key in
    // responses.
    T* r = static_cast<T*>(calloc(n == 0 ? 1 : n, sizeof(T)));
    // Each message is its own heap string, which lets setError free and replace it and lets the
    // cleanup free it without knowing whether it changed.
    for (uint32_t i = 0; i < n; ++i) r[i].mc_error.mc_error_msg = strdup("");
    // The cleanup captures r and n by value and frees the messages first, then whatever extra
    // owns, and the array last, since the messages are reached through it.
    responses[r] = [r, n, extra] {
        for (uint32_t i = 0; i < n; ++i) free(r[i].mc_error.mc_error_msg);
        if (extra) extra();
        free(r);
    };
    ++theState.responsesOpen;
    return r;
}

template <typename T>
void setError(T* r, int32_t errnum, const char* text) {
    r->mc_error.mc_errnum = errnum;
    free(r->mc_error.mc_error_msg);
    r->mc_error.mc_error_msg = strdup(text);
}

// Frees what the fake still holds when the process ends (made after the state, so destroyed
// before it).
struct AtExit {
    // reset() also locks stateMutex, which is defined earlier in this file and therefore still
    // exists at this point.
    ~AtExit() { reset(); }
} atExit;

}  // namespace

const Attr* Resource::find(const std::string& name) const {
    for (const Attr& a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

Access::Access() { stateMutex.lock(); }
Access::~Access() { stateMutex.unlock(); }
State* Access::operator->() { return &theState; }
State& Access::operator*() { return theState; }

// Call this with no session or response open: those are tracked outside State and stay in their
// tables, while their counters return to 0.
void reset() {
    nimba::MutexLock lock(stateMutex);
    for (Resource& r : theState.logs) freeResource(r);
    for (Resource& r : theState.templates) freeResource(r);
    for (Record& r : theState.records) qz_sd_free(r.sd);
    // Also clears the switches and the beforeDefine hook. The loops above must come first, as this
    // assignment drops the raw pointers without freeing them.
    theState = State{};
}

qz_resource_handle_t addLog(const std::string& name) {
    nimba::MutexLock lock(stateMutex);
    Resource r;
    r.handle = newHandle();
    Attr a;
    a.name = "Name";
    a.id = 0;
    a.type = QZ_CHAR_PTR;
    // Heap-allocated because freeResource later releases it through qz_value_free, like a value
    // copied by a define.
    a.value.ptr_char = strdup(name.c_str());
    r.attrs.push_back(a);
    theState.logs.push_back(std::move(r));
    return theState.logs.back().handle;
}

qz_resource_handle_t addTemplate(const std::string& subsystem, uint32_t templateId) {
    nimba::MutexLock lock(stateMutex);
    Resource r;
    r.handle = newHandle();
    Attr s;
    s.name = "Subsystem";
    s.type = QZ_CHAR_PTR;
    s.value.ptr_char = strdup(subsystem.c_str());
    Attr t;
    t.name = "TemplateId";
    t.type = QZ_UINT32;
    t.value.val_uint32 = templateId;
    // Copies the structs along with their raw pointers. The locals s and t free nothing when they
    // go, so the string ends up with one owner, the stored resource.
    r.attrs = {s, t};
    theState.templates.push_back(std::move(r));
    return theState.templates.back().handle;
}

void removeLog(const qz_resource_handle_t& handle) {
    nimba::MutexLock lock(stateMutex);
    auto& logs = theState.logs;
    for (auto it = logs.begin(); it != logs.end(); ++it) {
        if (qz_handle_equal(&it->handle, &handle)) {
            freeResource(*it);
            logs.erase(it);
            return;
        }
    }
}

}  // namespace fakewbx

using namespace fakewbx;

extern "C" {

int mc_start_session_2(const qz_contact_t*, uint32_t, mc_session_opts_t, mc_sess_hndl_t* session) {
    nimba::MutexLock lock(stateMutex);
    ++theState.sessionStarts;
    *session = nullptr;
    // This switch is tested first and leaves the two countdowns untouched. With it off,
    // refuseSessions = 2 and eagainSessions = 1 make starts one and two answer MC_ESESSREFUSED,
    // the third MC_EAGAIN and the fourth succeed, with sessionStarts at 4.
    if (theState.startFailure != 0) return fail(theState.startFailure, "no session");
    if (theState.refuseSessions > 0) {
        --theState.refuseSessions;
        return fail(MC_ESESSREFUSED, "session refused");
    }
    if (theState.eagainSessions > 0) {
        --theState.eagainSessions;
        return fail(MC_EAGAIN, "try again");
    }
    // The int's value is unused; its address serves as the session's identity.
    int* s = new int(0);
    sessions.insert(s);
    ++theState.sessionsOpen;
    if (theState.sessionsOpen > theState.maxSessionsOpen)
        theState.maxSessionsOpen = theState.sessionsOpen;
    *session = s;
    return 0;
}

int mc_end_session_1(mc_sess_hndl_t session) {
    nimba::MutexLock lock(stateMutex);
    if (!sessionOpen(session)) return fail(MC_EINVAL, "no such session");
    sessions.erase(static_cast<int*>(session));
    delete static_cast<int*>(session);
    --theState.sessionsOpen;
    // The session is already gone when this failure is reported, so ending it again answers
    // MC_EINVAL.
    if (theState.failEnds > 0) {
        --theState.failEnds;
        return fail(MC_ECONNLOST, "connection lost");
    }
    return 0;
}

int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                uint32_t* count, const char* className, const char* select) {
    nimba::MutexLock lock(stateMutex);
    *response = nullptr;
    *count = 0;
    if (!sessionOpen(session)) return fail(MC_EINVAL, "no such session");
    std::string sel = select != nullptr ? select : "";
    // Recorded before the failure switches are looked at, so a test also sees the selections of
    // enumerations that fail.
    theState.selects.push_back(sel);
    // Any other class name is served from the templates table.
    bool isLog = strcmp(className, "XELO.AuditLog") == 0;
    if (isLog && theState.logEnumCallFailure != 0)
        return fail(theState.logEnumCallFailure, "enumeration failed");
    std::vector<qz_resource_handle_t> found;
    for (const Resource& r : isLog ? theState.logs : theState.templates)
        if ((isLog ? logSelect(r) : templateSelect(r)) == sel) found.push_back(r.handle);
    // One spare element keeps the allocation size above zero when nothing matches.
    qz_resource_handle_t* handles =
        static_cast<qz_resource_handle_t*>(calloc(found.size() + 1, sizeof *handles));
    for (size_t i = 0; i < found.size(); ++i) handles[i] = found[i];
    // The cleanup holds the handles pointer itself, so the array is freed even when the error case
    // below sets mc_count to 0.
    mc_enumerate_rsp_t* r = newResponses<mc_enumerate_rsp_t>(1, [handles] { free(handles); });
    r->mc_rsrc_hndls = handles;
    r->mc_count = static_cast<uint32_t>(found.size());
    if (isLog && theState.logEnumErrnum != 0) {
        setError(r, theState.logEnumErrnum, "refused by the fake WBX");
        r->mc_count = 0;
    }
    *response = r;
    *count = 1;
    return 0;
}

int mc_define_resource_bp_1(mc_sess_hndl_t session, mc_define_rsp_t** response,
                            const char* className, const mc_attribute_t* attrs, uint32_t count,
                            const qz_structured_data_t*) {
    std::function<void(const std::string&)> hook;
    {
        nimba::MutexLock lock(stateMutex);
        // Copied under the lock but called after it is released, because the hook may call addLog
        // or addTemplate, which take the same lock.
        hook = theState.beforeDefine;
    }
    if (hook) hook(className);
    nimba::MutexLock lock(stateMutex);
    *response = nullptr;
    if (!sessionOpen(session)) return fail(MC_EINVAL, "no such session");
    // Counts attempts, including those refused below as duplicates.
    ++theState.defines;
    Resource res;
    res.handle = newHandle();
    for (uint32_t i = 0; i < count; ++i) res.attrs.push_back(copyAttr(attrs[i]));
    bool isLog = strcmp(className, "XELO.AuditLog") == 0;
    std::vector<Resource>& table = isLog ? theState.logs : theState.templates;
    mc_define_rsp_t* r = newResponses<mc_define_rsp_t>(1);
    std::string key = isLog ? logSelect(res) : templateSelect(res);
    bool exists = false;
    for (const Resource& other : table)
        if ((isLog ? logSelect(other) : templateSelect(other)) == key) exists = true;
    // If the hook has just added log "a" and the library now defines "a", the keys match: the new
    // copy is freed and the response carries 0x40003, though the call itself returns 0.
    if (exists && !theState.allowDuplicates) {
        freeResource(res);
        setError(r, 0x40003, "a resource of that name exists");
    } else {
        r->mc_rsrc_hndl = res.handle;
        table.push_back(std::move(res));
    }
    *response = r;
    return 0;
}

int mc_validate_rsrc_hndl_bp_1(mc_sess_hndl_t session, mc_valid_rsp_t** response,
                               const qz_resource_handle_t* handles, uint32_t count) {
    nimba::MutexLock lock(stateMutex);
    *response = nullptr;
    if (!sessionOpen(session)) return fail(MC_EINVAL, "no such session");
    // One element per handle, in the caller's order. For two handles of which the second was
    // removed, r[0] keeps error 0 and r[1] gets MC_ERSRC_GONE.
    mc_valid_rsp_t* r = newResponses<mc_valid_rsp_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        r[i].mc_rsrc_hndl = handles[i];
        bool known = false;
        // Only logs are searched, so a template's handle is reported as gone.
        for (const Resource& l : theState.logs)
            if (qz_handle_equal(&l.handle, &handles[i])) known = true;
        if (!known) setError(&r[i], MC_ERSRC_GONE, "no such resource");
    }
    *response = r;
    return 0;
}

int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                          const qz_resource_handle_t* handle, const char* action,
                          const qz_structured_data_t* input) {
    nimba::MutexLock lock(stateMutex);
    *response = nullptr;
    *count = 0;
    if (!sessionOpen(session)) return fail(MC_EINVAL, "no such session");
    mc_action_rsp_t* r = newResponses<mc_action_rsp_t>(1);
    r->mc_rsrc_hndl = *handle;
    bool known = false;
    for (const Resource& l : theState.logs)
        if (qz_handle_equal(&l.handle, handle)) known = true;
    // The first failing check decides the error: an unknown log, then a wrong action, then the
    // actionErrnum switch. A record is stored only when all three pass.
    if (!known) {
        setError(r, MC_ERSRC_GONE, "no such resource");
    } else if (strcmp(action, "AddRecord") != 0) {
        setError(r, 65550, "no such action");
    } else if (theState.actionErrnum != 0) {
        setError(r, theState.actionErrnum, "record refused");
    } else {
        qz_value_t in{};
        // The cast is needed because ptr_sd is not const; input serves only as the source of the
        // copy. The stored record owns that copy until reset() frees it.
        in.ptr_sd = const_cast<qz_structured_data_t*>(input);
        qz_value_t copy{};
        if (qz_value_copy(QZ_SD_PTR, in, &copy) != 0) abort();
        theState.records.push_back(Record{*handle, copy.ptr_sd});
    }
    *response = r;
    *count = 1;
    return 0;
}

void mc_free_response_1(void* response) {
    if (response == nullptr) return;
    std::function<void()> release;
    {
        nimba::MutexLock lock(stateMutex);
        auto it = responses.find(response);
        // Aborting makes a wrong free stop the test at the faulty call.
        if (it == responses.end()) abort();  // freed twice, or not ours
        release = std::move(it->second);
        responses.erase(it);
        --theState.responsesOpen;
    }
    // Runs outside the lock. The entry has already left the map, so no other call can find this
    // response and release it too.
    release();
}

}  // extern "C"
