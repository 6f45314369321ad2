// How the registry fails: every error becomes an ostrel_base::CErrorException carrying a new
// error record with one of the RM_REGISTRY_E* ids and a message built from a printf format.
#pragma once

#include <cstdint>

namespace ostrel_rmf::registry_detail {

// Throws CErrorException(id, text); CNoMemory when the record cannot be made. The format's
// conversions are those cu_pkg_error_1 accepts (%s, %d, %u, %lld, ...).
[[noreturn]] void throwRegistryError(int32_t id, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace ostrel_rmf::registry_detail
