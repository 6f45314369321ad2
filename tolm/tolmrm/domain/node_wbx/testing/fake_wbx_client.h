// A NodeWBXClient for the node table's tests, all in memory: a distributed node table that
// records each publication and refuses on request, a resolver, this server's names, and WBX
// sessions whose registrations get the events a test fires (delivered by the node table's own
// dispatch threads), with nodes whose XELO.ManagementServer entries answer enumerations,
// "SyncData" and undefines as told.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/node_wbx/node_wbx_client.h"

namespace fake_wbx {

struct Row {
    std::string host;
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    bool operator==(const Row&) const = default;
};

struct HostEntry {
    std::string canonical;
    std::vector<std::string> aliases;
    std::vector<std::string> addresses;
};

// One (key, value) pair of a node's "SyncData" answer.
struct Pair {
    int32_t key;
    qz_data_type_t type;
    uint64_t number = 0;  // scalars
    std::string text;     // QZ_CHAR_PTR
    bool null = false;    // QZ_CHAR_PTR NULL, or a NULL pointer of another pointer type
};

// A node's XELO.ManagementServer entry.
struct Entry {
    std::string hostname;
    std::string managerType = "NIMBA";
};

struct Node {
    std::vector<Entry> entries;
    // The answer to "SyncData": one structured data per inner list (element 0 then the pairs);
    // replyElements 0 answers no element at all.
    std::vector<std::vector<Pair>> answer;
    uint32_t replyElements = 1;
    int32_t replyErrnum = 0;
    int32_t undefineErrnum = 0;
    bool refuseSession = false;
    // What the node was sent: the input's element count, types and (for scalars) values.
    uint32_t lastInputCount = 0;
    std::vector<qz_data_type_t> lastInputTypes;
    std::vector<std::string> lastInputTexts;  // strings; arrays joined with ","
    std::vector<std::string> undefined;       // entries removed
};

// One event a test fires at a class's registrations.
struct Event {
    int32_t errnum = 0;
    uint32_t flags = 0;
    std::string node;                                          // mc_node_name ("" for NULL)
    std::vector<std::pair<std::string, std::string>> strings;  // attributes (QZ_CHAR_PTR)
    std::vector<std::pair<std::string, uint32_t>> numbers;     // attributes (QZ_UINT32)
};

class FakeWBXClient : public NodeWBXClient {
  public:
    FakeWBXClient();
    ~FakeWBXClient() override;

    // ---- the distributed node table ----------------------------------------------------------
    std::map<uint64_t, Row> table();
    // Each refresh handed over, in order: "whole <uids>", "add <uid> <host>", "remove <uid>";
    // a refused one ends with " refused".
    std::vector<std::string> publications();
    void clearPublications();
    // Code of refused refreshes.
    static constexpr int kRefused = 7;
    std::atomic<bool> refuseAdd{false};     // every add
    std::atomic<bool> refuseRemove{false};  // every removal
    std::atomic<bool> refuseWhole{false};
    std::set<std::string> refuseAddOf;   // adds of rows of these hosts (under mutex)
    std::atomic<int> refreshSuccess{0};  // what a successful refresh answers (0 or 8)
    std::atomic<int> setDdResult{0};
    std::atomic<int> adds{0};  // add refreshes tried

    // ---- names -------------------------------------------------------------------------------
    // Hosts resolve to themselves with one address of their own unless named here.
    void setHost(const std::string& name, HostEntry entry);
    std::set<std::string> unresolvable;  // (under mutex)
    std::string localHostName = "mgmt";
    std::string localPrimary = "mgmt.example.net";

    // ---- sessions ----------------------------------------------------------------------------
    std::atomic<bool> refuseDomainSession{false};
    std::atomic<bool> refuseLocalSession{false};
    int32_t regErrnumOf(const std::string& className);  // see setRegErrnum
    void setRegErrnum(const std::string& className, int32_t errnum);
    // By host (under mutex); sessions to hosts not named here are refused.
    std::map<std::string, Node> nodes;
    std::vector<std::string> selections;  // every enumeration's selection, in order

    // Blocks until a registration of className is in force with its dispatch running (true),
    // or 30 s passed (false: the test then fails rather than hangs).
    bool waitDispatching(const std::string& className);
    // Queues the event for every registration of className and waits until the dispatch
    // threads have run the callbacks. False when there is no registration.
    bool fire(const std::string& className, const Event& event);
    // The sessions' connection ends (dispatch returns MC_ECONNLOST) for the sessions of this
    // scope (MC_SESSION_OPTS_*).
    void dropSessions(mc_session_opts_t scope);
    int openSessions();
    int registrations(const std::string& className);
    int sessionsStarted(mc_session_opts_t scope);

    // ---- the client calls --------------------------------------------------------------------
    int di_set_dd_1() override;
    int di_init_table_1(uint32_t op, DiTable* table) override;
    int di_mn_null_table_1(DiTable table) override;
    int di_mn_table_entry_1(DiTable table, uint64_t uid, const char* host, const char* const* names,
                            unsigned nameCount, const char* const* addresses,
                            unsigned addressCount) override;
    int di_refresh_table_1(DiTable table) override;
    void di_free_table_1(DiTable table) override;
    int mc_start_session_2(const qz_contact_t* contacts, uint32_t count, mc_session_opts_t options,
                           mc_sess_hndl_t* session) override;
    int mc_end_session_1(mc_sess_hndl_t session) override;
    int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response,
                                 mc_reg_opts_t options, const char* className, const char* select,
                                 const char** names, uint32_t count, const char* expression,
                                 const char* rearm, mc_event_cb_2_t callback, void* arg) override;
    int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t** response,
                            mc_reg_id_t id) override;
    int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options) override;
    int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                    uint32_t* count, const char* className,
                                    const char* select) override;
    int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                              const qz_resource_handle_t* handle, const char* action,
                              const qz_structured_data_t* input) override;
    int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                                  const qz_resource_handle_t* handle,
                                  const qz_structured_data_t* options) override;
    void mc_free_response_1(void* response) override;
    int cu_gethostbyname_1(const char* name, struct hostent** entry) override;
    int gethostname(char* name, size_t length) override;
    int fetchLocalHostPrimaryHostnames(qz_array_t** out, uint64_t flags) override;
    int fetchConnectivityNames(const char* target, qz_array_t** out, uint64_t flags) override;

    // Every response and event handed out was freed (checked by the tests at their end).
    size_t outstanding();

    // Guards the sets and maps above (the atomics stand alone); tests take it to change them.
    std::recursive_mutex mutex;

  private:
    struct Session;
    struct Table;
    void* keep(void* block, std::function<void()> release);
    Session* session(mc_sess_hndl_t handle);

    std::condition_variable_any changed_;
    std::map<uint64_t, Row> table_;
    std::vector<std::string> publications_;
    std::map<std::string, HostEntry> hosts_;
    std::map<std::string, int32_t> regErrnum_;
    std::map<Session*, std::unique_ptr<Session>> sessions_;
    std::map<mc_session_opts_t, int> started_;
    std::map<void*, std::function<void()>> blocks_;
    mc_reg_id_t nextReg_ = 1;
};

}  // namespace fake_wbx
