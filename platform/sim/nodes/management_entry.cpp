// A node's XELO.ManagementServer resource (see management_entry.h).
#include "management_entry.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "element_words.h"
#include "qz/values.h"

namespace simnodes {

// Callers release mutex_ before coming here, so a notifier may call back into the entry. The price
// is that changes made by several threads at once may be reported in another order than they were
// made; the two states passed are copies that belong to this change.
void ManagementEntry::notify(EntryChange c, const EntryState& before, const EntryState& after) {
    if (notifier_) notifier_(c, before, after);
}

// Defining again replaces the entry wholesale, with a fresh handle and the change counter and
// garbled flag reset. Listeners hear it as Removed with the old state, then Defined.
void ManagementEntry::define(const std::string& hostname) {
    EntryState before, after;
    {
        nimba::MutexLock lock(mutex_);
        before = state_;
        state_ = EntryState{};
        state_.defined = true;
        state_.hostname = hostname;
        state_.handle.header = 1;
        if (RAND_bytes(state_.handle.id, sizeof state_.handle.id) != 1) {
            // Unique enough for a simulator when the generator fails: the address of the entry
            // and a counter.
            static std::atomic<uint64_t> counter{0};
            // Copies 16 bytes, so the handle's id must be at least that long. The counter is
            // static and atomic because entries with different mutexes share it.
            uint64_t parts[2] = {reinterpret_cast<uintptr_t>(this), ++counter};
            std::memcpy(state_.handle.id, parts, sizeof parts);
        }
        after = state_;
    }
    if (before.defined) notify(EntryChange::Removed, before, EntryState{});
    notify(EntryChange::Defined, EntryState{}, after);
}

// Without a hostname the name stays, yet the change still counts, clears garbled and is notified.
// An undefined entry gives false and no notification.
bool ManagementEntry::change(const std::optional<std::string>& hostname) {
    EntryState before, after;
    {
        nimba::MutexLock lock(mutex_);
        if (!state_.defined) return false;
        before = state_;
        ++state_.configChanged;
        if (hostname) state_.hostname = *hostname;
        state_.garbled = false;
        after = state_;
    }
    notify(EntryChange::Changed, before, after);
    return true;
}

// Sets just the flag and the counter; the hostname is kept, and the next change() or define()
// clears the flag.
bool ManagementEntry::garble() {
    EntryState before, after;
    {
        nimba::MutexLock lock(mutex_);
        if (!state_.defined) return false;
        before = state_;
        ++state_.configChanged;
        state_.garbled = true;
        after = state_;
    }
    notify(EntryChange::Changed, before, after);
    return true;
}

bool ManagementEntry::remove() {
    EntryState before;
    {
        nimba::MutexLock lock(mutex_);
        if (!state_.defined) return false;
        before = state_;
        // The handle and the counter go too, so a later define() starts from nothing.
        state_ = EntryState{};
    }
    notify(EntryChange::Removed, before, EntryState{});
    return true;
}

EntryState ManagementEntry::state() const {
    nimba::MutexLock lock(mutex_);
    return state_;
}

void ManagementEntry::setSyncAnswer(std::vector<std::pair<int32_t, nimba::wbx::OwnedValue>> pairs,
                                    bool empty) {
    // Pairs and flag are swapped under one lock, so syncData never mixes two settings. With
    // `empty` set the pairs are stored but not sent.
    nimba::MutexLock lock(mutex_);
    answer_ = std::move(pairs);
    emptyAnswer_ = empty;
}

nimba::wbx::OwnedValue ManagementEntry::syncData(const nimba::wbx::OwnedValue& input) {
    nimba::MutexLock lock(mutex_);
    ++calls_;
    // Cleared before the type check, so input that is not structured data leaves an empty record,
    // not the previous call's. Recording comes before the answer is chosen, so calls answered
    // empty count as well.
    lastInput_.clear();
    if (input.type() == QZ_SD_PTR && input.value().ptr_sd != nullptr) {
        const qz_structured_data_t* sd = input.value().ptr_sd;
        for (uint32_t i = 0; i < sd->element_count; ++i) {
            lastInput_.push_back(describeElement(sd->elements[i]));
        }
    }
    if (emptyAnswer_) return {};
    // Element 0 (0), then the (attribute id, value) pairs.
    qz_value_t v{};
    // Two pairs make 5 elements: the leading 0, ids at 1 and 3, values at 2 and 4.
    v.ptr_sd = qz_sd_new(static_cast<uint32_t>(1 + 2 * answer_.size()));
    if (v.ptr_sd == nullptr) throw std::bad_alloc();
    // Adopted before it is filled, so `out` owns the structure during the copies; v.ptr_sd remains
    // a plain pointer into it.
    auto out = nimba::wbx::OwnedValue::adopt(QZ_SD_PTR, v);
    v.ptr_sd->elements[0].data_type = QZ_UINT32;
    v.ptr_sd->elements[0].value.val_uint32 = 0;
    for (size_t i = 0; i < answer_.size(); ++i) {
        auto& key = v.ptr_sd->elements[1 + 2 * i];
        key.data_type = QZ_INT32;
        key.value.val_int32 = answer_[i].first;
        auto& val = v.ptr_sd->elements[2 + 2 * i];
        val.data_type = answer_[i].second.type();
        // A failed copy leaves the element in place but typed QZ_NONE, so the later pairs keep
        // their positions and no type claims a value that was not copied.
        if (qz_value_copy(val.data_type, answer_[i].second.value(), &val.value) != 0) {
            val.data_type = QZ_NONE;
        }
    }
    return out;
}

std::vector<std::string> ManagementEntry::lastSync() const {
    nimba::MutexLock lock(mutex_);
    // The call count, the element count, then one word per element: a second call with u32 7 and
    // string x reads "2", "2", "u32:7", "s:x".
    std::vector<std::string> out{std::to_string(calls_), std::to_string(lastInput_.size())};
    out.insert(out.end(), lastInput_.begin(), lastInput_.end());
    return out;
}

}  // namespace simnodes
