// The decoder of qz values (qz/codec.h). Every read checks that the input holds the bytes
// it needs before touching them, every length and count against the limits and against what
// the rest of the input could hold, and the nesting depth. Values are built in malloc'd
// blocks (qz/values.h) held by a guard until they are complete, so a refusal anywhere frees
// everything made so far.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qz/codec.h"
#include "qz/values.h"

namespace nimba::codec {

namespace {

// Frees a value under construction unless released.
class ValueGuard {
  public:
    // The type tells qz_value_free how to free the block and what hangs below it. A null pointer
    // makes the guard do nothing, which is how it is used when the blocks belong to a ValueMemory.
    ValueGuard(qz_data_type_t type, void* ptr) : type_(type) { value_.ptr = ptr; }
    ~ValueGuard() {
        if (value_.ptr != nullptr) qz_value_free(type_, value_);
    }
    ValueGuard(const ValueGuard&) = delete;
    ValueGuard& operator=(const ValueGuard&) = delete;
    // Gives up ownership: with the pointer cleared the destructor frees nothing. Call it once the
    // value is complete and nothing more can throw.
    void* release() {
        void* p = value_.ptr;
        value_.ptr = nullptr;
        return p;
    }

  private:
    qz_data_type_t type_;
    qz_value_t value_;
};

// Turns a failed malloc into an exception, so callers need no null check and the guards further up
// the stack free what was already built.
void* allocate(size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// The least number of input bytes one element of an array of this element type takes.
uint32_t minElementSize(qz_data_type_t et) {
    // The default covers 32-bit numbers and elements that begin with a four-byte length, which is
    // all that a null string or null structured data takes. A null handle is a single flag byte. A
    // value too large here would refuse valid arrays.
    switch (et) {
        case QZ_INT64:
        case QZ_UINT64:
        case QZ_FLOAT64:
            return 8;
        case QZ_RSRC_HANDLE_PTR:
            return 1;
        default:
            return 4;
    }
}

}  // namespace

DecodeError::DecodeError(const std::string& what, size_t offset)
    : std::runtime_error(what + " at byte " + std::to_string(offset)), offset_(offset) {}

// The error carries the current position. Callers that have already read past the bad byte or
// length therefore move pos_ back first, so that the offset names where the trouble starts.
void Reader::fail(const std::string& what) const { throw DecodeError(what, pos_); }

void Reader::endsEarly() const { fail("input ends early"); }

// The bits are copied, not converted, so the float has exactly the pattern that was in the input.
float Reader::f32() {
    uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double Reader::f64() {
    uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The view points into the input and copies nothing, so it is valid only as long as the input is.
std::string_view Reader::raw(size_t n) {
    const uint8_t* p = take(n);
    return {reinterpret_cast<const char*>(p), n};
}

void Reader::expectEnd() const {
    if (!atEnd()) fail("bytes left after the value");
}

// Returns a count that is within the limit and that the rest of the input could hold, so callers
// may allocate by it. A null length gives 0 with *is_null set, which keeps it apart from a real
// count of 0.
uint32_t Reader::length(uint32_t limit, uint32_t min_element_size, bool* is_null) {
    size_t at = pos_;
    uint32_t n = u32();
    *is_null = n == kNullLength;
    // Null has to be recognised before the limit check, which would otherwise refuse it, since its
    // marker is the largest 32-bit number.
    if (*is_null) return 0;
    if (n > limit) {
        pos_ = at;
        fail("length or count over the limit");
    }
    // The product is taken in 64 bits so that it cannot wrap. For an int64 array with count 2 it
    // is 16, so an input with 12 bytes left is refused here, before any block is allocated.
    if (static_cast<uint64_t>(n) * min_element_size > remaining()) {
        pos_ = at;
        fail("length or count beyond the end of the input");
    }
    return n;
}

std::string Reader::bytes() { return std::string(bytesView()); }

std::string_view Reader::bytesView() {
    bool is_null = false;
    size_t at = pos_;
    uint32_t n = length(kMaxBytes, 1, &is_null);
    // A plain byte string has no null form, so the null marker is refused like any other length
    // that is too large.
    if (is_null) {
        pos_ = at;
        fail("byte string length over the limit");
    }
    return raw(n);
}

std::optional<std::string> Reader::string() {
    std::optional<std::string_view> s = stringView();
    if (!s) return std::nullopt;
    return std::string(*s);
}

// Null comes back as nullopt and a zero length as an empty view. The view shares the lifetime of
// the input.
std::optional<std::string_view> Reader::stringView() {
    bool is_null = false;
    uint32_t n = length(kMaxBytes, 1, &is_null);
    if (is_null) return std::nullopt;
    std::string_view s = raw(n);
    // The text may become a C string, where a zero byte would cut it short: the three bytes of
    // "a\0b" would read back as "a".
    if (s.find('\0') != std::string_view::npos) fail("string holds a zero byte");
    return s;
}

// Returns a malloc'd copy with a terminator, which the caller must free, or nullptr for a null
// string.
char* Reader::cString() {
    std::optional<std::string_view> s = stringView();
    if (!s) return nullptr;
    char* out = static_cast<char*>(allocate(s->size() + 1));
    std::memcpy(out, s->data(), s->size());
    out[s->size()] = '\0';
    return out;
}

std::optional<qz_resource_handle_t> Reader::handle() {
    uint8_t flag = u8();
    if (flag == 0) return std::nullopt;
    // Refusing flags other than 0 and 1 keeps a single encoding for a given handle.
    if (flag != 1) {
        --pos_;
        fail("bad handle flag");
    }
    qz_resource_handle_t h;
    h.header = u32();
    std::memcpy(h.id, take(sizeof h.id), sizeof h.id);
    return h;
}

// The value is built in a local, so *type and *v stay unchanged if decoding throws. On success the
// caller owns the malloc'd blocks and frees them with qz_value_free.
void Reader::value(qz_data_type_t* type, qz_value_t* v) {
    uint8_t tag = u8();
    if (tag >= QZ_DATA_TYPE_COUNT) {
        --pos_;
        fail("bad type tag");
    }
    qz_value_t out;
    payloadAt(static_cast<qz_data_type_t>(tag), &out, 0, nullptr);
    *type = static_cast<qz_data_type_t>(tag);
    *v = out;
}

// Works like the overload above, but the blocks come from memory and stay there, even after a
// throw. The result must not go to qz_value_free.
void Reader::value(qz_data_type_t* type, qz_value_t* v, ValueMemory& memory) {
    uint8_t tag = u8();
    if (tag >= QZ_DATA_TYPE_COUNT) {
        --pos_;
        fail("bad type tag");
    }
    qz_value_t out;
    payloadAt(static_cast<qz_data_type_t>(tag), &out, 0, &memory);
    *type = static_cast<qz_data_type_t>(tag);
    *v = out;
}

void Reader::valueOrText(qz_data_type_t* type, qz_value_t* v,
                         std::optional<std::string_view>* text) {
    *text = std::nullopt;
    size_t at = pos_;
    uint8_t tag = u8();
    if (tag != QZ_CHAR_PTR) {
        // Steps back to the tag so that value() reads it again and checks its range.
        pos_ = at;
        value(type, v);
        return;
    }
    *text = stringView();
    *type = QZ_CHAR_PTR;
    std::memset(v, 0, sizeof *v);  // every byte: {} sets only the union's first member
}

void Reader::payload(qz_data_type_t type, qz_value_t* v) {
    // The type comes from the caller and not from a tag byte, so it is checked at both ends;
    // payloadAt would treat an unknown type as an array.
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= QZ_DATA_TYPE_COUNT)
        fail("bad type");
    qz_value_t out;
    payloadAt(type, &out, 0, nullptr);
    *v = out;
}

// Reads a value without its tag and calls itself for nested elements. The depth is the number of
// arrays and structured data around this value. Zeroing *v first means that the null forms and
// QZ_NONE can simply return.
void Reader::payloadAt(qz_data_type_t type, qz_value_t* v, int depth, ValueMemory* memory) {
    std::memset(v, 0, sizeof *v);
    // A block of the value: from the caller's memory, or malloc'd (then freed by a guard
    // until the value is complete).
    auto block = [memory](size_t size) {
        return memory != nullptr ? memory->allocate(size) : allocate(size);
    };
    switch (type) {
        case QZ_UNKNOWN:
        case QZ_NONE:
            return;
        case QZ_INT32:
        case QZ_UINT32:
            // Signed and unsigned numbers have the same bytes, so both go through the unsigned
            // member of the union.
            v->val_uint32 = u32();
            return;
        case QZ_INT64:
        case QZ_UINT64:
            v->val_uint64 = u64();
            return;
        case QZ_FLOAT32:
            v->val_float32 = f32();
            return;
        case QZ_FLOAT64:
            v->val_float64 = f64();
            return;
        case QZ_CHAR_PTR: {
            if (memory == nullptr) {
                v->ptr_char = cString();
                return;
            }
            std::optional<std::string_view> s = stringView();
            if (!s) return;
            char* out = static_cast<char*>(memory->allocate(s->size() + 1));
            std::memcpy(out, s->data(), s->size());
            out[s->size()] = '\0';
            v->ptr_char = out;
            return;
        }
        case QZ_BINARY_PTR:
        case QZ_SBS_PTR: {
            bool is_null = false;
            uint32_t n = length(kMaxBytes, 1, &is_null);
            if (is_null) return;
            std::string_view s = raw(n);
            // The data bytes follow the header in one block. raw() has already checked the input,
            // so nothing can throw between this allocation and the store into v, and no guard is
            // needed.
            auto* b = static_cast<qz_binary_t*>(block(offsetof(qz_binary_t, data) + n));
            b->length = n;
            if (n > 0) std::memcpy(b->data, s.data(), n);
            v->ptr_binary = b;
            return;
        }
        case QZ_RSRC_HANDLE_PTR: {
            std::optional<qz_resource_handle_t> h = handle();
            if (!h) return;
            auto* out = static_cast<qz_resource_handle_t*>(block(sizeof(qz_resource_handle_t)));
            *out = *h;
            v->ptr_rsrc_handle = out;
            return;
        }
        case QZ_SD_PTR: {
            bool is_null = false;
            uint32_t n = length(kMaxElements, 1, &is_null);
            if (is_null) return;
            // The outermost value has depth 0, so kMaxDepth levels pass and one more fails. A null
            // value has returned before this check and may sit one level deeper.
            if (depth >= kMaxDepth) fail("values nested too deep");
            qz_structured_data_t* sd;
            if (memory == nullptr) {
                sd = qz_sd_new(n);
                if (sd == nullptr) throw std::bad_alloc();
            } else {
                // The layout qz_sd_new makes.
                sd = static_cast<qz_structured_data_t*>(memory->allocate(
                    offsetof(qz_structured_data_t, elements) +
                    sizeof(qz_structured_data_element_t) * static_cast<size_t>(n)));
                sd->element_count = n;
                for (uint32_t i = 0; i < n; ++i) sd->elements[i].data_type = QZ_NONE;
            }
            ValueGuard guard(QZ_SD_PTR, memory == nullptr ? sd : nullptr);
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t tag = u8();
                if (tag >= QZ_DATA_TYPE_COUNT) {
                    --pos_;
                    fail("bad type tag in structured data");
                }
                payloadAt(static_cast<qz_data_type_t>(tag), &sd->elements[i].value, depth + 1,
                          memory);
                // The type is set after the payload is complete. If payloadAt throws, the element
                // keeps the type it was created with, and the guard does not take a half-read
                // value for a finished one.
                sd->elements[i].data_type = static_cast<qz_data_type_t>(tag);
            }
            guard.release();
            v->ptr_sd = sd;
            return;
        }
        default: {
            // The array types follow the same order as their element types at a fixed distance.
            // For instance the array of structured data has tag 0x16, or 22; less 11 this gives
            // 0x0b, the tag of structured data itself.
            qz_data_type_t et = static_cast<qz_data_type_t>(type - (QZ_INT32_ARRAY - QZ_INT32));
            bool is_null = false;
            uint32_t n = length(kMaxElements, minElementSize(et), &is_null);
            if (is_null) return;
            if (depth >= kMaxDepth) fail("values nested too deep");
            qz_array_t* a;
            if (memory == nullptr) {
                a = qz_array_new(n);
                if (a == nullptr) throw std::bad_alloc();
            } else {
                // The layout qz_array_new makes.
                a = static_cast<qz_array_t*>(memory->allocate(
                    offsetof(qz_array_t, elements) + sizeof(qz_value_t) * static_cast<size_t>(n)));
                a->element_count = n;
            }
            ValueGuard guard(type, memory == nullptr ? a : nullptr);
            for (uint32_t i = 0; i < n; ++i) payloadAt(et, &a->elements[i], depth + 1, memory);
            guard.release();
            v->ptr_array = a;
            return;
        }
    }
}

}  // namespace nimba::codec
