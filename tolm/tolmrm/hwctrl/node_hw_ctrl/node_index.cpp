// The look-up keys of XELO.NodeHwCtrl's rows. See node_index.h.
#include "hwctrl/node_hw_ctrl/node_index.h"

#include <string.h>

#include <algorithm>
#include <functional>

namespace node_hw_ctrl {

namespace {

std::string bytesOf(const qz_resource_handle_t& h) {
    // The handle's raw bytes are the key, so two handles match when all their bytes do. keyOf and
    // byRef both build kRef keys here and so cannot disagree.
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

// Parts joined by NUL, which no stored string holds: two keys are equal exactly when every
// part is.
std::string joined(std::initializer_list<const std::string*> parts) {
    std::string key;
    for (const std::string* p : parts) {
        key += *p;
        // The NUL ends each part, the last included, so the boundaries count: "ab" and "c" give ab
        // NUL c NUL, while "a" and "bc" give a NUL bc NUL.
        key += '\0';
    }
    return key;
}

}  // namespace

NodeIndex::HandleKey NodeIndex::keyOfHandle(const qz_resource_handle_t& h) {
    HandleKey k;
    memcpy(k.data(), &h, sizeof h);
    return k;
}

// link, unlink and the look-ups must agree on a key byte for byte. The parts here stand in the
// same order as in byNodeId and byMtms; change one and the other has to follow, or the look-up
// finds nothing.
std::optional<std::string> NodeIndex::keyOf(Kind kind, const Values& v) {
    switch (kind) {
        case kHost:
            return v.hostname;
        case kNodeId:
            if (!v.controlPoint || !v.nodeId) return std::nullopt;
            return joined({&*v.controlPoint, &*v.nodeId});
        case kMtms:
            if (!v.controlPoint || !v.lparId || !v.model || !v.serial) return std::nullopt;
            return joined({&*v.controlPoint, &*v.lparId, &*v.model, &*v.serial});
        case kRef:
            if (!v.ref) return std::nullopt;
            return bytesOf(*v.ref);
        case kKinds:
            break;
    }
    return std::nullopt;
}

// Needs a non-empty table: with no slots the mask would wrap to the largest size_t. The probe ends
// because at least half the slots are empty. The stored hash is compared first, so an entry is
// mostly read only when its hash agrees; that entry must still be alive and hold the hostname it
// was set under.
size_t NodeIndex::FirstByHost::slotOf(std::string_view host, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].entry != nullptr &&
           (slots_[i].hash != hash || *slots_[i].entry->values.hostname != host))
        i = (i + 1) & mask;
    return i;
}

const NodeIndex::Entry* NodeIndex::FirstByHost::find(std::string_view host) const {
    if (slots_.empty()) return nullptr;
    return slots_[slotOf(host, std::hash<std::string_view>()(host))].entry;
}

void NodeIndex::FirstByHost::findMany(const std::vector<std::string>& hosts,
                                      std::vector<const Entry*>& out) const {
    const size_t n = hosts.size();
    out.assign(n, nullptr);
    if (slots_.empty()) return;
    // How many names ahead a slot, then an entry, is fetched.
    constexpr size_t kAhead = 8;
    const size_t mask = slots_.size() - 1;
    std::vector<size_t> hash(n);
    for (size_t i = 0; i < n; ++i) hash[i] = std::hash<std::string_view>()(hosts[i]);
    // Three stages run in one loop: name i has its slot fetched, name i - 8 its entry, and name i
    // - 16 is looked up. The 16 extra rounds drain the last names: with n = 1 the slot is fetched
    // at i = 0, the entry at 8, and the answer stored at 16.
    for (size_t i = 0; i < n + 2 * kAhead; ++i) {
        if (i < n) __builtin_prefetch(&slots_[hash[i] & mask]);
        if (i >= kAhead && i - kAhead < n) {
            // The entry of the name's home slot, most often its own: the lines its look-up
            // and the caller's copy of its control data read.
            if (const Entry* e = slots_[hash[i - kAhead] & mask].entry) {
                __builtin_prefetch(e);
                __builtin_prefetch(&e->values.controlPoint);
                __builtin_prefetch(&e->values.nodeId);
                __builtin_prefetch(&e->values.powerMethod);
            }
        }
        if (i >= 2 * kAhead) {
            const size_t k = i - 2 * kAhead;
            out[k] = slots_[slotOf(hosts[k], hash[k])].entry;
        }
    }
}

