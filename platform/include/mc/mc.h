/* The WBX client library (libqz_mc): sessions with the WBX daemon of this host or of a named
 * host, and the requests a program makes on resource classes and resources through it:
 * enumerate, query, set, define, undefine, validate, invoke actions, register for events and
 * dispatch them.
 *
 * Results. Every call answers 0 when it obtained an answer from WBX; the answer (the
 * response) may itself carry an error in its mc_errnum_t (below). A non-zero result means no
 * answer was obtained: *response is NULL and the calling thread's error record
 * (cu_get_error_1) describes the failure, with the result as its error id.
 *
 * Memory. Every response and every event is one allocation owned by the caller, freed with
 * mc_free_response_1 (everything it points to goes with it; nothing inside may be freed on its
 * own). A value copied out of a response must be deep-copied (qz_value_copy).
 *
 * Threads. A session may be used from several threads at once. Event callbacks run only inside
 * mc_dispatch_1, on the thread that called it. mc_end_session_1 may be called while another
 * thread is blocked in mc_dispatch_1, which then returns MC_ESESSENDED (4). No call lets a C++
 * exception escape. */
#ifndef MC_MC_H
#define MC_MC_H

#include <stdint.h>
#include <sys/time.h>

#include "cu/cu.h"
#include "qz/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- call results ------------------------------------------------------------------------ */
#define MC_OK 0
#define MC_EINVAL 1       /* a bad argument (NULL pointer, unknown handle of session) */
#define MC_ESESSREFUSED 2 /* wbxd refused the session; trying again may succeed */
#define MC_ECONNECT 3     /* wbxd cannot be reached (not running, host unknown) */
#define MC_ESESSENDED 4   /* the session was ended by this process (mc_end_session_1) */
#define MC_ECONNLOST 5    /* the connection to wbxd was lost; the session is unusable */
#define MC_ETIMEDOUT 6    /* no answer within the deadline */
#define MC_ENOMEM 7       /* memory cannot be allocated */
#define MC_EPROTO 8       /* wbxd answered something that cannot be read */
#define MC_ENOTSUP 9      /* the scope asked for is not available on this host */
#define MC_EAGAIN 19      /* a passing shortage (descriptors, connections); try again */

/* ---- error numbers of responses and events (mc_errnum) ----------------------------------------
 * Besides these, a response carries the error id of the resource manager's own error record
 * (the framework's common errors 65537 and up, a daemon's message ids).
 * MC_ENODE_UNREACHABLE comes in events: a session to a named host that loses its connection
 * gives each registration one such event (MC_EVENT_UNASSIGN, mc_node_name the host) per resource
 * it has had events of, with that resource's handle and last attributes, before mc_dispatch_1
 * returns MC_ECONNLOST.
 * MC_EEVENTS_LOST comes in events too: a session keeps at most WBX_MAX_QUEUED_EVENTS events
 * (the environment when the session starts; default 100000) waiting for mc_dispatch_1, and as
 * many of registrations whose answer has not arrived yet. When more come, the oldest are
 * dropped, and each registration that lost some gets one such event (no resource, no
 * attributes; mc_args[0] the number lost, CU_ARG_UINT64, mc_args[1] the registration id)
 * before its next event: the client should enumerate again for the current state. */
#define MC_ERSRC_GONE 0x40002        /* the resource is not (or no longer) defined */
#define MC_EBADREQUEST 0x40003       /* a malformed request, an unknown registration */
#define MC_ESERVER_GONE 0x40004      /* the serving daemon (or wbxd) went away mid-request */
#define MC_ECLASS_SERVED 0x40005     /* attach refused: a class is served by another daemon */
#define MC_EBADEXPR 0x40006          /* a selection or event expression that does not parse */
#define MC_ERM_NOT_RUNNING 0x4000a   /* no running resource manager serves the class */
#define MC_ENODE_UNREACHABLE 0x4000b /* the named host's WBX cannot be reached (see below) */
#define MC_EDM_UNAVAILABLE 0x4000c   /* the management-domain scope is not available here */
#define MC_EPERM 0x40010             /* the access-control file does not allow the request */
#define MC_ENOT_RESPONDING 0x40011   /* the serving daemon did not answer within the deadline */
#define MC_EEVENTS_LOST 0x40012      /* events of the registration were dropped (see below) */

