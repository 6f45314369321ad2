// What one resource class gives the request-handler family (FamilyRccp, FamilyRcp): its four
// attribute tables, its log names, its trace ids, the id of its class-level ConfigChanged and
// whether caught exceptions are logged. The tables are the class's static data (an id is the
// position in its table; a slot with a NULL name is an unassigned id); the family and the
// framework keep pointers to them.
//
// Also the small shared pieces of the family: attribute bitmaps, the id and variety checks,
// the freeing rule for answered values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/error_ptr.h"
#include "cu/thread_annotations.h"
#include "rmf/row_read.h"
#include "rmf/types.h"

namespace tolmrm {

struct FamilyClassParams {
    const char* rccpLogName;  // "TolmCtrlRccp": log names are "<name>::<operation>"
    const char* rcpLogName;   // "TolmCtrlRcp"
    const RMPersAttrDefs* persClassAttrs;
    uint32_t persClassAttrCount;
    const RMDynAttrDefs* dynClassAttrs;
    uint32_t dynClassAttrCount;
    const RMPersAttrDefs* persResAttrs;  // NULL and 0 for a class without resources
    uint32_t persResAttrCount;
    const RMDynAttrDefs* dynResAttrs;
    uint32_t dynResAttrCount;
    int traceClassRead;            // recorded with each attribute id of a class read (-1: none)
    int traceClassWrite;           // ... of a class write
    int traceResRead;              // ... of a resource read
    int32_t classConfigChangedId;  // dynamic class id of ConfigChanged (2; 0 for a class that has
                                   // only ConfigChanged)
    // Whether the handlers other than the resource read log a caught exception before they
    // answer it (the resource read always logs).
    bool logCaughtExceptions = true;
};

// One bit per attribute id: bit (i mod 8) of byte i / 8; ceil(n / 8) bytes. Not thread-safe:
// the control points keep theirs in a LockedBitmap.
class AttributeBitmap {
  public:
    explicit AttributeBitmap(uint32_t attributes) : bytes_((attributes + 7) / 8, 0) {}
    bool test(int32_t id) const {
        return id >= 0 && static_cast<size_t>(id) / 8 < bytes_.size() &&
               (bytes_[id / 8] & (1u << (id % 8))) != 0;
    }
    void set(int32_t id) {
        if (id >= 0 && static_cast<size_t>(id) / 8 < bytes_.size())
            bytes_[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
    }
    void clear(int32_t id) {
        if (id >= 0 && static_cast<size_t>(id) / 8 < bytes_.size())
            bytes_[id / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
    }
    void clearAll() {
        for (auto& b : bytes_) b = 0;
    }
    size_t byteCount() const { return bytes_.size(); }

  private:
    std::vector<uint8_t> bytes_;
};

// An AttributeBitmap with its own mutex, held for one call only, so that it is never held while
// the family calls out (registry, response, notifications).
class LockedBitmap {
  public:
    explicit LockedBitmap(uint32_t attributes) : bits_(attributes) {}
    bool test(int32_t id) const {
        nimba::MutexLock lock(mutex_);
        return bits_.test(id);
    }
    // Sets the bit of id; true when it was clear before.
    bool set(int32_t id) {
        nimba::MutexLock lock(mutex_);
        if (bits_.test(id)) return false;
        bits_.set(id);
        return true;
    }
    void clear(int32_t id) {
        nimba::MutexLock lock(mutex_);
        bits_.clear(id);
    }
    void clearAll() {
        nimba::MutexLock lock(mutex_);
        bits_.clearAll();
    }

  private:
    mutable nimba::Mutex mutex_;
    AttributeBitmap bits_ GUARDED_BY(mutex_);
};

// Whether id names an attribute of a table of count definitions.
inline bool isValidAttrId(const RMPersAttrDefs* defs, uint32_t count, int32_t id) {
    return defs != nullptr && id >= 0 && static_cast<uint32_t>(id) < count &&
           defs[id].name != nullptr;
}
inline bool isValidAttrId(const RMDynAttrDefs* defs, uint32_t count, int32_t id) {
    return defs != nullptr && id >= 0 && static_cast<uint32_t>(id) < count &&
           defs[id].name != nullptr;
}

// Whether an attribute with this variety mask exists for resources of this variety.
inline bool varietyHas(uint32_t varietyMask, uint32_t variety) {
    return ostrel_rmf::RMVarietyHas(varietyMask, variety);
}

// Frees a value that was answered, when its type is one whose owner frees it (the shared
// empty array is never freed).
void freeAnsweredValue(qz_data_type_t type, qz_value_t value);

// "<base>::<operation>"
std::string familyLogName(const char* base, const char* operation);

// Logs a caught exception under logName (when log is true) and answers its error record.
nimba::ErrorPtr familyCaughtError(const std::exception& e, const std::string& logName, bool log);

}  // namespace tolmrm
