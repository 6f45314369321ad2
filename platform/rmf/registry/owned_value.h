// Owned values of the registry (its cells, defaults and the copies it hands out are
// RMOwnedValues, rmf/owned_value.h), the definition defaults and what counts as "no value".
#pragma once

#include <optional>

#include "qz/types.h"
#include "rmf/owned_value.h"
#include "rmf/types.h"

namespace ostrel_rmf::registry_detail {

using OwnedValue = ostrel_rmf::RMOwnedValue;

// The default a definition gives its column, or nothing when it has none. A scalar or string
// type takes the first of default_count values; an array type is made of the default_count
// values (0 of them: the empty array). Throws CNoMemory.
std::optional<OwnedValue> definitionDefault(const RMPersAttrDefs& def);

// Whether a value of this type is "no value" for the select language and the registry: a
// NULL pointer of a pointer type.
bool isNullPointer(qz_data_type_t type, const qz_value_t& value);

}  // namespace ostrel_rmf::registry_detail