/* ---- options and flags ------------------------------------------------------------------------
 */
typedef uint32_t mc_session_opts_t;
#define MC_SESSION_OPTS_LOCAL_SCOPE 1u
#define MC_SESSION_OPTS_DM_SCOPE 4u

typedef uint32_t mc_reg_opts_t;
#define MC_REG_OPTS_NONE 0u
#define MC_REG_OPTS_IMMED_EVAL 1u /* evaluate the expression once at registration */

typedef uint32_t mc_dispatch_opts_t;
#define MC_DISPATCH_OPTS_ASSIGN 1u /* block and run callbacks until the session ends */

#define MC_EVENT_UNASSIGN 32u       /* the registration no longer covers the resource */
#define MC_EVENT_UNASSIGN_UNDEF 64u /* the resource was undefined */

typedef void* mc_sess_hndl_t;
typedef uint32_t mc_reg_id_t;

/* ---- records ----------------------------------------------------------------------------------
 */

/* The error of a response or event: mc_errnum 0 is success. */
typedef struct mc_errnum {
    int32_t mc_errnum;
    char* mc_ffdc_id;        /* failure-data id, or NULL */
    char* mc_error_msg;      /* the formatted message ("" on success) */
    cu_error_arg_t* mc_args; /* the message's arguments */
    uint32_t mc_arg_count;
} mc_errnum_t;

typedef struct mc_attribute {
    char* mc_at_name;
    int32_t mc_at_id; /* the attribute's id in its class (-1 when unknown) */
    qz_data_type_t mc_at_dtype;
    qz_value_t mc_at_value;
} mc_attribute_t;

typedef struct mc_enumerate_rsp {
    mc_errnum_t mc_error;
    uint32_t mc_count; /* handles */
    qz_resource_handle_t* mc_rsrc_hndls;
} mc_enumerate_rsp_t;

typedef struct mc_query_rsp {
    mc_errnum_t mc_error;              /* the first attribute's error, if any */
    qz_resource_handle_t mc_rsrc_hndl; /* zero for a class query */
    mc_attribute_t* mc_attrs;
    uint32_t mc_attr_count;
} mc_query_rsp_t;

typedef struct mc_set_rsp {
    mc_errnum_t mc_error; /* the first attribute's error, if any */
    qz_resource_handle_t mc_rsrc_hndl;
    uint32_t mc_failed_count; /* attributes that were not set */
} mc_set_rsp_t;

/* One element of an action's answer: the structured data it returned, or its error. */
typedef struct mc_action_rsp {
    mc_errnum_t mc_error;
    qz_resource_handle_t mc_rsrc_hndl;
    qz_structured_data_t** mc_data;
    uint32_t mc_count;
} mc_action_rsp_t;

typedef struct mc_define_rsp {
    mc_errnum_t mc_error;
    qz_resource_handle_t mc_rsrc_hndl; /* the new resource */
} mc_define_rsp_t;

typedef struct mc_undefine_rsp {
    mc_errnum_t mc_error;
    qz_resource_handle_t mc_rsrc_hndl;
} mc_undefine_rsp_t;

/* One per validated handle: mc_errnum 0 when the handle names a defined resource. */
typedef struct mc_valid_rsp {
    mc_errnum_t mc_error;
    qz_resource_handle_t mc_rsrc_hndl;
} mc_valid_rsp_t;

typedef struct mc_reg_rsp {
    mc_errnum_t mc_error;
    mc_reg_id_t mc_registration_id;
} mc_reg_rsp_t;

typedef struct mc_unreg_rsp {
    mc_errnum_t mc_error;
    mc_reg_id_t mc_registration_id;
} mc_unreg_rsp_t;

