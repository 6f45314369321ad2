// An in-process WBX for the logging library's unit tests: the mc_* calls the library makes,
// served from memory, with the two audit-log classes, the records written, counters of
// sessions and responses, and switches for the failures a real WBX can answer. The library's
// objects are linked with this file instead of libqz_mc; the end-to-end tests in tests/ at the
// root use the real wbxd and audit-log manager.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "mc/mc.h"
#include "qz/types.h"

namespace fakewbx {

// One stored attribute: a deep copy of what a define carried.
struct Attr {
    std::string name;
    int32_t id = -1;
    qz_data_type_t type = QZ_UNKNOWN;
    qz_value_t value{};
};

struct Resource {
    qz_resource_handle_t handle{};
    std::vector<Attr> attrs;
    const Attr* find(const std::string& name) const;
};

struct Record {
    qz_resource_handle_t log{};
    qz_structured_data_t* sd = nullptr;  // a deep copy of the action's input
};

struct State {
    // Contents.
    std::vector<Resource> logs;       // XELO.AuditLog
    std::vector<Resource> templates;  // XELO.AuditLogTemplate
    std::vector<Record> records;

    // Failure switches.
    int refuseSessions = 0;        // the next N session starts answer MC_ESESSREFUSED
    int eagainSessions = 0;        // the next N answer MC_EAGAIN
    int startFailure = 0;          // not 0: every session start answers this
    int failEnds = 0;              // the next N session ends answer MC_ECONNLOST
    int32_t logEnumErrnum = 0;     // response error of XELO.AuditLog enumerations
    int logEnumCallFailure = 0;    // not 0: XELO.AuditLog enumerations answer this
    int32_t actionErrnum = 0;      // response error of "AddRecord"
    bool allowDuplicates = false;  // defines of an existing name (or template) succeed
    // Runs (without the fake's lock) before each define is served: a racing program.
    std::function<void(const std::string& className)> beforeDefine;

    // Observations.
    int sessionStarts = 0;  // mc_start_session_2 calls
    int sessionsOpen = 0;
    int maxSessionsOpen = 0;
    int defines = 0;
    int responsesOpen = 0;  // responses handed out and not freed
    std::vector<std::string> selects;
};

// The lock of the fake's state and of its sessions and responses.
extern nimba::Mutex stateMutex;

// The fake's state, under its lock (held for the Access's scope).
class SCOPED_CAPABILITY Access {
  public:
    Access() ACQUIRE(stateMutex);
    ~Access() RELEASE();
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;
    State* operator->() REQUIRES(stateMutex);
    State& operator*() REQUIRES(stateMutex);
};

// Empties the fake (contents, switches, counters).
void reset();

// Adds a resource as another program would (no session needed); returns its handle.
qz_resource_handle_t addLog(const std::string& name);
qz_resource_handle_t addTemplate(const std::string& subsystem, uint32_t templateId);
// Removes a resource (as an administrator would).
void removeLog(const qz_resource_handle_t& handle);

}  // namespace fakewbx
