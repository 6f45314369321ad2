// The encoder of qz values (qz/codec.h): appends little-endian pieces to an owned byte
// string and checks every length, count and depth against the limits the reader enforces,
// so that whatever it writes can be read back. A value that fails leaves the buffer as it was.
#include <cstring>

#include "qz/codec.h"
#include "qz/values.h"

namespace nimba::codec {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw EncodeError(what);
}

bool validType(int type) { return type >= 0 && type < QZ_DATA_TYPE_COUNT; }

// Restores the buffer's size unless the piece was written completely.
class Rollback {
  public:
    explicit Rollback(std::string& buf) : buf_(buf), size_(buf.size()) {}
    ~Rollback() {
        if (!done_) buf_.resize(size_);
    }
    void done() { done_ = true; }

  private:
    std::string& buf_;
    size_t size_;
    bool done_ = false;
};

}  // namespace

void Writer::u8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }

void Writer::u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    buf_.append(b, 4);
}

void Writer::u64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    buf_.append(b, 8);
}

void Writer::f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void Writer::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::raw(const void* data, size_t size) {
    if (size > 0) buf_.append(static_cast<const char*>(data), size);
}

void Writer::bytes(const void* data, size_t size) {
    check(size <= kMaxBytes, "byte string too long");
    u32(static_cast<uint32_t>(size));
    raw(data, size);
}

void Writer::string(const char* s) {
    if (s == nullptr) {
        u32(kNullLength);
        return;
    }
    string(std::string_view(s));
}

void Writer::string(std::string_view s) {
    check(s.size() <= kMaxBytes, "string too long");
    check(s.find('\0') == std::string_view::npos, "string holds a zero byte");
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
}

void Writer::handle(const qz_resource_handle_t* h) {
    if (h == nullptr) {
        u8(0);
        return;
    }
    u8(1);
    u32(h->header);
    raw(h->id, sizeof h->id);
}

void Writer::value(qz_data_type_t type, const qz_value_t& v) {
    check(validType(type), "no such data type");
    Rollback rollback(buf_);
    u8(static_cast<uint8_t>(type));
    payloadAt(type, v, 0);
    rollback.done();
}

void Writer::payload(qz_data_type_t type, const qz_value_t& v) {
    check(validType(type), "no such data type");
    Rollback rollback(buf_);
    payloadAt(type, v, 0);
    rollback.done();
}

std::string Writer::release() {
    std::string out;
    out.swap(buf_);
    return out;
}

void Writer::payloadAt(qz_data_type_t type, const qz_value_t& v, int depth) {
    switch (type) {
        case QZ_UNKNOWN:
        case QZ_NONE:
            return;
        case QZ_INT32:
        case QZ_UINT32:
            u32(v.val_uint32);
            return;
        case QZ_INT64:
        case QZ_UINT64:
            u64(v.val_uint64);
            return;
        case QZ_FLOAT32:
            f32(v.val_float32);
            return;
        case QZ_FLOAT64:
            f64(v.val_float64);
            return;
        case QZ_CHAR_PTR:
            string(v.ptr_char);
            return;
        case QZ_BINARY_PTR:
        case QZ_SBS_PTR: {
            // qz_binary_t and qz_sbs_t share their layout: a u32 length and the bytes.
            const qz_binary_t* b = v.ptr_binary;
            if (b == nullptr) {
                u32(kNullLength);
                return;
            }
            check(b->length <= kMaxBytes, "binary too long");
            u32(b->length);
            raw(b->data, b->length);
            return;
        }
        case QZ_RSRC_HANDLE_PTR:
            handle(v.ptr_rsrc_handle);
            return;
        case QZ_SD_PTR: {
            const qz_structured_data_t* sd = v.ptr_sd;
            if (sd == nullptr) {
                u32(kNullLength);
                return;
            }
            check(depth < kMaxDepth, "values nested too deep");
            check(sd->element_count <= kMaxElements, "structured data has too many elements");
            u32(sd->element_count);
            for (uint32_t i = 0; i < sd->element_count; ++i) {
                const qz_structured_data_element_t& e = sd->elements[i];
                // The element type is read as the number it is, so that a value no type
                // has is refused instead of being taken for an enumerator.
                uint32_t tag;
                static_assert(sizeof tag == sizeof e.data_type);
                std::memcpy(&tag, &e.data_type, sizeof tag);
                check(tag < QZ_DATA_TYPE_COUNT, "no such data type in structured data");
                u8(static_cast<uint8_t>(tag));
                payloadAt(static_cast<qz_data_type_t>(tag), e.value, depth + 1);
            }
            return;
        }
        default: {
            // The arrays: the count, then each element's payload.
            const qz_array_t* a = v.ptr_array;
            if (a == nullptr) {
                u32(kNullLength);
                return;
            }
            check(depth < kMaxDepth, "values nested too deep");
            check(a->element_count <= kMaxElements, "array has too many elements");
            qz_data_type_t et = static_cast<qz_data_type_t>(type - (QZ_INT32_ARRAY - QZ_INT32));
            u32(a->element_count);
            for (uint32_t i = 0; i < a->element_count; ++i)
                payloadAt(et, a->elements[i], depth + 1);
            return;
        }
    }
}

}  // namespace nimba::codec