/* One event. mc_attrs[0] is the attribute the event expression names, the requested
 * attributes follow in the order asked for; mc_attr_count counts all of them. An error event
 * (mc_errnum not 0) may carry fewer attributes. */
typedef struct mc_event_2 {
    mc_errnum_t mc_error;
    uint32_t mc_event_flags; /* MC_EVENT_UNASSIGN, MC_EVENT_UNASSIGN_UNDEF */
    struct timeval mc_timestamp;
    qz_resource_handle_t mc_rsrc_hndl; /* zero for a class event */
    mc_reg_id_t mc_registration_id;
    mc_attribute_t* mc_attrs;
    uint32_t mc_attr_count;
    char* mc_node_name; /* the host the event comes from */
} mc_event_2_t;

/* Runs on the thread in mc_dispatch_1; the callback frees the event (mc_free_response_1). */
typedef void (*mc_event_cb_2_t)(mc_sess_hndl_t session, mc_event_2_t* event, void* arg);

/* ---- platform additions: classes and their definitions -----------------------------------------
 */

typedef struct mc_class_rsp {
    mc_errnum_t mc_error;
    char* mc_class_name;
    char* mc_rm_name; /* the daemon that serves it */
} mc_class_rsp_t;

typedef struct mc_sd_def {
    qz_data_type_t mc_dtype;
    char* mc_name;
} mc_sd_def_t;

#define MC_DEF_PERS_CLASS 1u
#define MC_DEF_DYN_CLASS 2u
#define MC_DEF_PERS_RSRC 3u
#define MC_DEF_DYN_RSRC 4u
#define MC_DEF_CLASS_ACTION 5u
#define MC_DEF_RSRC_ACTION 6u

/* One attribute or action of a class. */
typedef struct mc_def {
    uint32_t mc_kind; /* MC_DEF_* */
    int32_t mc_id;    /* id or action index */
    char* mc_name;
    qz_data_type_t mc_dtype; /* attributes */
    uint32_t mc_properties;  /* persistent attributes: RM_ATTR_* bits */
    uint32_t mc_variety;
    int32_t mc_has_default;
    qz_data_type_t mc_default_dtype;
    qz_value_t mc_default;
    mc_sd_def_t* mc_sd; /* dynamic SD layout, or an action's input */
    uint32_t mc_sd_count;
    mc_sd_def_t* mc_out_sd; /* an action's output */
    uint32_t mc_out_sd_count;
} mc_def_t;

typedef struct mc_class_def_rsp {
    mc_errnum_t mc_error;
    char* mc_class_name;
    mc_def_t* mc_defs;
    uint32_t mc_def_count;
} mc_class_def_rsp_t;

/* ---- calls
 * --------------------------------------------------------------------------------------- */

/* Opens a session: contacts NULL and count 0 for this host (its Unix socket), or one contact
 * (QZ_CONTACT_IP, port 0 for the default WBX port) for a named host over TCP. options:
 * MC_SESSION_OPTS_LOCAL_SCOPE, or MC_SESSION_OPTS_DM_SCOPE (the management domain, through this
 * host's wbxd: no contact; MC_ENOTSUP while the domain's node table was never published on this
 * host, MC_ESESSREFUSED for a process that is neither root nor wbxd's user). A domain session
 * reaches every node of the node table: enumerations and class requests go to all of them (a
 * node that fails, cannot be reached or does not answer within WBX_DM_DEADLINE_MS adds one error
 * naming it, mc_errnum MC_ENODE_UNREACHABLE or MC_ENOT_RESPONDING, beside the other nodes'
 * answers); a request on a handle goes to the node the handle came from
 * (mc_handle_node_name_1); a registration is answered at once and covers every node, also
 * those that join the table later; its events carry the node's host name in mc_node_name; a node
 * that cannot be reached or stops answering gives it one event MC_ENOT_RESPONDING (no resource,
 * no flag) per outage, and when it answers again its registration is made anew with its
 * options, so that MC_REG_OPTS_IMMED_EVAL brings its state again. */
int mc_start_session_2(const qz_contact_t* contacts, uint32_t count, mc_session_opts_t options,
                       mc_sess_hndl_t* session);

