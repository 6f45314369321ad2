// The read of many resources of one class at once, which the WBX link's query of many resources
// uses: the class reads the asked persistent attributes of every selected resource in one pass
// of its resource table (RMRccp::readResourceRows), and each resource answers the dynamic
// values it keeps current without a start and a stop of monitoring
// (RMRcp::currentDynamicValue). A class or resource that cannot answer so says no, and the
// link reads those resources through their request handlers, as it does for every other class.
#pragma once

#include <cstdint>
#include <functional>

#include "qz/types.h"

namespace ostrel_rmf {

// What one read asks: the resources a selection matches (select NULL or "": every resource),
// or those of a handle list (handles not NULL, in the list's order), each with the persistent
// resource attributes ids[0..idCount-1] (valid ids, none twice). Which resources a selection
// reads is fixed when the read begins; their values are read a piece of pieceRows at a time,
// the first piece firstPieceRows (0: pieceRows), so that the first rows can go on early.
struct RMRowRead {
    const char* select = nullptr;
    const qz_resource_handle_t* handles = nullptr;
    uint32_t handleCount = 0;
    const int32_t* ids = nullptr;
    uint32_t idCount = 0;
    uint32_t pieceRows = 2048;
    uint32_t firstPieceRows = 0;
};

// Takes the rows of a read, in order, a piece at a time. row() and noRow() run under the lock
// of the class's resource table: they must not call into the class, its resources or its
// tables; endOfPiece() runs after each piece, outside it, and may.
class RMRowSink {
  public:
    virtual ~RMRowSink();
    // The rows handed since the last piece are a piece: they may be taken on.
    virtual void endOfPiece() = 0;
    // One resource: its handle and values[i], attribute ids[i] as the resource's
    // getAttributeValues answers it when its variety has the attribute (NULL: not stored, which
    // is answered as the zero value of the attribute's type). The values live during the call.
    virtual void row(const qz_resource_handle_t& handle, const qz_value_t* const values[]) = 0;
    // handles[index] of a list read has no row.
    virtual void noRow(uint32_t index) = 0;
};

// Takes one dynamic value during the call; the resource keeps or frees it afterwards.
using RMValueTake = std::function<void(const qz_value_t& value)>;

// Bit `variety` of a definition's variety mask: the attribute exists for resources of that
// variety.
inline bool RMVarietyHas(uint32_t varietyMask, uint32_t variety) {
    return variety < 32 && (varietyMask & (1u << variety)) != 0;
}

}  // namespace ostrel_rmf
