// Error records for the framework's common errors, owned (released when dropped).
#pragma once

#include "rmf/responses.h"

namespace ostrel_rmf::detail {

// A new record for common error id (its default text takes no argument), or nullptr when
// memory runs out.
RMErrorPtr commonError(int id);

// The base default of a request the class does not support: the common error 65545 for every
// id (through error() or result(), as the response answers ids), then done().
void notSupportedEach(RMAttributeValueResponse* response, const int32_t* ids, uint32_t count);
void notSupportedEach(RMAttributeIdResponse* response, const int32_t* ids, uint32_t count);

}  // namespace ostrel_rmf::detail
