// The one binary encoding of qz values (libqz_codec): what the WBX wire and the registry's
// stored cells are made of.
//
// Everything is little-endian. A typed value is a tag byte (the qz_data_type_t, 0 to 22)
// followed by its payload:
//   QZ_UNKNOWN, QZ_NONE         nothing
//   INT32, UINT32, FLOAT32      4 bytes (floats as their IEEE bits)
//   INT64, UINT64, FLOAT64      8 bytes
//   CHAR_PTR                    u32 length, then the bytes (no terminator); length
//                               kNullLength is a NULL string, 0 is ""
//   BINARY_PTR, SBS_PTR         u32 length, then the bytes; kNullLength is NULL
//   RSRC_HANDLE_PTR             u8 1 then u32 header and 16 id bytes, or u8 0 for NULL
//   SD_PTR                      u32 element count (kNullLength: NULL), then each element as
//                               a typed value
//   the arrays 13 to 22         u32 element count (kNullLength: NULL), then each element's
//                               payload of the element type (no tag)
// Free-standing pieces (u8 ... u64, doubles, length-prefixed bytes, strings, handles) use the
// same forms, so frames and cells can be built of them around values.
//
// Limits, enforced alike by the writer (EncodeError) and the reader (DecodeError): a string,
// binary or byte run of at most kMaxBytes bytes, at most kMaxElements elements in one
// structured data or array, at most kMaxDepth levels of structured data and arrays inside one
// another (a top-level SD is level 1). The reader also refuses a count of elements that the
// remaining input cannot possibly hold, so a few bytes never make it allocate much; a string
// holding a zero byte (it could not be a C string); any tag outside 0 to 22; a handle flag other
// than 0 or 1; and, in decodeValue, bytes left over after the value. Text is not checked for
// being UTF-8. A malformed input is refused with DecodeError, never read past its end.
//
// Decoded pointer values are malloc'd in the layout of qz/values.h (one block per string,
// binary, handle, SD, array) and belong to the caller, who frees them with qz_value_free().
// When decoding fails nothing is left allocated. A caller that frees many values at once (a
// client's response) may give the reader its own memory instead (ValueMemory): the same
// layout, never freed value by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz/types.h"

namespace nimba::codec {

inline constexpr uint32_t kMaxBytes = 16u * 1024u * 1024u;
inline constexpr uint32_t kMaxElements = 1000000u;
inline constexpr int kMaxDepth = 16;
inline constexpr uint32_t kNullLength = 0xFFFFFFFFu;

// A value that cannot be encoded: a length or count over the limits, nesting too deep, a
// type outside 0 to 22.
class EncodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A malformed input. offset() is where in the input the reader stood when it gave up.
class DecodeError : public std::runtime_error {
  public:
    DecodeError(const std::string& what, size_t offset);
    size_t offset() const { return offset_; }

  private:
    size_t offset_;
};

// Appends encoded pieces to a byte string it owns.
class Writer {
  public:
    Writer() = default;
    // Appends to what `start` holds already (its capacity is used, so that a buffer kept
    // between messages costs no allocation); release() hands it all back.
    explicit Writer(std::string start) : buf_(std::move(start)) {}

    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void f32(float v);
    void f64(double v);

    // A u32 length and the bytes (never NULL).
    void bytes(const void* data, size_t size);
    void bytes(std::string_view data) { bytes(data.data(), data.size()); }
    // A string; NULL is encoded apart from "". The pointer form stops at the first zero byte.
    void string(const char* s);
    void string(std::string_view s);
    // A handle; NULL allowed.
    void handle(const qz_resource_handle_t* h);
    // A typed value: tag and payload.
    void value(qz_data_type_t type, const qz_value_t& v);
    // The payload of a value of a type known to both sides (no tag).
    void payload(qz_data_type_t type, const qz_value_t& v);
    // Bytes as they are, without a length (e.g. a piece encoded elsewhere).
    void raw(const void* data, size_t size);

