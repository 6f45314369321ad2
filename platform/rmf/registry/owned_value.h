// A typed qz value that owns what it points to: the registry's cells, defaults and the copies
// it hands out are built of these, so that every error path frees what it made.
#pragma once

#include <optional>

#include "qz/types.h"
#include "rmf/types.h"

namespace ostrel_rmf::registry_detail {

class OwnedValue {
  public:
    OwnedValue() = default;
    ~OwnedValue() { reset(); }
    OwnedValue(OwnedValue&& other) noexcept : type_(other.type_), value_(other.value_) {
        other.type_ = QZ_NONE;
        other.value_ = {};
    }
    OwnedValue& operator=(OwnedValue&& other) noexcept;
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;

    // A deep copy of (type, value); throws CNoMemory.
    static OwnedValue copyOf(qz_data_type_t type, const qz_value_t& value);
    // Takes over a value the caller owned.
    static OwnedValue adopt(qz_data_type_t type, qz_value_t value);

    OwnedValue clone() const { return copyOf(type_, value_); }
    qz_data_type_t type() const { return type_; }
    const qz_value_t& value() const { return value_; }
    // Hands the value over to the caller; this one becomes empty.
    qz_value_t release();
    void reset();

  private:
    qz_data_type_t type_ = QZ_NONE;
    qz_value_t value_{};
};

// The default a definition gives its column, or nothing when it has none. A scalar or string
// type takes the first of default_count values; an array type is made of the default_count
// values (0 of them: the empty array). Throws CNoMemory.
std::optional<OwnedValue> definitionDefault(const RMPersAttrDefs& def);

// Whether a value of this type is "no value" for the select language and the registry: a
// NULL pointer of a pointer type.
bool isNullPointer(qz_data_type_t type, const qz_value_t& value);

}  // namespace ostrel_rmf::registry_detail
