// The in-process stage of XELO.NodeAuthenticate's tests: the daemon's control point with
// XELO.TolmCtrl, XELO.NodeAuthenticate and a node table whose distributed table refuses on
// request, this host's keys and an empty trusted host list under the test's root, a stand-in
// remote-shell program that records its runs, the recording logging stand-in, and helpers to
// build requests and read what they left: answers, the trusted host list, nodes' attributes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "domain/node_wbx/testing/fake_wbx_client.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "domain/tolmrm_daemon.h"
#include "qz/types.h"

namespace na_test {

using Bytes = std::vector<unsigned char>;

// A structured data built element by element; it owns every string, binary and array it
// points to. NULL strings, binaries and arrays (and NULL names inside arrays) are allowed.
class Sd {
  public:
    Sd() = default;
    Sd(const Sd& other);
    Sd& operator=(const Sd& other);

    Sd& u32(uint32_t v);
    Sd& i32(int32_t v);
    Sd& u64(uint64_t v);
    Sd& str(const char* s);
    Sd& bin(const Bytes* bytes);  // NULL: a NULL binary
    Sd& names(const std::vector<const char*>* names, bool present = true);
    Sd& none();
    Sd& typed(qz_data_type_t type, uint64_t value);  // a non-pointer value of any type
    // The elements as they stand (valid while this object lives and is not changed).
    const qz_structured_data_t* get();
    size_t size() const { return elements_.size(); }

  private:
    struct Element {
        qz_data_type_t type = QZ_NONE;
        uint64_t scalar = 0;
        bool isNull = false;
        std::string text;
        Bytes bytes;
        std::vector<std::string> names;
        std::vector<bool> nullNames;
    };
    std::vector<Element> elements_;
    // Storage of the built form.
    std::vector<unsigned char> sd_;
    std::vector<std::vector<unsigned char>> blocks_;
};

// The six fixed elements of a management request (digest and MTMS empty, as unsigned nodes
// send them).
Sd request(uint32_t version, const char* host, uint64_t nodeId, const Bytes* key);
// A node's public key as a host token (magic, type, key bytes).
Bytes nodeKey(unsigned char seed);

// What an answer said: one error, or a result.
struct Answer {
    bool answered = false;  // a result element came
    int32_t errorId = 0;    // of the error element, 0 when none
    int32_t msg = 0;        // its message number (2655-043 is 43)
    std::string arg;        // its first string argument
    uint32_t elements = 0;  // of the result
    std::vector<qz_data_type_t> types;
    std::vector<uint64_t> scalars;   // each element's value as a number (0 for pointers)
    std::vector<std::string> texts;  // strings; string arrays joined with ","; binaries as hex
    bool done = false;
};

// The node table's outside calls, in memory (the distributed table refuses on request).
using FakeWBXClient = fake_wbx::FakeWBXClient;

// One record of the trusted host list, in file order.
struct ThlRecord {
    std::string name;
    bool active = false;
    Bytes token;  // type word (big-endian) and key, as the node sent them after the magic
};

class Stage {
  public:
    // clock (when given) drives XELO.NodeAuthenticate's schedule (the key-push retry).
    explicit Stage(std::shared_ptr<ostrel_rmf::RMClock> clock = nullptr);
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // "RequestNodeManagement" and any other class action.
    Answer ask(const qz_structured_data_t* input, int32_t index = 2);
    Answer ask(Sd& input, int32_t index = 2) { return ask(input.get(), index); }
    Answer ask(Sd&& input, int32_t index = 2) { return ask(input.get(), index); }

    void setAddUnrecognized(uint32_t v);
    void setSetupRemoteShell(uint32_t v);
    // Defines a node; answers its handle.
    qz_resource_handle_t define(const char* host, uint64_t uid, uint32_t allowManage = 0);
    // A stored attribute of the node named host ("<no node>", "<unset>").
    std::string text(const char* host, int32_t id);
    uint64_t number(const char* host, int32_t id);
    bool exists(const char* host);

    static std::vector<ThlRecord> thl();
    // The active record of name, or NULL.
    static const ThlRecord* trusted(const std::vector<ThlRecord>& records, const std::string& name);
    static std::string aclText();
    // The runs the stand-in remote-shell program recorded, one line each ("-n node1").
    static std::vector<std::string> shellRuns();
    // Waits (by asking) until the stand-in recorded n runs.
    static bool waitForShellRuns(size_t n);

    TOLMRMRmcp rmcp;
    TolmCtrlRccp* ctrl = nullptr;
    NodeAuthenticateRccp* auth = nullptr;
    ManagedNodeRccp* nodes = nullptr;
    std::shared_ptr<FakeWBXClient> client;
};

// Writes the root's hosts file ("$NIMBA_ROOT/etc/hosts", read before the system's resolver):
// every node name the tests use on an address of its own in 127.0.9.0 and up (as simulated
// nodes have), then `extra`. Names that resolve nowhere would each ask the resolver. Stage
// writes it when it is missing.
void writeTestHosts(const std::string& extra = "");

// Writes the stand-in remote-shell program, which appends its arguments to a file of the root
// (Stage::shellRuns). Stage writes it.
void writeShellStandIn();

// The audit-log entries written so far: (message number, text).
std::vector<std::pair<int, std::string>> auditEntries();

}  // namespace na_test