    const std::string& buffer() const { return buf_; }
    size_t size() const { return buf_.size(); }
    // Hand over the bytes and start again empty.
    std::string release();
    std::vector<uint8_t> vector() const { return {buf_.begin(), buf_.end()}; }

  private:
    void payloadAt(qz_data_type_t type, const qz_value_t& v, int depth);
    std::string buf_;
};

// Memory that decoded values are made in when their owner frees them all at once (the pieces
// of one response): a value read into it must never go to qz_value_free, and a refused read
// leaves the pieces it had made there.
class ValueMemory {
  public:
    // size bytes, zeroed and aligned for any qz value's block; throws std::bad_alloc.
    virtual void* allocate(size_t size) = 0;

  protected:
    ~ValueMemory() = default;
};

// Reads encoded pieces from a byte span it does not own. Every read either succeeds
// completely or throws DecodeError and leaves nothing allocated.
class Reader {
  public:
    Reader(const void* data, size_t size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
    explicit Reader(std::string_view s) : Reader(s.data(), s.size()) {}
    explicit Reader(std::span<const uint8_t> s) : Reader(s.data(), s.size()) {}
    // A reader never owns its bytes: reading a temporary string would read freed memory.
    explicit Reader(std::string&&) = delete;

    // The fixed-size reads are inline (below): a blob of many rows is mostly these.
    uint8_t u8() { return *take(1); }
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    float f32();
    double f64();

    std::string bytes();
    // The same as a view of the input, without a copy.
    std::string_view bytesView();
    // std::nullopt for a NULL string.
    std::optional<std::string> string();
    // The same as a malloc'd C string (NULL for a NULL string); free it with free().
    char* cString();
    // The same as a view of the input, without a copy (std::nullopt for a NULL string).
    std::optional<std::string_view> stringView();
    std::optional<qz_resource_handle_t> handle();
    // A typed value; pointer values are malloc'd for the caller.
    void value(qz_data_type_t* type, qz_value_t* v);
    // The same, its pointer values made in memory.
    void value(qz_data_type_t* type, qz_value_t* v, ValueMemory& memory);
    // A typed value as value() reads it, except that a string (QZ_CHAR_PTR) is not copied:
    // *text is a view of it in the input (std::nullopt for NULL) and *v is zeroed. Other
    // values are malloc'd for the caller as value() makes them, and *text is std::nullopt.
    void valueOrText(qz_data_type_t* type, qz_value_t* v, std::optional<std::string_view>* text);
    // The payload of a value of a known type (as Writer::payload wrote it).
    void payload(qz_data_type_t type, qz_value_t* v);
    // n bytes as they are.
    std::string_view raw(size_t n);

    size_t offset() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ == size_; }
    // Throws DecodeError when bytes are left.
    void expectEnd() const;

  private:
    const uint8_t* take(size_t n) {
        if (n > size_ - pos_) endsEarly();
        const uint8_t* p = p_ + pos_;
        pos_ += n;
        return p;
    }
    uint32_t length(uint32_t limit, uint32_t min_element_size, bool* is_null);
    // memory NULL: malloc'd blocks, freed again when the read fails.
    void payloadAt(qz_data_type_t type, qz_value_t* v, int depth, ValueMemory* memory);
    [[noreturn]] void fail(const std::string& what) const;
    [[noreturn]] void endsEarly() const;

    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

inline uint16_t Reader::u16() {
    const uint8_t* b = take(2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t Reader::u32() {
    const uint8_t* b = take(4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

inline uint64_t Reader::u64() {
    const uint8_t* b = take(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// One typed value as a byte string; throws EncodeError.
std::string encodeValue(qz_data_type_t type, const qz_value_t& value);

// The one typed value that makes up the whole of data (trailing bytes are refused); throws
// DecodeError. *value belongs to the caller (qz_value_free).
void decodeValue(std::span<const uint8_t> data, qz_data_type_t* type, qz_value_t* value);
void decodeValue(std::string_view data, qz_data_type_t* type, qz_value_t* value);

}  // namespace nimba::codec
