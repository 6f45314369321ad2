// A typed qz value that owns what it points to (a string, binary, handle, structured data or
// array and everything inside it): the framework's response elements and the registry's cells
// are made of these, so that every error path frees what it copied.
#pragma once

#include "qz/types.h"

namespace ostrel_rmf {

class RMOwnedValue {
  public:
    RMOwnedValue() noexcept;
    // A deep copy of (type, value). Throws ostrel_base::CNoMemory.
    static RMOwnedValue copyOf(qz_data_type_t type, qz_value_t value);
    // Takes over a value the caller owned.
    static RMOwnedValue adopt(qz_data_type_t type, qz_value_t value) noexcept;
    ~RMOwnedValue();
    RMOwnedValue(RMOwnedValue&& other) noexcept;
    RMOwnedValue& operator=(RMOwnedValue&& other) noexcept;
    RMOwnedValue(const RMOwnedValue&) = delete;
    RMOwnedValue& operator=(const RMOwnedValue&) = delete;

    // A deep copy of this value. Throws ostrel_base::CNoMemory.
    RMOwnedValue clone() const { return copyOf(type_, value_); }
    qz_data_type_t type() const noexcept { return type_; }
    const qz_value_t& value() const noexcept { return value_; }
    // Hands the value over to the caller (who frees it with qz_value_free); this one becomes
    // empty (QZ_NONE).
    qz_value_t release() noexcept;
    // Frees the value; this one becomes empty (QZ_NONE).
    void reset() noexcept;

  private:
    qz_data_type_t type_;
    qz_value_t value_;
};

}  // namespace ostrel_rmf
