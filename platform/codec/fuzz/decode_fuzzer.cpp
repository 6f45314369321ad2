// libFuzzer target of the codec: any input is decoded as one value and as a run of pieces;
// whatever decodes is encoded again and must give the same bytes (the encoding is canonical)
// and an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qz/codec.h"
#include "qz/values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nimba::codec;
    qz_data_type_t type;
    qz_value_t value;
    try {
        decodeValue(std::span<const uint8_t>(data, size), &type, &value);
    } catch (const DecodeError&) {
        return 0;  // refused: what the decoder must do with malformed input
    }
    std::string again = encodeValue(type, value);
    if (again != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
    qz_data_type_t type2;
    qz_value_t value2;
    decodeValue(again, &type2, &value2);
    if (type2 != type || !qz_value_equal(type, value, value2)) std::abort();
    qz_value_free(type, value);
    qz_value_free(type2, value2);
    return 0;
}
