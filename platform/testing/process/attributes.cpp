// Attributes by name for tests and benchmarks (see attributes.h).
#include "attributes.h"

namespace nimba::testing {

namespace {

// Builds attributes that are identified by name. The shared part is filled in here, with all else
// zeroed, and each typed function then sets the value member that belongs to its type tag. The
// name is pointed at, not copied, so it must outlive the attribute.
mc_attribute_t named(const char* name, qz_data_type_t type) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_id = -1;
    a.mc_at_dtype = type;
    return a;
}

}  // namespace

mc_attribute_t strAttr(const char* name, const char* value) {
    mc_attribute_t a = named(name, QZ_CHAR_PTR);
    a.mc_at_value.ptr_char = const_cast<char*>(value);
    return a;
}

// Points into value's own buffer: a temporary string would leave the attribute dangling after the
// statement, and so may changing the string.
mc_attribute_t strAttr(const char* name, const std::string& value) {
    return strAttr(name, value.c_str());
}

mc_attribute_t u32Attr(const char* name, uint32_t value) {
    mc_attribute_t a = named(name, QZ_UINT32);
    a.mc_at_value.val_uint32 = value;
    return a;
}

mc_attribute_t u64Attr(const char* name, uint64_t value) {
    mc_attribute_t a = named(name, QZ_UINT64);
    a.mc_at_value.val_uint64 = value;
    return a;
}

}  // namespace nimba::testing
