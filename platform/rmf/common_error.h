// Error records for the framework's common errors, owned (released when dropped).
#pragma once

#include "rmf/responses.h"

namespace ostrel_rmf::detail {

// A new record for common error id (its default text takes no argument), or nullptr when
// memory runs out.
nimba::ErrorPtr commonError(int id);

// The base default of a request the class does not support: the common error 65545 for every
// id (through error() or result(), as the response answers ids), then done().
void notSupportedEach(RMAttributeValueResponse* response, const int32_t* ids, uint32_t count);
void notSupportedEach(RMAttributeIdResponse* response, const int32_t* ids, uint32_t count);
// The same for writes (by the values' ids) and monitoring requests (by the items' ids).
void notSupportedEach(RMAttributeIdResponse* response, const rm_attribute_value_t* values,
                      uint32_t count);
void notSupportedEach(RMAttributeValueResponse* response, const rm_monitoring_data_t* items,
                      uint32_t count);
// The base default of an action: the common error 65545 for the index, then done().
void notSupportedAction(RMActionResponse* response, int32_t index);

}  // namespace ostrel_rmf::detail
