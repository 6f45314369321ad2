// Attributes by name (id -1) for the client library's defines and sets in tests and
// benchmarks. A string attribute points at the caller's text, which must outlive it.
#pragma once

#include <cstdint>
#include <string>

#include "mc/mc.h"

namespace nimba::testing {

mc_attribute_t strAttr(const char* name, const char* value);
mc_attribute_t strAttr(const char* name, const std::string& value);
mc_attribute_t u32Attr(const char* name, uint32_t value);
mc_attribute_t u64Attr(const char* name, uint64_t value);

}  // namespace nimba::testing
