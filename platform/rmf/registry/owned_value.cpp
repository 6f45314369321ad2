// Definition defaults and "no value" (see owned_value.h).
#include "owned_value.h"

#include <cstring>
#include <memory>

#include "qz/values.h"
#include "rmf/exceptions.h"

namespace ostrel_rmf::registry_detail {

bool isNullPointer(qz_data_type_t type, const qz_value_t& value) {
    return qz_type_is_pointer(type) && value.ptr == nullptr;
}

std::optional<OwnedValue> definitionDefault(const RMPersAttrDefs& def) {
    if (def.default_value == nullptr) return std::nullopt;
    if (!qz_type_is_array(def.data_type)) {
        if (def.default_count == 0) return std::nullopt;
        return OwnedValue::copyOf(def.data_type, def.default_value[0]);
    }
    // Borrow the elements into a temporary array block, then copy it deeply.
    struct Free {
        void operator()(qz_array_t* a) const { std::free(a); }
    };
    std::unique_ptr<qz_array_t, Free> view(qz_array_new(def.default_count));
    if (!view) throw ostrel_base::CNoMemory();
    std::memcpy(view->elements, def.default_value, def.default_count * sizeof(qz_value_t));
    qz_value_t v{};
    v.ptr_array = view.get();
    return OwnedValue::copyOf(def.data_type, v);
}

}  // namespace ostrel_rmf::registry_detail
