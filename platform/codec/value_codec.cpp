// Whole-value convenience calls of the codec (qz/codec.h): one typed value to bytes and back.
#include "qz/codec.h"
#include "qz/values.h"

namespace nimba::codec {

std::string encodeValue(qz_data_type_t type, const qz_value_t& value) {
    Writer w;
    w.value(type, value);
    return w.release();
}

void decodeValue(std::span<const uint8_t> data, qz_data_type_t* type, qz_value_t* value) {
    Reader r(data);
    qz_data_type_t t;
    qz_value_t v;
    r.value(&t, &v);
    if (!r.atEnd()) {
        qz_value_free(t, v);
        r.expectEnd();
    }
    *type = t;
    *value = v;
}

void decodeValue(std::string_view data, qz_data_type_t* type, qz_value_t* value) {
    decodeValue(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), type,
        value);
}

}  // namespace nimba::codec
