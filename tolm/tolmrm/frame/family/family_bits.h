// The switching of notification and monitoring bits that the class and the resource control
// points of the request-handler family share: enable and disable persistent-attribute
// notification, start and stop monitoring of dynamic attributes. Each control point passes its
// own bitmap and the check of one id (its table, and for a resource its variety); the
// helpers answer every id and complete the response.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "frame/family/family_params.h"
#include "rmf/responses.h"

namespace tolmrm {

// The error record to answer for an id, or NULL when the id may be switched.
using IdCheck = std::function<cu_error_t*(int32_t id)>;
// Reports the current values of the given ids through the request's response.
using BitReport = std::function<void(const int32_t* ids, uint32_t count)>;

// Enable notification: sets the bit of every accepted id and reports the values of the ids
// whose bit was not set before. A report that throws is traced under logName and the bits stay
// set; the response is completed in every case.
void enableBits(ostrel_rmf::RMAttributeValueResponse* response, const int32_t* ids, uint32_t count,
                LockedBitmap& bits, const IdCheck& check, const BitReport& report,
                const std::string& logName);

// Start monitoring: sets the bit of every accepted id and reports the values of every accepted
// id once (attrCount is the size of the dynamic table).
void startBits(ostrel_rmf::RMAttributeValueResponse* response, const rm_monitoring_data_t* items,
               uint32_t count, uint32_t attrCount, LockedBitmap& bits, const IdCheck& check,
               const BitReport& report);

// Disable notification or stop monitoring: clears the bit of every accepted id and answers a
// result for every id.
void clearBits(ostrel_rmf::RMAttributeIdResponse* response, const int32_t* ids, uint32_t count,
               LockedBitmap& bits, const IdCheck& check);

}  // namespace tolmrm
