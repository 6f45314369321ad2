// The outside calls that the node table and its NodeWBXIface make, behind one object: the
// distributed-information library's calls (the distributed node table), the WBX client
// library's (sessions, registrations, dispatch, enumeration, actions, undefine), and the host
// look-ups (the resolver, the local host name, this server's names as the nodes see them).
// Each member has the library call's name and arguments; the base class makes the real call.
// The node table takes its client at construction, as it takes its clock: the daemon's
// classes are made with the product's client; the unit tests pass a subclass that overrides
// what they fake (a distributed table in memory, nodes that answer as told, a resolver).
//
// Threads: the node table calls its client from every request thread, from its schedule and
// from its dispatch threads; an implementation is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mc/mc.h"
#include "qz/types.h"

struct hostent;

class NodeWBXClient {
  public:
    virtual ~NodeWBXClient();

    // The product's client, shared by every node table of the process.
    static std::shared_ptr<NodeWBXClient> product();

    // ---- the distributed-information library ------------------------------------------------
    // A table object of the library (opaque).
    using DiTable = void*;
    // The operations (the library's numbers).
    static constexpr uint32_t kDiWhole = 1;
    static constexpr uint32_t kDiAdd = 2;
    static constexpr uint32_t kDiRemove = 4;
    static constexpr uint32_t kDiUpdate = 8;
    // The refresh result that is a success too (the table held those rows already).
    static constexpr int kDiUnchanged = 8;

    virtual int di_set_dd_1();
    virtual int di_init_table_1(uint32_t op, DiTable* table);
    virtual int di_mn_null_table_1(DiTable table);
    virtual int di_mn_table_entry_1(DiTable table, uint64_t uid, const char* host,
                                    const char* const* names, unsigned nameCount,
                                    const char* const* addresses, unsigned addressCount);
    virtual int di_refresh_table_1(DiTable table);
    virtual void di_free_table_1(DiTable table);

    // ---- the WBX client library --------------------------------------------------------------
    virtual int mc_start_session_2(const qz_contact_t* contacts, uint32_t count,
                                   mc_session_opts_t options, mc_sess_hndl_t* session);
    virtual int mc_end_session_1(mc_sess_hndl_t session);
    virtual int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response,
                                         mc_reg_opts_t options, const char* className,
                                         const char* select, const char** names, uint32_t count,
                                         const char* expression, const char* rearm,
                                         mc_event_cb_2_t callback, void* arg);
    virtual int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t** response,
                                    mc_reg_id_t id);
    virtual int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options);
    virtual int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                            uint32_t* count, const char* className,
                                            const char* select);
    virtual int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response,
                                      uint32_t* count, const qz_resource_handle_t* handle,
                                      const char* action, const qz_structured_data_t* input);
    virtual int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                                          const qz_resource_handle_t* handle,
                                          const qz_structured_data_t* options);
    virtual void mc_free_response_1(void* response);

    // ---- host look-ups -----------------------------------------------------------------------
    // cu_gethostbyname_1: 0 with *entry (NULL when the name does not resolve), or a failure.
    virtual int cu_gethostbyname_1(const char* name, struct hostent** entry);
    // gethostname.
    virtual int gethostname(char* name, size_t length);
    // The common host-name helpers (common/host_names.h): results as they answer.
    virtual int fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t flags);
    virtual int fetchConnectivityNames(const char* target, qz_array_t** out, uint64_t flags);
};