/* Ends a session: its registrations end, a thread in mc_dispatch_1 returns MC_ESESSENDED, and
 * the handle is no longer valid. */
int mc_end_session_1(mc_sess_hndl_t session);

/* A round trip to wbxd (readiness). */
int mc_ping_1(mc_sess_hndl_t session);

/* The handles of the resources of className that match select (NULL: all). One response. */
int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                uint32_t* count, const char* className, const char* select);

/* The named persistent attributes of one resource, in the order asked for. */
int mc_query_p_handle_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** response,
                           const qz_resource_handle_t* handle, const char** names, uint32_t count);

/* Invokes a resource action; *count responses, one per element of the answer. */
int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                          const qz_resource_handle_t* handle, const char* action,
                          const qz_structured_data_t* input);

/* Defines a resource of className with the given persistent attributes (options may be NULL). */
int mc_define_resource_bp_1(mc_sess_hndl_t session, mc_define_rsp_t** response,
                            const char* className, const mc_attribute_t* attrs, uint32_t count,
                            const qz_structured_data_t* options);

/* Undefines one resource (options may be NULL). */
int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                              const qz_resource_handle_t* handle,
                              const qz_structured_data_t* options);

/* Undefines count resources of className in one request (options may be NULL): the class
 * answers for every handle, so a handle it does not know gets its own error while the others
 * are removed. *response is an array of *rsp_count elements, one per handle in the given order
 * (mc_rsrc_hndl the handle, mc_error its result). */
int mc_undefine_resources_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                               uint32_t* rsp_count, const char* className,
                               const qz_resource_handle_t* handles, uint32_t count,
                               const qz_structured_data_t* options);

/* Validates count handles; one response element per handle, in order. */
int mc_validate_rsrc_hndl_bp_1(mc_sess_hndl_t session, mc_valid_rsp_t** response,
                               const qz_resource_handle_t* handles, uint32_t count);

/* Registers for events of className's resources that match select (NULL: all, also those
 * defined later): whenever expression holds after a report of an attribute it names, an event
 * with the expression's attribute and the requested persistent attributes goes to callback.
 * MC_REG_OPTS_IMMED_EVAL evaluates it once at registration on each resource's current values
 * (a dynamic attribute's asked of the resource as monitoring starts) with no previous values:
 * X != X@P holds for every resource that has a value of X, and a resource without one gives no
 * event until its first report. The registration is in force when the call returns. rearm is
 * not supported and must be NULL. */
int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response, mc_reg_opts_t options,
                             const char* className, const char* select, const char** names,
                             uint32_t count, const char* expression, const char* rearm,
                             mc_event_cb_2_t callback, void* arg);

/* Ends a registration. */
int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t** response, mc_reg_id_t id);

/* Blocks and runs the session's event callbacks on the calling thread. Returns MC_ESESSENDED
 * (4) only when this process ended the session (mc_end_session_1); MC_ECONNLOST when the
 * connection was lost (wbxd stopped or restarted): the caller ends the session and registers
 * again later. */
int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options);

/* Frees a response or an event (NULL allowed). */
void mc_free_response_1(void* response);

/* ---- platform additions -------------------------------------------------------------------------
 */

int mc_query_p_class_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** response, const char* className,
                          const char** names, uint32_t count);
int mc_set_handle_bp_1(mc_sess_hndl_t session, mc_set_rsp_t** response,
                       const qz_resource_handle_t* handle, const mc_attribute_t* attrs,
                       uint32_t count);
int mc_set_class_bp_1(mc_sess_hndl_t session, mc_set_rsp_t** response, const char* className,
                      const mc_attribute_t* attrs, uint32_t count);
int mc_invoke_class_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                                const char* className, const char* action,
                                const qz_structured_data_t* input);
