// The class control point of XELO.NodeAuthenticate, a class without resources: the managed
// nodes' way into the management server. Its class actions are "RequestNodeManagement" (a node
// asks to be managed: its public key goes into the trusted host list, its XELO.ManagedNode
// resource is created or updated from its own system data, and it gets the server's public
// key, node id and domain data back), "getSupportedProtocols", and the console key exchange's
// "setACL" and "clearACL". At every start it grants every caller, authenticated or not, the
// right to invoke these actions in the WBX access-control file; each action judges its own
// input.
//
// A management request trusts nothing a node sends before it is checked: host names (the
// node's and those of its lists) must pass NodeNameCheck and name no other managed node; only
// the node's own system data reaches its resource; NULL values and empty keys are refused.
// The node's one-shot permission (AllowManageRequest) is claimed when it is checked, so two
// requests cannot both use it; a request that ends before the node is stored gives it back,
// and the reset acts on the node the request matched, by handle.
//
// The console key exchange (console_keys.cpp, console_acl.cpp): one secret key per machine the
// console lists, pushed to it through "keyplant"; "setACL", "clearACL" and the signed
// management requests (versions 512 and 513) are signed with the key of the node's machine.
//
// Lock order: pushMutex_ (one key push at a time), then keysMutex_ (the console key maps and
// the retry's handle; held only for map updates and look-ups, never across keyplant, a WBX call
// or a signature). claimsMutex_ (the claimed permissions) is a leaf held only across the node
// table's row reads. The process-wide lock of the host authentication library (HostAuthCalls)
// is a leaf too: none of this class's locks is held while it is taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/family/family_rccp.h"
#include "rmf/rmf.h"
#include "sec/sec_buffer.h"
#include "strent.h"

class ManagedNodeRccp;
class NodeNameCheck;
namespace tolmrm {
class DaemonRmcp;
}

