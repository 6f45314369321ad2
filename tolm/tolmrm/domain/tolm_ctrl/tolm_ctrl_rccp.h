// The class control point of XELO.TolmCtrl, the management domain's settings: one resource
// whose attributes say whether unknown nodes may ask to be managed, the remote shell, the
// cluster's type-model and serial number, whether remote-shell set-up runs for new nodes, and
// the delay before the node table is written to disk.
//
// Construction opens "/XELO/TolmCtrl/Class" and "/XELO/TolmCtrl/Resources" (the latter with
// the selection "NodeIDs==0x<node id>" when the cluster is not "KX"), then builds the one
// resource from its stored row, or creates it with its defaults at the first start. It keeps
// two cached flags: add-unrecognised-nodes (loaded from the row, then following every
// successful write) and the console flag (decided once).
//
// Accessors read the row anew each time and never throw; a failed read is traced and answered
// with the fallback given below. All other request handlers are the family's.
//
// Threads: the add-unrecognised-nodes flag is one atomic word; settingsWriteMutex() makes a
// table write of the setting and the store of the flag one step, so that the two never
// disagree.
#pragma once

#include <atomic>

#include "cu/thread_annotations.h"
#include "frame/family/family_rccp.h"
#include "rmf/registry.h"

namespace tolmrm {
class DaemonRmcp;
}

class TolmCtrlRccp : public tolmrm::FamilyRccp {
  public:
    // Throws what the registry throws (everything it opened is closed again first), or
    // RMOperError "new TolmCtrlRccp" when the resource control point cannot be allocated.
    TolmCtrlRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp);
    ~TolmCtrlRccp() override;

    ostrel_rmf::RMBaseTable* getClassTable() override;
    ostrel_rmf::RMMonitor* getMonitor() override;

    // 1 when the stored SetupRemoteShell is 1, else 0; -1 when the read fails.
    int isRemoteShellSetupRequired();
    // The stored RegSyncDelay in seconds; 1 when the read fails.
    uint32_t getRegSyncDelay();
    // A new copy (free with free()) of the stored ClusterTM / ClusterSNum, or of "" when none
    // is stored or the read fails.
    char* getClusterTM();
    char* getClusterSNum();

    // The console flag (1 or 0).
    int isRunningOnKVZ() const { return runningOnKVZ_; }
    // 1 when the add-unrecognised-nodes flag is not 0.
    int isAddUnrecognizedNodeSet() const { return addUnrecognized_.load() != 0 ? 1 : 0; }
    void setAddUnrecognizedFlag(uint32_t value);
    static int getPowerStatusInterval() { return 5; }
    static int getFpingInterval() { return 5000; }

    // Held around a write of AddUnrecognizedNodes to the table and the store of the flag.
    nimba::Mutex& settingsWriteMutex() RETURN_CAPABILITY(settingsWriteMutex_) {
        return settingsWriteMutex_;
    }
    // Stores the flag.
    void storeAddUnrecognizedFlagLocked(uint32_t value) REQUIRES(settingsWriteMutex_) {
        addUnrecognized_.store(value);
    }

  private:
    void construct();
    void closeTables();
    char* readString(const char* name, const char* what);

    ostrel_rmf::RMBaseTable* classTable_ = nullptr;
    ostrel_rmf::RMCachedTable* resourceTable_ = nullptr;
    ostrel_rmf::RMMonitor* monitor_ = nullptr;  // none in this system
    nimba::Mutex settingsWriteMutex_;           // see settingsWriteMutex()
    // Low 32 bits of the stored value: written under settingsWriteMutex_, read without it.
    std::atomic<uint32_t> addUnrecognized_{0};
    int runningOnKVZ_ = 0;
};

// The class factory of XELO.TolmCtrl.
ostrel_rmf::RMRccp* initTolmCtrl(const char* className, rm_object_type objectType,
                                 tolmrm::DaemonRmcp* rmcp);
