// Registry errors as CErrorException records (see registry_error.h).
#include "registry_error.h"

#include <cstdarg>

#include "cu/cu.h"
#include "rmf/exceptions.h"

namespace ostrel_rmf::registry_detail {

void throwRegistryError(int32_t id, const char* format, ...) {
    cu_error_t* err = nullptr;
    va_list args;
    va_start(args, format);
    int rc = cu_vpkg_error_1(&err, id, nullptr, nullptr, 0, -1, format, args);
    va_end(args);
    // The va_list is ended before either throw, so no exit skips it. When the call gives no record
    // there is nothing to carry the id and message.
    if (rc != 0 || err == nullptr) throw ostrel_base::CNoMemory();
    throw ostrel_base::CErrorException(err);
}

}  // namespace ostrel_rmf::registry_detail
