// Owned qz values (see rmf/owned_value.h): copies through qz_value_copy, frees through
// qz_value_free. In libqz_rmf_base, so that the registry and the responses share it.
#include "rmf/owned_value.h"

#include <cstring>

#include "qz/values.h"
#include "rmf/exceptions.h"

namespace ostrel_rmf {

// Ties a value to its type so that one object at a time is responsible for freeing it. Moved-from,
// released and reset objects all return to this empty state, QZ_NONE with a zeroed value.
RMOwnedValue::RMOwnedValue() noexcept : type_(QZ_NONE), value_{} {}

RMOwnedValue RMOwnedValue::copyOf(qz_data_type_t type, qz_value_t value) {
    RMOwnedValue v;
    // The type is set only after the copy succeeds, so on failure v is destroyed still marked
    // QZ_NONE.
    if (qz_value_copy(type, value, &v.value_) != 0) throw ostrel_base::CNoMemory();
    v.type_ = type;
    return v;
}

RMOwnedValue RMOwnedValue::adopt(qz_data_type_t type, qz_value_t value) noexcept {
    RMOwnedValue v;
    v.type_ = type;
    v.value_ = value;
    return v;
}

RMOwnedValue::~RMOwnedValue() { reset(); }

RMOwnedValue::RMOwnedValue(RMOwnedValue&& other) noexcept
    : type_(other.type_), value_(other.value_) {
    other.type_ = QZ_NONE;
    std::memset(&other.value_, 0, sizeof other.value_);
}

RMOwnedValue& RMOwnedValue::operator=(RMOwnedValue&& other) noexcept {
    // Without this test a self-move would free the value and then keep it.
    if (this != &other) {
        reset();
        // The type must be read first, because release() sets it to QZ_NONE.
        type_ = other.type_;
        value_ = other.release();
    }
    return *this;
}

// The caller must free the result, and must have noted its type beforehand.
qz_value_t RMOwnedValue::release() noexcept {
    qz_value_t v = value_;
    type_ = QZ_NONE;
    std::memset(&value_, 0, sizeof value_);
    return v;
}

void RMOwnedValue::reset() noexcept {
    qz_value_free(type_, value_);
    type_ = QZ_NONE;
    std::memset(&value_, 0, sizeof value_);
}

}  // namespace ostrel_rmf