void NodeIndex::FirstByHost::set(std::string_view host, const Entry* e) {
    const size_t hash = std::hash<std::string_view>()(host);
    // Growing comes before slotOf because it moves the slots and would make an index found earlier
    // stale. With 16 slots the eighth name still fits (8 * 2 = 16), and a set with 8 in use grows
    // to 32 first, even when it only replaces an entry.
    if (e != nullptr && (used_ + 1) * 2 > slots_.size()) grow();
    if (slots_.empty()) return;  // nothing to forget
    const size_t i = slotOf(host, hash);
    if (slots_[i].entry != nullptr) {
        if (e != nullptr)
            slots_[i].entry = e;
        else
            erase(i);
    } else if (e != nullptr) {
        slots_[i] = Slot{hash, e};
        ++used_;
    }
}

void NodeIndex::FirstByHost::erase(size_t i) {
    // Backward shift: each later slot of the run moves into the hole unless its home lies
    // cyclically within (hole, slot].
    const size_t mask = slots_.size() - 1;
    --used_;
    size_t j = i;
    for (;;) {
        // Each round empties the current hole, which after a move is the slot just copied from, so
        // no entry is left in two places.
        slots_[i] = Slot{};
        for (;;) {
            j = (j + 1) & mask;
            if (slots_[j].entry == nullptr) return;
            const size_t home = slots_[j].hash & mask;
            // The second form is for a run that wraps past the end. With 16 slots, hole 14 and j =
            // 1, an entry with home 15 or 0 stays, while one with home 14 moves, since a probe
            // from 14 would stop at the hole and miss it.
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) break;
        }
        slots_[i] = slots_[j];
        i = j;
    }
}

void NodeIndex::FirstByHost::grow() {
    // Starting at 16 and doubling keeps the size a power of two, which the masks rely on.
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.entry == nullptr) continue;
        // The names in the old table are all different, so the first free slot will do and no
        // hostname is compared. used_ stays as it is.
        size_t i = s.hash & mask;
        while (slots_[i].entry != nullptr) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void NodeIndex::FirstByHost::clear() {
    slots_.clear();
    used_ = 0;
}

// Call this after keys_[kHost] has changed. When the first holder leaves, the next one by order
// takes its place; when none is left, the name is forgotten.
void NodeIndex::refreshFirstByHost(const std::string& key) {
    auto it = keys_[kHost].find(key);
    firstByHost_.set(key, it == keys_[kHost].end() || it->second.empty()
                              ? nullptr
                              : it->second.begin()->second);
}

// e must still hold the values it was linked under: the keys are worked out again from them, and
// slotOf reads the hostname through the entry.
void NodeIndex::unlink(const Entry& e) {
    for (int k = 0; k < kKinds; ++k) {
        std::optional<std::string> key = keyOf(static_cast<Kind>(k), e.values);
        if (!key) continue;
        auto it = keys_[k].find(*key);
        if (it == keys_[k].end()) continue;
        it->second.erase(e.order);
        if (it->second.empty()) keys_[k].erase(it);
        if (k == kHost) refreshFirstByHost(*key);
    }
}

void NodeIndex::link(const Entry& e) {
    for (int k = 0; k < kKinds; ++k) {
        std::optional<std::string> key = keyOf(static_cast<Kind>(k), e.values);
        if (!key) continue;
        keys_[k][*key].emplace(e.order, &e);
        if (k == kHost) refreshFirstByHost(*key);
    }
}

void NodeIndex::put(const qz_resource_handle_t& handle, const Values& values) {
    nimba::ExclusiveLock lock(mutex_);
    // A handle already present keeps its entry and its order, so new values do not move it behind
    // later rows. One removed and put again gets a new order and comes last.
    auto [it, added] = rows_.try_emplace(keyOfHandle(handle), Entry{nextOrder_, handle, values});
    if (added) {
        ++nextOrder_;
    } else {
        // Unlinking has to precede the assignment, or the old keys could no longer be derived and
        // would go on pointing at this entry.
        unlink(it->second);
        it->second.values = values;
    }
    link(it->second);
}