class NodeAuthenticateRccp : public tolmrm::FamilyRccp {
  public:
    // Opens the class table, tests for the console marker (trace only) and writes the
    // start-up entries of the access-control file. Throws the registry's exceptions.
    // Registers the class as the consumer of the console's machine list (partition tracking).
    // clock drives the key-push retry (NULL: the time of day).
    NodeAuthenticateRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp,
                         std::shared_ptr<ostrel_rmf::RMClock> clock = nullptr);
    ~NodeAuthenticateRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override { return classTable_; }
    ostrel_rmf::RMMonitor* getMonitor() override { return monitor_; }

    // No resources: listing, selection listing and handle validation as the framework answers
    // them.
    void enumerateResources(ostrel_rmf::RMEnumResourcesResponse* response) override;
    void enumerateSelectResources(ostrel_rmf::RMEnumResourcesResponse* response,
                                  const char* select) override;
    void validateResourceHandles(ostrel_rmf::RMValidateResourceHandlesResponse* response,
                                 const qz_resource_handle_t* handles, uint32_t count) override;

    // The framework's class action: 0 setACL, 1 clearACL, 2 reqNodeMgmt, 3
    // retSupportedProtocols, any other index the common error 65550; done() in every case.
    void invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                           const qz_structured_data_t* input) override;

    // "RequestNodeManagement" and "getSupportedProtocols" (their answers, without done()).
    void reqNodeMgmt(ostrel_rmf::RMActionResponse* response, int32_t index,
                     const qz_structured_data_t* input);
    void retSupportedProtocols(ostrel_rmf::RMActionResponse* response, int32_t index,
                               const qz_structured_data_t* input);
    // "setACL" and "clearACL": 0 done, 1 not done (the error answered: 98304 with 2655-200 for
    // a malformed request or a refused name, 2655-201 for a digest that does not verify or an
    // unknown machine, 2655-202 when the access entries or the keys could not be written or
    // cleared, 2655-204 when setACL's reply cannot be made). See console_acl.cpp.
    int setACL(ostrel_rmf::RMActionResponse* response, int32_t index,
               const qz_structured_data_t* input) EXCLUDES(keysMutex_);
    int clearACL(ostrel_rmf::RMActionResponse* response, int32_t index,
                 const qz_structured_data_t* input) EXCLUDES(keysMutex_);

    // The configuration refresh: every key pushed again, the retry scheduled when a push
    // failed; done() without an error.
    void refreshConfig(ostrel_rmf::RMSimpleResponse* response) override EXCLUDES(keysMutex_);

    // ---- console keys (console_keys.cpp) ------------------------------------------------------
    // A new list of the console's machines: machines it no longer names lose their keys, new
    // ones get keys (sec_generate_key), every key is pushed, the retry is scheduled when a push
    // failed. The list stays the caller's.
    void processCECList(strent* cecs) EXCLUDES(keysMutex_, pushMutex_);
    // Keys for the names that have none (names the console cannot give are skipped).
    void addNewCECs(const strent* list) REQUIRES(keysMutex_);
    // The machines' keys and push states go (the key bytes stay until the class goes).
    void removeCECs(const strent* list) REQUIRES(keysMutex_);
    static int isInList(const strent* list, const char* name);
    int isInCECList(const char* name) REQUIRES(keysMutex_);
    // Pushes every key: true when at least one push failed.
    bool pushKeysToCECs() EXCLUDES(keysMutex_, pushMutex_);
    // One push: 0 pushed, 1 not; the machine's push state follows (when the key is still its).
    int sendKey(const char* cec, const sec_buffer_s& key) REQUIRES(pushMutex_) EXCLUDES(keysMutex_);
    // Runs keyplant with (CEC, hexadecimal key, length) as its argument vector and reads its
    // result file (removed before the run; trusted only as tolmrm::readTrustedFile says): the
    // result, 0 meaning success; 1 when there is no trusted result.
    int setKeyOnCEC(const char* cec, char* hexKey, int length) REQUIRES(pushMutex_);
    void setCSPKeySuccess(const char* cec) REQUIRES(keysMutex_);
    void setCSPKeyFailure(const char* cec) REQUIRES(keysMutex_);
    // The retry "pushKeyOnCECTry" every minute: scheduled when none is; removed when every
    // pushed machine has its key.
    void enableSetKeyOnCECScheduler() REQUIRES(keysMutex_);
    void disableSetKeyOnCECScheduler() REQUIRES(keysMutex_);
    // One retry: the machines whose last push failed are pushed again; with no key left the
    // retry ends.
    void tryToSetKeyOnCEC() EXCLUDES(keysMutex_, pushMutex_);
    // "<CEC> <state>" for every key, state 1 pushed, 0 failed, - not pushed (tests, traces).
    std::vector<std::string> consoleMachines() EXCLUDES(keysMutex_);
    bool isPushRetryScheduled() EXCLUDES(keysMutex_);
    // The class's schedule (the key-push retry).
    ostrel_rmf::RMSchedule* getSchedule() const { return schedule_.get(); }

    // Whether the request (shape checked) may be carried out: 0 refuse, 1 or 2 allow, 127
    // error (*error set). Claims nothing: a permission it finds stays for the request that
    // uses it.
    int checkIfCanManage(const qz_structured_data_t* input, cu_error_t** error);

    // The host-name lists of the tagged pairs (keys 1001 and 1000), pointing into input (no
    // copy), or NULL.
    static void getNodeNames(const qz_structured_data_t* input, qz_array_t** list1001,
                             qz_array_t** list1000);
    // A new list of XELO.ManagedNode attribute values: Hostname and UniversalId from the fixed
    // elements, then the node's system data from the pairs; *count values. NULL when memory
    // runs out. Free it with freeNodeSystemData.
    static rm_attribute_value_t* getNodeSystemData(const qz_structured_data_t* input,
                                                   unsigned* count);
    static void freeNodeSystemData(rm_attribute_value_t* list, unsigned count);
    // Frees every pointer-typed value of a reply (one free each), then the reply.
    static void freeResponseSD(qz_structured_data_t* sd);

    // Adds (remove 0) or removes (remove 1) the per-node access entries. 0 done; 1 a missing
    // or empty host name or list (also an empty name in it; the file is not touched); 3 a name
    // that is not a node host name of at most 123 characters (the file is not touched);
    // otherwise the editor's results of the edits, combined with bitwise or, and
    // kAclRefreshFailed or'ed in when WBX's refresh of the file was not accepted.
    int updateACLFile(const qz_array_t* hosts, int remove) const;
    int updateACLFile(const char* host, int remove) const;
    // The start-up entries: every caller may invoke the class's actions.
    void grantACLAccess() const;

    // The console's signed messages. createSignature: the signature of the marshalled
    // elements with the machine's key, as a new binary (free() it), or NULL with *error
    // (2655-045). verifySignature: 1 verified, 0 not verified, 127 no key for the machine
    // (*error, 2655-046). verifyMessage: 0 authenticated, 1 not, 3 no key.
    qz_binary_t* createSignature(const char* mtms, const qz_structured_data_element_t* elements,
                                 int count, cu_error_t** error) EXCLUDES(keysMutex_);
    int verifySignature(const char* mtms, const qz_structured_data_element_t* elements, int count,
                        const qz_binary_t* digest, cu_error_t** error) EXCLUDES(keysMutex_);
    int verifyMessage(const char* mtms, const qz_structured_data_element_t* elements, int count,
                      const qz_structured_data_element_t& digest) EXCLUDES(keysMutex_);
    // 0 and the stored key (not a copy; it stays allocated for the life of the class), or 1
    // and an empty buffer.
    int getSecretKey(const char* cec, sec_buffer_s& key) REQUIRES(keysMutex_);

  private:
    // The node a request speaks of and the one-shot permission it holds.
    struct ManageClaim {
        bool matched = false;  // a node of the table (handle)
        qz_resource_handle_t handle{};
        bool claimed = false;  // this request holds that node's AllowManageRequest
    };
    struct Request;
    // One key to push, the stored buffer (its bytes live as long as the class).
    struct KeyPush {
        std::string cec;
        sec_buffer_s key;
    };

    // The two console actions; NULL when done, else the error to answer.
    nimba::ErrorPtr _setACL(ostrel_rmf::RMActionResponse* response, int32_t index,
                            const qz_structured_data_t* input) EXCLUDES(keysMutex_);
    nimba::ErrorPtr _clearACL(const qz_structured_data_t* input);
    // The first name the console actions must not write under (NULL: none): the node's host
    // name and every name of its lists must pass NodeNameCheck, and no list name may be the
    // Hostname of another managed node.
    const char* _refusedConsoleName(const char* host, const qz_array_t* listA,
                                    const qz_array_t* listB);
    // Pushes these keys one after the other under pushMutex_: true when one failed.
    bool _pushKeys(const std::vector<KeyPush>& pushes) EXCLUDES(keysMutex_, pushMutex_);
    // checkIfCanManage, claiming the permission it uses (claim.claimed).
    int _checkIfCanManage(const Request& request, ManageClaim& claim, cu_error_t** error);
    // Claims the permission of node `handle`: true when the node's AllowManageRequest is 1 and
    // no other request holds it.
    bool _claim(ManagedNodeRccp& nodes, const qz_resource_handle_t& handle) EXCLUDES(claimsMutex_);
    // Gives a claim back (after the permission was reset, or unused).
    void _releaseClaim(const qz_resource_handle_t& handle) EXCLUDES(claimsMutex_);
    // Steps 1 to 11 of a request; the error answered, or NULL when the reply was answered.
    nimba::ErrorPtr _manage(ostrel_rmf::RMActionResponse* response, int32_t index,
                            const Request& request, ManageClaim& claim, bool& stored);
    // Why a name must not receive the node's key (NULL: it may), the matched node aside.
    const char* _nameRefusal(const NodeNameCheck& check, ManagedNodeRccp* nodes, const char* name,
                             const ManageClaim& claim) const;
    // The reply of 7 or 11 elements with the server's key (tokenBinary, taken over).
    qz_structured_data_t* _buildReply(const Request& request, qz_binary_t* tokenBinary);

    // Fields in the order the class keeps them.
    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;  // none in this system
    mutable nimba::Mutex keysMutex_;            // the two console key maps, the retry handle
    std::map<std::string, int> pushState_ GUARDED_BY(keysMutex_);
    std::unique_ptr<ostrel_rmf::RMSchedule> schedule_;
    ostrel_rmf::RMScheduleHandle pushKeyOp_ GUARDED_BY(keysMutex_) = nullptr;
    std::map<std::string, sec_buffer_s> secretKeys_ GUARDED_BY(keysMutex_);
    // Keys of machines that left the map, released with the class.
    std::vector<sec_buffer_s> retiredKeys_ GUARDED_BY(keysMutex_);
    nimba::Mutex pushMutex_ ACQUIRED_BEFORE(keysMutex_);  // one keyplant run at a time

    nimba::Mutex claimsMutex_;  // the permissions requests hold
    std::vector<qz_resource_handle_t> claimed_ GUARDED_BY(claimsMutex_);
};

// The entry points for a new list of the console's machines (both trace and call
// processCECList; the list stays the caller's), and the retry's scheduled operation.
void cecListCallbackPoll(void* rccp, strent* cecs);
void cecListCallbackReg(void* rccp, char* unused, strent* cecs);
void tryToSetKeyOnCECFunc(void* rccp);

// The class factory of XELO.NodeAuthenticate.
ostrel_rmf::RMRccp* initNodeAuthenticate(const char* className, rm_object_type objectType,
                                         tolmrm::DaemonRmcp* rmcp);
