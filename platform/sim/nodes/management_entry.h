// A node's XELO.ManagementServer resource: the entry it keeps for the management server that
// manages it (Hostname: the server's name as the node knows it, ManagerType "NIMBA", and the
// dynamic ConfigChanged, 0 when defined and one more at each change), the answer it gives to
// "SyncData", and what the last "SyncData" brought. The control socket changes, removes or
// garbles it (a garbled entry carries a Hostname of the wrong type, so that no selection by
// host name finds it and its events hold nonsense).
//
// Threads: the listener's I/O thread, the control threads and the request threads; mutex_
// guards the state. The notifier (set once, before the listener starts) runs after each change,
// outside the lock, with the entry as it was before and after.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cu/thread_annotations.h"
#include "qz/types.h"
#include "wbx/wire.h"

namespace simnodes {

struct EntryState {
    bool defined = false;
    bool garbled = false;
    qz_resource_handle_t handle{};
    std::string hostname;
    uint32_t configChanged = 0;
};

enum class EntryChange { Defined, Changed, Removed };

class ManagementEntry {
  public:
    using Notifier =
        std::function<void(EntryChange, const EntryState& before, const EntryState& after)>;

    void setNotifier(Notifier n) { notifier_ = std::move(n); }

    // Defines the entry anew (a fresh handle, ConfigChanged 0).
    void define(const std::string& hostname) EXCLUDES(mutex_);
    // ConfigChanged goes up by one (and the host name changes when given); false when there is
    // no entry.
    bool change(const std::optional<std::string>& hostname) EXCLUDES(mutex_);
    bool garble() EXCLUDES(mutex_);
    // Undefines the entry; false when there is none.
    bool remove() EXCLUDES(mutex_);
    EntryState state() const EXCLUDES(mutex_);

    // The pairs "SyncData" answers with (attribute id, value); none: an answer without data.
    void setSyncAnswer(std::vector<std::pair<int32_t, nimba::wbx::OwnedValue>> pairs, bool empty)
        EXCLUDES(mutex_);
    // One "SyncData" call: keeps the input and gives the answer (QZ_SD_PTR or QZ_NONE).
    nimba::wbx::OwnedValue syncData(const nimba::wbx::OwnedValue& input) EXCLUDES(mutex_);
    // The calls so far and the last input as control words ("u32:1", "i32:10", "s:text",
    // "sa:a,b", "unknown", ...).
    std::vector<std::string> lastSync() const EXCLUDES(mutex_);

  private:
    void notify(EntryChange c, const EntryState& before, const EntryState& after);

    Notifier notifier_;
    mutable nimba::Mutex mutex_;
    EntryState state_ GUARDED_BY(mutex_);
    std::vector<std::pair<int32_t, nimba::wbx::OwnedValue>> answer_ GUARDED_BY(mutex_);
    bool emptyAnswer_ GUARDED_BY(mutex_) = false;
    unsigned calls_ GUARDED_BY(mutex_) = 0;
    std::vector<std::string> lastInput_ GUARDED_BY(mutex_);
};

}  // namespace simnodes
