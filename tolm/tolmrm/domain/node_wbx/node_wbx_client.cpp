// The product's NodeWBXClient: every member makes the library call of its name.
#include "domain/node_wbx/node_wbx_client.h"

#include <unistd.h>

#include "cu/cu.h"
#include "host_names.h"

#include "di/di.h"

// Forwards the node table's outside calls to the global library functions and common helpers, and
// hands their results back unchanged, so callers see the libraries' own codes and keep the duty to
// free what comes back. The object holds no data, which lets one instance serve the whole process.
// Table handles travel as untyped pointers and are cast back to the library's type at each call,
// while sessions and responses pass straight through.
NodeWBXClient::~NodeWBXClient() = default;

std::shared_ptr<NodeWBXClient> NodeWBXClient::product() {
    // Made at the first call; the language runs this initialisation once even when several threads
    // arrive together. Callers get a copy of the shared pointer, so the client lives on while
    // anyone holds it.
    static const std::shared_ptr<NodeWBXClient> client = std::make_shared<NodeWBXClient>();
    return client;
}

// The class declares its own copies of these numbers, so its users need not include the library's
// header. Compilation stops here if a copy ever differs, instead of a wrong operation being sent
// at run time.
static_assert(NodeWBXClient::kDiWhole == DI_OP_WHOLE && NodeWBXClient::kDiAdd == DI_OP_ADD &&
                  NodeWBXClient::kDiRemove == DI_OP_REMOVE &&
                  NodeWBXClient::kDiUpdate == DI_OP_UPDATE &&
                  NodeWBXClient::kDiUnchanged == DI_UNCHANGED,
              "the library's numbers");

// The leading :: is needed: the member has the same name as the library function, and without it
// the call would find the member again and recurse without end. The same holds for the members
// below.
int NodeWBXClient::di_set_dd_1() { return ::di_set_dd_1(); }
int NodeWBXClient::di_init_table_1(uint32_t op, DiTable* table) {
    // A local of the library's own type receives the handle, because the address of an untyped
    // pointer cannot be passed in its place. It is copied out on failure too, and is null then if
    // the library stored nothing.
    di_table_t t = nullptr;
    const int rc = ::di_init_table_1(op, &t);
    *table = t;
    return rc;
}
// The cast back is unchecked, so table must be a handle that di_init_table_1 gave out; this
// applies to the other table members as well.
int NodeWBXClient::di_mn_null_table_1(DiTable table) {
    return ::di_mn_null_table_1(static_cast<di_table_t>(table));
}
int NodeWBXClient::di_mn_table_entry_1(DiTable table, uint64_t uid, const char* host,
                                       const char* const* names, unsigned nameCount,
                                       const char* const* addresses, unsigned addressCount) {
    return ::di_mn_table_entry_1(static_cast<di_table_t>(table), uid, host, names, nameCount,
                                 addresses, addressCount);
}
int NodeWBXClient::di_refresh_table_1(DiTable table) {
    return ::di_refresh_table_1(static_cast<di_table_t>(table));
}
void NodeWBXClient::di_free_table_1(DiTable table) {
    ::di_free_table_1(static_cast<di_table_t>(table));
}

int NodeWBXClient::mc_start_session_2(const qz_contact_t* contacts, uint32_t count,
                                      mc_session_opts_t options, mc_sess_hndl_t* session) {
    return ::mc_start_session_2(contacts, count, options, session);
}
int NodeWBXClient::mc_end_session_1(mc_sess_hndl_t session) { return ::mc_end_session_1(session); }
// The callback and its argument go to the library as given; whatever arg points to must stay valid
// for as long as the callback can run.
int NodeWBXClient::mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response,
                                            mc_reg_opts_t options, const char* className,
                                            const char* select, const char** names, uint32_t count,
                                            const char* expression, const char* rearm,
                                            mc_event_cb_2_t callback, void* arg) {
    return ::mc_reg_event_select_bp_2(session, response, options, className, select, names, count,
                                      expression, rearm, callback, arg);
}
int NodeWBXClient::mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t** response,
                                       mc_reg_id_t id) {
    return ::mc_unreg_event_bp_1(session, response, id);
}
int NodeWBXClient::mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options) {
    return ::mc_dispatch_1(session, options);
}
int NodeWBXClient::mc_enumerate_resources_bp_1(mc_sess_hndl_t session,
                                               mc_enumerate_rsp_t** response, uint32_t* count,
                                               const char* className, const char* select) {
    return ::mc_enumerate_resources_bp_1(session, response, count, className, select);
}
int NodeWBXClient::mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response,
                                         uint32_t* count, const qz_resource_handle_t* handle,
                                         const char* action, const qz_structured_data_t* input) {
    return ::mc_invoke_action_bp_1(session, response, count, handle, action, input);
}
int NodeWBXClient::mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                                             const qz_resource_handle_t* handle,
                                             const qz_structured_data_t* options) {
    return ::mc_undefine_resource_bp_1(session, response, handle, options);
}
// One untyped member serves the registration, enumeration, action and undefine responses alike.
void NodeWBXClient::mc_free_response_1(void* response) { ::mc_free_response_1(response); }

int NodeWBXClient::cu_gethostbyname_1(const char* name, struct hostent** entry) {
    return ::cu_gethostbyname_1(name, entry);
}
int NodeWBXClient::gethostname(char* name, size_t length) { return ::gethostname(name, length); }
// The namespace qualification keeps this from calling itself, as :: does above. The array handed
// out through out becomes the caller's concern, not this object's.
int NodeWBXClient::fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t flags) {
    return NIMBA_COMMON::fetchLocalHostPrimaryHostnames(out, flags);
}
int NodeWBXClient::fetchConnectivityNames(const char* target, qz_array_t** out, uint64_t flags) {
    return NIMBA_COMMON::fetchConnectivityNames(target, out, flags);
}
