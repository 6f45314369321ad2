// The look-up keys of XELO.NodeHwCtrl's rows, kept in memory beside the resource table so that
// finding a node by Hostname, by its control point and node id or MTMS parts, or by the
// managed node it mirrors costs a hash look-up instead of a selection over every row.
//
// Each entry holds the values one row stores in the columns looked up by (a value not stored
// is none, and matches nothing; a stored "" is a value), and its PowerMethod, so that a
// node's control data is read without reading its row. Values compare by their bytes, as the
// select language's `==` does, and a look-up answers the handle of the earliest entry that
// matches: entries are ordered by when their handle was first put, which is the order in
// which the class adds rows, so the answer is the first row a selection would give.
//
// The index is only as current as its last put: the class puts a row's values again after
// every change of that row (read back from the table) and removes them with the row.
// Thread-safe: one reader-writer lock guards everything, held shared by the look-ups (so
// that many threads look up at once) and exclusively by the changes; no call holds it while
// calling out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cu/thread_annotations.h"
#include "qz/types.h"

namespace node_hw_ctrl {

class NodeIndex {
  public:
    // What one row stores in the indexed columns.
    struct Values {
        std::optional<std::string> hostname;
        std::optional<std::string> controlPoint;
        std::optional<std::string> nodeId;
        std::optional<std::string> lparId;
        std::optional<std::string> model;
        std::optional<std::string> serial;
        std::optional<qz_resource_handle_t> ref;  // RefNodeRsrcHndl
        std::optional<std::string> powerMethod;   // kept, not looked up by
    };

    // Sets the values of the row of handle (a handle not yet indexed comes after every other).
    void put(const qz_resource_handle_t& handle, const Values& values);
    // Forgets the row of handle.
    void remove(const qz_resource_handle_t& handle);
    void clear();
    size_t size() const;

    // The values last put for the row of handle.
    std::optional<Values> valuesOf(const qz_resource_handle_t& handle) const;

    // A row's handle and the control data an action reads of it ("" for a value not stored).
    struct Control {
        qz_resource_handle_t handle{};
        std::string controlPoint, powerMethod, nodeId;
    };
    // The earliest row with this Hostname, with its control data: one look-up, where
    // byHostname and valuesOf would make two and copy every value.
    std::optional<Control> controlByHostname(const std::string& host) const;
    // controlByHostname of every name of hosts, in one hold of the lock: out[i] for hosts[i]
    // (out is resized to hosts' size).
    void controlsByHostname(const std::vector<std::string>& hosts,
                            std::vector<std::optional<Control>>& out) const;

    // The earliest row with this Hostname.
    std::optional<qz_resource_handle_t> byHostname(const std::string& host) const;
    // The earliest row with this HWControlPoint and HWControlNodeId.
    std::optional<qz_resource_handle_t> byNodeId(const std::string& cp,
                                                 const std::string& id) const;
    // The earliest row with this HWControlPoint, LParID, HWModel and HWSerialNum.
    std::optional<qz_resource_handle_t> byMtms(const std::string& cp, const std::string& lparId,
                                               const std::string& model,
                                               const std::string& serial) const;
    // The earliest row whose RefNodeRsrcHndl is ref.
    std::optional<qz_resource_handle_t> byRef(const qz_resource_handle_t& ref) const;

  private:
    struct Entry {
        uint64_t order;
        qz_resource_handle_t handle;
        Values values;
    };
    // The entries holding one key, by their order (entries of rows_, whose nodes stay where
    // they are until they are erased).
    using Holders = std::map<uint64_t, const Entry*>;

    // The earliest entry of each Hostname (the first of its holders) in one open-addressed
    // table (linear probing, at most half full): a look-up by Hostname reads a slot and the
    // entry, where the holders' map chases a bucket's previous node, the node and its holders
    // first, a few cache misses more for each name of a long list.
    class FirstByHost {
      public:
        const Entry* find(std::string_view host) const;
        // find of every name of hosts: out[i] for hosts[i]. The look-ups are pipelined: each
        // name's slot, then its entry, is fetched from memory some names ahead of its turn,
        // so that the misses of several names overlap instead of following one another.
        void findMany(const std::vector<std::string>& hosts, std::vector<const Entry*>& out) const;
        // Sets the entry of host, or forgets host when e is NULL.
        void set(std::string_view host, const Entry* e);
        void clear();

      private:
        struct Slot {
            size_t hash = 0;
            const Entry* entry = nullptr;  // NULL: empty
        };
        // The slot holding host, or the empty slot where it would go.
        size_t slotOf(std::string_view host, size_t hash) const;
        void erase(size_t slot);
        void grow();
        std::vector<Slot> slots_;  // a power of two in size, or none
        size_t used_ = 0;
    };
    using Keys = std::unordered_map<std::string, Holders>;
    enum Kind { kHost, kNodeId, kMtms, kRef, kKinds };

    // The key of each kind an entry holds (none when a column it needs is not stored).
    static std::optional<std::string> keyOf(Kind kind, const Values& v);
    void unlink(const Entry& e) REQUIRES(mutex_);
    // firstByHost_'s entry of key as keys_[kHost] holds it now.
    void refreshFirstByHost(const std::string& key) REQUIRES(mutex_);
    void link(const Entry& e) REQUIRES(mutex_);
    std::optional<qz_resource_handle_t> first(Kind kind, const std::string& key) const;
    // The earliest entry holding the key, or NULL.
    const Entry* firstLocked(Kind kind, const std::string& key) const REQUIRES_SHARED(mutex_);
    static Control controlOf(const Entry& e);
    // The control data of the earliest entry holding host, or none.
    std::optional<Control> controlLocked(const std::string& host) const REQUIRES_SHARED(mutex_);

    // Rows by their handle's bytes.
    using HandleKey = std::array<char, sizeof(qz_resource_handle_t)>;
    struct HandleKeyHash {
        size_t operator()(const HandleKey& k) const {
            return std::hash<std::string_view>()(std::string_view(k.data(), k.size()));
        }
    };
    static HandleKey keyOfHandle(const qz_resource_handle_t& h);

    mutable nimba::SharedMutex mutex_;
    uint64_t nextOrder_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<HandleKey, Entry, HandleKeyHash> rows_ GUARDED_BY(mutex_);
    Keys keys_[kKinds] GUARDED_BY(mutex_);
    FirstByHost firstByHost_ GUARDED_BY(mutex_);
};

}  // namespace node_hw_ctrl