/* ---- platform additions: the attributes of many resources in one request ------------------------
 * The named resource attributes of className's resources, persistent and dynamic alike (a
 * dynamic attribute's current value as its resource manager holds it), answered in one
 * response: mc_error is the error of the whole request (a name that is no resource attribute
 * of the class, a selection that does not parse, the class not served, access refused: then
 * mc_count is 0); mc_rsrcs holds one mc_query_rsp_t per resource, each with its handle, the
 * values it answered in the order asked for (an attribute it has no value for is left out) and
 * the first error of its attributes. Access needs read at class and at resource level.
 * A management-domain session cannot make these requests (MC_EBADREQUEST). */
typedef struct mc_query_list_rsp {
    mc_errnum_t mc_error;
    uint32_t mc_count;
    mc_query_rsp_t* mc_rsrcs;
} mc_query_list_rsp_t;

/* Every resource that matches select (NULL: all), in the class's listing order; a resource
 * removed while the request runs is left out. */
int mc_query_select_bp_1(mc_sess_hndl_t session, mc_query_list_rsp_t** response,
                         const char* className, const char* select, const char** names,
                         uint32_t count);
/* The resources of a handle list, one element per handle in the given order; a handle that
 * names no resource of the class answers MC_ERSRC_GONE in its element. */
int mc_query_handles_bp_1(mc_sess_hndl_t session, mc_query_list_rsp_t** response,
                          const char* className, const qz_resource_handle_t* handles,
                          uint32_t handleCount, const char** names, uint32_t count);

/* ---- platform additions: the host a session proves ---------------------------------------------
 * A session to a named host (TCP) may prove a host identity to that host's WBX daemon: the daemon
 * sends a fresh challenge on the connection, the session signs it together with the host name it
 * proves and the contact's name with the host's private key, and the daemon checks the signature
 * against the token stored under that host name in its trusted host list. A proven session is
 * root@<host> (and <host>) for the daemon's access-control file; a session whose proof is refused,
 * or that proves nothing, stays UNAUTHENT and goes on as such.
 *
 * mc_start_session_2 proves this host's identity (its name as gethostname gives it) when this
 * host's private key file can be read (QZSEC_TESTING_PVTK_FILE, else <root>/var/qz/cfg/qz_has.qkf)
 * and proves nothing otherwise. mc_start_session_host_1 names what to prove instead, so that one
 * process may speak for several hosts. */
typedef struct mc_host_identity {
    const char* mc_host_name;        /* the host name proved (as the trusted host list names it) */
    const char* mc_private_key_file; /* that host's private key file */
    const char* mc_public_key_file;  /* its public key file (NULL: not checked); must match */
    const char* mc_source_address;   /* NULL, or the IPv4 address of this host that the
                                        session's socket is bound to before it connects */
} mc_host_identity_t;

/* mc_start_session_2 with one named host (count 1) proving identity. MC_EINVAL when identity
 * is NULL or its host name is not one a host may prove, or a key file cannot be used (missing,
 * damaged, not matching); a refused proof is no failure (the session is UNAUTHENT). */
int mc_start_session_host_1(const qz_contact_t* contacts, uint32_t count, mc_session_opts_t options,
                            const mc_host_identity_t* identity, mc_sess_hndl_t* session);

/* The identity the WBX daemon knows the session by ("root@node1", "UNAUTHENT", "user@LOCALHOST"),
 * asked of the daemon; a new string in *identity, freed with free(). */
int mc_session_identity_1(mc_sess_hndl_t session, char** identity);

/* The node a handle of a management-domain session came from (an enumeration or an event of
 * that session's wbxd): its host name as the node table names it, a new string in *node freed
 * with free(). MC_EINVAL for a handle the domain does not know or a session of another scope. */
int mc_handle_node_name_1(mc_sess_hndl_t session, const qz_resource_handle_t* handle, char** node);

/* The classes served on the host, one response element each. */
int mc_list_classes_1(mc_sess_hndl_t session, mc_class_rsp_t** response, uint32_t* count);
/* The definitions of one class. */
int mc_qdef_class_1(mc_sess_hndl_t session, mc_class_def_rsp_t** response, const char* className);

#ifdef __cplusplus
}
static_assert(sizeof(mc_attribute_t) == 24, "attribute layout");
#endif

#endif
