// XELO.TolmCtrl's class control point: table creation, the first-start row and the restart
// repair, the accessors. See tolm_ctrl_rccp.h.
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "domain/tolm_ctrl/tolm_ctrl_attrs.h"
#include "domain/tolm_ctrl/tolm_ctrl_rcp.h"
#include "frame/daemon_frame.h"
#include "frame/daemon_helpers.h"
#include "frame/node_tables.h"
#include "qz/values.h"
#include "rmf/exceptions.h"

using namespace tolm_ctrl;

namespace {
constexpr int kTraceCtorEntry = 93;
constexpr int kTraceCtorExit = 94;
constexpr int kTraceDtorEntry = 95;
constexpr int kTraceDtorExit = 96;

// Stored handles come back from getFieldsByIndexV as raw memory released with free(), so the
// owning unique_ptr needs this deleter instead of delete.
struct HandleFree {
    void operator()(qz_resource_handle_t* h) const { free(h); }
};
}  // namespace

// The base receives the static definition tables through familyParams; everything that can fail on
// the registry side happens in construct(). On failure construct() writes the exit trace itself
// before rethrowing, so an entry trace is followed by one exit trace on either path.
TolmCtrlRccp::TolmCtrlRccp(const char* className, rm_object_type objectType,
                           ostrel_rmf::RMRmcp* rmcp)
    : tolmrm::FamilyRccp(className, objectType, rmcp, tolm_ctrl::familyParams) {
    traceId(TraceInfo, kTraceCtorEntry);
    construct();
    traceId(TraceInfo, kTraceCtorExit);
}

// Works in a fixed order: open the tables, read or create row 0, then build the resource from that
// row's handle and variety. It runs inside the constructor, so a throw means ~TolmCtrlRccp never
// runs; the catch block at the end has to undo the work. The selection and the stored handle are
// declared outside the try so that the block can release them before the tables close.
void TolmCtrlRccp::construct() {
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    std::unique_ptr<ostrel_rmf::RMRowSelection> rows;
    std::unique_ptr<qz_resource_handle_t, HandleFree> storedHandle;
    try {
        if (tree == nullptr)
            throw ostrel_rmf::RMOperError("TolmCtrlRccp::TolmCtrlRccp", __LINE__, __FILE__,
                                          "no registry tree");
        const tolmrm::ClassTables tables = tolmrm::openLocalClassTables(
            *getRmcp(), {kClassTablePath, persClassAttrs, kPersClassAttrCount, kResourceTablePath,
                         persResAttrs, kPersResAttrCount, 1});
        classTable_ = tables.classTable;
        resourceTable_ = tables.resourceTable;
        // The base class keeps its own pointer to this table, which closeTables() takes back
        // before the table is closed.
        setResourceTable(resourceTable_);

        runningOnKVZ_ = isOnAnKVZ();

        // The row count alone tells a first start from a later one. The selection covers the table
        // as opened, and the rest of the class addresses the one row as index 0.
        rows.reset(resourceTable_->getMetadata());
        qz_resource_handle_t handle{};
        // Used as it stands for a newly created row; on a later start the stored Variety
        // overwrites it before the resource is built.
        uint32_t variety = 1;
        if (rows->getCount() > 0) {
            // Every later start: the stored row.
            qz_resource_handle_t* h = nullptr;
            uint32_t flag = 0;
            char* remoteShell = nullptr;
            resourceTable_->getFieldsByIndexV(0, 4, "ResourceHandle", &h, "Variety", &variety,
                                              "AddUnrecognizedNodes", &flag, "RemoteShell",
                                              &remoteShell);
            // Ownership is taken straight after the read, so the handle is freed even if the shell
            // repair or the null check below throws.
            storedHandle.reset(h);
            std::unique_ptr<char, decltype(&free)> shell(remoteShell, &free);
            addUnrecognized_.store(flag);
            // Null and empty are different cases: "" is replaced by "/usr/bin/ssh" in the row,
            // null is left alone, and a non-empty path such as "/opt/bin/rsh" is kept. The null
            // test must come first because the second test dereferences the pointer.
            if (remoteShell != nullptr && remoteShell[0] == '\0') {
                // A stored empty shell is repaired; one never stored stays so.
                qz_value_t v{};
                v.ptr_char = const_cast<char*>(kDefaultRemoteShell);
                const char* names[] = {"RemoteShell"};
                const qz_value_t* values[] = {&v};
                const qz_data_type_t types[] = {QZ_CHAR_PTR};
                resourceTable_->updateFieldsByIndex(0, 1, names, values, types);
            }
            if (h == nullptr)
                throw ostrel_rmf::RMOperError("TolmCtrlRccp::TolmCtrlRccp", __LINE__, __FILE__,
                                              "stored row without a resource handle");
            // Copied by value, so the resource is built from a local handle whichever branch ran.
            handle = *h;
        } else {
            // The first start on this node: the row with its creation values.
            addUnrecognized_.store(0);
            handle = makeResourceHandles(0, 1, 1);
            // values[] below points into this object and into the local handle, so both must stay
            // alive until addRow returns.
            const tolmrm::LocalNodeIds nodeIds(getRmcp()->getNodeId());
            qz_value_t vHandle{}, vVariety{}, vAdd{}, vShell{}, vTM{};
            vHandle.ptr_rsrc_handle = &handle;
            vVariety.val_uint32 = 1;
            vAdd.val_uint32 = 0;
            vShell.ptr_char = const_cast<char*>(kDefaultRemoteShell);
            vTM.ptr_char = const_cast<char*>(kDefaultClusterTM);
            // names, values and types are parallel arrays: entry i of each describes the same
            // column, and the count given to addRow must match their length. ClusterSNum,
            // SetupRemoteShell and RegSyncDelay are not supplied here; the last two carry a
            // default of 1 in persResAttrs.
            const char* names[] = {"ResourceHandle", "Variety",   "AddUnrecognizedNodes",
                                   "RemoteShell",    "ClusterTM", "NodeIDs"};
            const qz_value_t* values[] = {&vHandle, &vVariety, &vAdd,
                                          &vShell,  &vTM,      nodeIds.value()};
            const qz_data_type_t types[] = {QZ_RSRC_HANDLE_PTR, QZ_UINT32,   QZ_UINT32,
                                            QZ_CHAR_PTR,        QZ_CHAR_PTR, QZ_UINT64_ARRAY};
            resourceTable_->addRow(6, names, values, types);
        }
        // Only an allocation failure is turned into RMOperError. That error, like any other
        // exception from the resource's constructor, then goes to the outer catch block and its
        // clean-up.
        try {
            new TolmCtrlRcp(handle, this, variety);  // owned by the framework from here on
        } catch (const std::bad_alloc&) {
            throw ostrel_rmf::RMOperError("TolmCtrlRccp::TolmCtrlRccp", __LINE__, __FILE__,
                                          "new TolmCtrlRccp");
        }
        rows.reset();
        clearClassBitmaps();
    } catch (...) {
        // Leave nothing open behind a failed construction, then pass the failure on.
        delete monitor_;
        monitor_ = nullptr;
        // The selection was obtained from resourceTable_, so it is released before closeTables()
        // closes that table.
        rows.reset();
        storedHandle.reset();
        closeTables();
        traceId(TraceInfo, kTraceCtorExit);
        throw;
    }
}