void NodeIndex::remove(const qz_resource_handle_t& handle) {
    nimba::ExclusiveLock lock(mutex_);
    auto it = rows_.find(keyOfHandle(handle));
    if (it == rows_.end()) return;
    // The holders and firstByHost_ point into rows_, so they let go of the entry before it is
    // destroyed.
    unlink(it->second);
    rows_.erase(it);
}

// nextOrder_ runs on; only the relative order of entries matters.
void NodeIndex::clear() {
    nimba::ExclusiveLock lock(mutex_);
    rows_.clear();
    for (Keys& k : keys_) k.clear();
    firstByHost_.clear();
}

size_t NodeIndex::size() const {
    nimba::SharedLock lock(mutex_);
    return rows_.size();
}

std::optional<NodeIndex::Values> NodeIndex::valuesOf(const qz_resource_handle_t& handle) const {
    nimba::SharedLock lock(mutex_);
    auto it = rows_.find(keyOfHandle(handle));
    if (it == rows_.end()) return std::nullopt;
    return it->second.values;
}

const NodeIndex::Entry* NodeIndex::firstLocked(Kind kind, const std::string& key) const {
    if (kind == kHost) return firstByHost_.find(key);
    auto it = keys_[kind].find(key);
    if (it == keys_[kind].end() || it->second.empty()) return nullptr;
    return it->second.begin()->second;
}

std::optional<qz_resource_handle_t> NodeIndex::first(Kind kind, const std::string& key) const {
    nimba::SharedLock lock(mutex_);
    const Entry* e = firstLocked(kind, key);
    if (e == nullptr) return std::nullopt;
    // The handle is copied while the lock is held, as the entry may change or vanish once it is
    // released.
    return e->handle;
}

NodeIndex::Control NodeIndex::controlOf(const Entry& e) {
    const Values& v = e.values;
    // Here a value not stored and a stored "" become the same; valuesOf keeps them apart.
    return Control{e.handle, v.controlPoint.value_or(""), v.powerMethod.value_or(""),
                   v.nodeId.value_or("")};
}

std::optional<NodeIndex::Control> NodeIndex::controlLocked(const std::string& host) const {
    const Entry* e = firstLocked(kHost, host);
    if (e == nullptr) return std::nullopt;
    return controlOf(*e);
}

std::optional<NodeIndex::Control> NodeIndex::controlByHostname(const std::string& host) const {
    nimba::SharedLock lock(mutex_);
    return controlLocked(host);
}

void NodeIndex::controlsByHostname(const std::vector<std::string>& hosts,
                                   std::vector<std::optional<Control>>& out) const {
    out.assign(hosts.size(), std::nullopt);
    std::vector<const Entry*> found;
    // The lock is held until the last copy is made, because found points at entries. Names without
    // a row keep the nullopt assigned above, and a name listed twice is answered in both places.
    nimba::SharedLock lock(mutex_);
    firstByHost_.findMany(hosts, found);
    for (size_t i = 0; i < hosts.size(); ++i)
        if (const Entry* e = found[i]) out[i] = controlOf(*e);
}

std::optional<qz_resource_handle_t> NodeIndex::byHostname(const std::string& host) const {
    return first(kHost, host);
}

std::optional<qz_resource_handle_t> NodeIndex::byNodeId(const std::string& cp,
                                                        const std::string& id) const {
    return first(kNodeId, joined({&cp, &id}));
}

std::optional<qz_resource_handle_t> NodeIndex::byMtms(const std::string& cp,
                                                      const std::string& lparId,
                                                      const std::string& model,
                                                      const std::string& serial) const {
    return first(kMtms, joined({&cp, &lparId, &model, &serial}));
}

std::optional<qz_resource_handle_t> NodeIndex::byRef(const qz_resource_handle_t& ref) const {
    return first(kRef, bytesOf(ref));
}

}  // namespace node_hw_ctrl