// Shared by the destructor and the failure path of construct(). The base's pointer is cleared
// first so that it never refers to a closed table, and both members end up null.
void TolmCtrlRccp::closeTables() {
    ostrel_rmf::RMTree* tree = getRmcp()->getTree();
    setResourceTable(nullptr);
    if (tree != nullptr) {
        tree->closeTable(resourceTable_);
        tree->closeTable(classTable_);
    }
    resourceTable_ = nullptr;
    classTable_ = nullptr;
}

// The resource holds a plain pointer back to this object, so it is deleted first and the tables
// are closed last.
TolmCtrlRccp::~TolmCtrlRccp() {
    traceId(TraceInfo, kTraceDtorEntry);
    deleteAllRcps();  // the resource goes while its class is whole
    delete monitor_;
    monitor_ = nullptr;
    closeTables();
    traceId(TraceInfo, kTraceDtorExit);
}

ostrel_rmf::RMBaseTable* TolmCtrlRccp::getClassTable() { return classTable_; }
ostrel_rmf::RMMonitor* TolmCtrlRccp::getMonitor() { return monitor_; }

// The result has three states: a stored 1 gives 1, a stored 0 or 2 gives 0, and a failed read
// gives -1. A caller that tests only for non-zero would take a failed read for a yes.
int TolmCtrlRccp::isRemoteShellSetupRequired() {
    try {
        uint32_t value = 0;
        resourceTable_->getFieldsByIndexV(0, 1, "SetupRemoteShell", &value);
        return value == 1 ? 1 : 0;
    } catch (const std::exception&) {
        tolmrminfo_trace("isRemoteShellSetupRequired: Exception thrown.");
        return -1;
    }
}

// Returns the stored number without a range check; the limit of 1 to 59 is applied when
// TolmCtrlRcp::setAttributeValues accepts a new value. The fallback equals the default in the
// attribute's definition.
uint32_t TolmCtrlRccp::getRegSyncDelay() {
    try {
        uint32_t value = 1;
        resourceTable_->getFieldsByIndexV(0, 1, "RegSyncDelay", &value);
        return value;
    } catch (const std::exception&) {
        tolmrminfo_trace("getRegSyncDelay: Exception thrown.");
        return 1;
    }
}

// Reads one string column of row 0; what serves only as the label in the trace. A failed read and
// a missing value both end as null and share the strdup("") path, so the caller frees the result
// in the same way in every case.
char* TolmCtrlRccp::readString(const char* name, const char* what) {
    char* value = nullptr;
    try {
        resourceTable_->getFieldsByIndexV(0, 1, name, &value);
    } catch (const std::exception&) {
        tolmrminfo_trace("%s: Exception thrown.", what);
        value = nullptr;
    }
    return value != nullptr ? value : strdup("");
}

char* TolmCtrlRccp::getClusterTM() { return readString("ClusterTM", "getClusterTM"); }
char* TolmCtrlRccp::getClusterSNum() { return readString("ClusterSNum", "getClusterSNum"); }

// Changes the cached flag only, not the stored row. It takes the mutex itself, so code already
// holding settingsWriteMutex() uses storeAddUnrecognizedFlagLocked() instead.
void TolmCtrlRccp::setAddUnrecognizedFlag(uint32_t value) {
    nimba::MutexLock lock(settingsWriteMutex_);
    addUnrecognized_.store(value);
}

// Exceptions from the constructor pass through to the caller, which otherwise receives the new
// object as a plain pointer.
ostrel_rmf::RMRccp* initTolmCtrl(const char* className, rm_object_type objectType,
                                 tolmrm::DaemonRmcp* rmcp) {
    return new TolmCtrlRccp(className, objectType, rmcp);
}
