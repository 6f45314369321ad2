// Sample values for the codec's tests (see value_samples.h), built with the allocation
// helpers of qz/values.h so that they are laid out as decoded values are.
#include "value_samples.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qz/values.h"

namespace nimba::codec::testing {

// Copying is deleted, so the vector in allSamples moves its Samples when it grows. The source
// becomes QZ_NONE with a null pointer; without that, both destructors would free the same
// allocation.
Sample::Sample(Sample&& o) noexcept : name(std::move(o.name)), type(o.type), value(o.value) {
    o.type = QZ_NONE;
    o.value.ptr = nullptr;
}

// The type tells qz_value_free what the union holds, so type and value must always match.
Sample::~Sample() { qz_value_free(type, value); }

// Copies up to and including the terminating zero, so "" gives a one-byte block and not NULL. s
// must not be null, and the caller owns the result.
char* dupString(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(std::malloc(n));
    std::memcpy(p, s, n);
    return p;
}

// Stores the pointer without copying, so whoever frees the value frees the SD too.
qz_value_t sdValue(qz_structured_data_t* sd) {
    qz_value_t v{};
    v.ptr_sd = sd;
    return v;
}

namespace {

qz_value_t of(int32_t x) {
    qz_value_t v{};
    v.val_int32 = x;
    return v;
}
qz_value_t ofU(uint32_t x) {
    qz_value_t v{};
    v.val_uint32 = x;
    return v;
}
qz_value_t of64(int64_t x) {
    qz_value_t v{};
    v.val_int64 = x;
    return v;
}
qz_value_t ofU64(uint64_t x) {
    qz_value_t v{};
    v.val_uint64 = x;
    return v;
}
qz_value_t ofF(float x) {
    qz_value_t v{};
    v.val_float32 = x;
    return v;
}
qz_value_t ofD(double x) {
    qz_value_t v{};
    v.val_float64 = x;
    return v;
}
// Serves every pointer type, arrays included. The compiler can't check the pointer against the
// type tag it is paired with, so a wrong pair shows only when the value is encoded or freed.
qz_value_t ofPtr(void* p) {
    qz_value_t v{};
    v.ptr = p;
    return v;
}

// The id bytes count up from fill: 0x10 gives 0x10 to 0x1f.
qz_resource_handle_t* newHandle(uint32_t header, unsigned char fill) {
    auto* h = static_cast<qz_resource_handle_t*>(std::malloc(sizeof(qz_resource_handle_t)));
    h->header = header;
    for (int i = 0; i < 16; ++i) h->id[i] = static_cast<unsigned char>(fill + i);
    return h;
}

// Header and bytes share one block of exactly offsetof(data) + n bytes. The length is passed in,
// so zero bytes are kept and no terminator is added.
qz_sbs_t* newSbs(const char* bytes, uint32_t n) {
    auto* s = static_cast<qz_sbs_t*>(std::malloc(offsetof(qz_sbs_t, data) + n));
    s->length = n;
    std::memcpy(s->data, bytes, n);
    return s;
}

// make(i) supplies element i. The array doesn't record its element type, so the union member make
// sets must fit the array type given to the Sample.
template <typename F>
qz_array_t* array(uint32_t n, F make) {
    qz_array_t* a = qz_array_new(n);
    for (uint32_t i = 0; i < n; ++i) a->elements[i] = make(i);
    return a;
}

// Overwrites the slot without freeing what it held, and the SD then owns v. i must be below the
// count given to qz_sd_new.
void setElement(qz_structured_data_t* sd, uint32_t i, qz_data_type_t t, qz_value_t v) {
    sd->elements[i].data_type = t;
    sd->elements[i].value = v;
}

// An SD of one element of every scalar and pointer type, NULLs included.
qz_structured_data_t* flatSd() {
    // The count must match the setElement calls below, which fill slots 0 to 11.
    qz_structured_data_t* sd = qz_sd_new(12);
    setElement(sd, 0, QZ_INT64, of64(1700000000123456LL));
    setElement(sd, 1, QZ_UINT32, ofU(0));
    setElement(sd, 2, QZ_UINT32, ofU(0xffffffffu));
    setElement(sd, 3, QZ_CHAR_PTR, ofPtr(dupString("_TLD")));
    // NULL and the empty string next to it must stay distinct: the writer gives NULL the length
    // kNullLength and "" the length 0.
    setElement(sd, 4, QZ_CHAR_PTR, ofPtr(nullptr));
    setElement(sd, 5, QZ_CHAR_PTR, ofPtr(dupString("")));
    setElement(sd, 6, QZ_BINARY_PTR, ofPtr(qz_binary_new("\0\1\2", 3)));
    setElement(sd, 7, QZ_RSRC_HANDLE_PTR, ofPtr(newHandle(7, 0x10)));
    setElement(sd, 8, QZ_NONE, of(0));
    // Negative zero compares equal to 0.0, so only a comparison of the encoded bytes notices a
    // lost sign bit.
    setElement(sd, 9, QZ_FLOAT64, ofD(-0.0));
    setElement(sd, 10, QZ_SD_PTR, ofPtr(nullptr));
    setElement(sd, 11, QZ_UINT64_ARRAY, ofPtr(nullptr));
    return sd;
}

}  // namespace

// The SD count grows quickly, since each level builds both smaller ones: levels 1 to 5 hold 1, 2,
// 4, 7 and 12 SDs.
qz_structured_data_t* nestedSd(int levels) {
    if (levels <= 1) return flatSd();
    qz_structured_data_t* sd = qz_sd_new(3);
    setElement(sd, 0, QZ_CHAR_PTR, ofPtr(dupString("level")));
    setElement(sd, 1, QZ_SD_PTR, ofPtr(nestedSd(levels - 1)));
    // An array of SD sits one level deeper than this SD as well.
    qz_array_t* a = qz_array_new(2);
    // Using levels - 2 makes both branches end at the same depth. With levels 3, the direct child
    // nestedSd(2) reaches its flat SD at depth 2, and the array at depth 1 holds a flat SD at
    // depth 2 as well.
    a->elements[0].ptr_sd = levels >= 3 ? nestedSd(levels - 2) : nullptr;
    a->elements[1].ptr_sd = nullptr;
    setElement(sd, 2, QZ_SD_PTR_ARRAY, ofPtr(a));
    return sd;
}

std::vector<Sample> allSamples() {
    constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<Sample> s;
    s.emplace_back("unknown", QZ_UNKNOWN, of(0));
    s.emplace_back("none", QZ_NONE, of(0));
    s.emplace_back("int32 min", QZ_INT32, of(std::numeric_limits<int32_t>::min()));
    s.emplace_back("int32 -2", QZ_INT32, of(-2));
    s.emplace_back("uint32 max", QZ_UINT32, ofU(0xffffffffu));
    s.emplace_back("int64 min", QZ_INT64, of64(std::numeric_limits<int64_t>::min()));
    s.emplace_back("uint64 max", QZ_UINT64, ofU64(~0ull));
    // NaN is unequal to itself, so this sample can be checked by its bytes but not with ==.
    s.emplace_back("float32 nan", QZ_FLOAT32, ofF(kNanF));
    s.emplace_back("float32 1.5", QZ_FLOAT32, ofF(1.5f));
    s.emplace_back("float64 -inf", QZ_FLOAT64, ofD(-kInf));
    s.emplace_back("float64 pi", QZ_FLOAT64, ofD(3.141592653589793));
    s.emplace_back("string", QZ_CHAR_PTR, ofPtr(dupString("Name == \"JOTL\" \xc3\xa9")));
    s.emplace_back("string empty", QZ_CHAR_PTR, ofPtr(dupString("")));
    s.emplace_back("string null", QZ_CHAR_PTR, ofPtr(nullptr));
    // The length is given because a zero byte follows 0xff: 5 counts 0xff, 0 and "key".
    s.emplace_back("binary", QZ_BINARY_PTR, ofPtr(qz_binary_new("\xff\0key", 5)));
    s.emplace_back("binary empty", QZ_BINARY_PTR, ofPtr(qz_binary_new("", 0)));
    s.emplace_back("binary null", QZ_BINARY_PTR, ofPtr(nullptr));
    s.emplace_back("handle", QZ_RSRC_HANDLE_PTR, ofPtr(newHandle(0x01020304u, 0xf0)));
    s.emplace_back("handle null", QZ_RSRC_HANDLE_PTR, ofPtr(nullptr));
    s.emplace_back("sd flat", QZ_SD_PTR, ofPtr(flatSd()));
    s.emplace_back("sd empty", QZ_SD_PTR, ofPtr(qz_sd_new(0)));
    s.emplace_back("sd null", QZ_SD_PTR, ofPtr(nullptr));
    s.emplace_back("sd nested 5", QZ_SD_PTR, ofPtr(nestedSd(5)));
    s.emplace_back("sbs", QZ_SBS_PTR, ofPtr(newSbs("\x01\x00\x00\x00xyz", 7)));
    s.emplace_back("sbs null", QZ_SBS_PTR, ofPtr(nullptr));
    s.emplace_back("int32 array", QZ_INT32_ARRAY,
                   ofPtr(array(3, [](uint32_t i) { return of(-1 - static_cast<int>(i)); })));
    s.emplace_back("int32 array empty", QZ_INT32_ARRAY, ofPtr(qz_array_new(0)));
    s.emplace_back("int32 array null", QZ_INT32_ARRAY, ofPtr(nullptr));
    s.emplace_back("uint32 array", QZ_UINT32_ARRAY,
                   ofPtr(array(2, [](uint32_t i) { return ofU(0x80000000u + i); })));
    s.emplace_back("int64 array", QZ_INT64_ARRAY,
                   ofPtr(array(2, [](uint32_t i) { return of64(-(1LL << 40) - i); })));
    // Elements are the constant shifted left by 0 to 3 bits; the top seven bits are clear, so none
    // are lost.
    s.emplace_back("uint64 array", QZ_UINT64_ARRAY,
                   ofPtr(array(4, [](uint32_t i) { return ofU64(0x0123456789abcdefull << i); })));
    s.emplace_back("float32 array", QZ_FLOAT32_ARRAY,
                   ofPtr(array(2, [](uint32_t i) { return ofF(0.25f * static_cast<float>(i)); })));
    s.emplace_back("float64 array", QZ_FLOAT64_ARRAY,
                   ofPtr(array(2, [](uint32_t i) { return ofD(i ? 1e300 : -1e-300); })));
    // Gives "node1", NULL and "", in that order.
    s.emplace_back("string array", QZ_CHAR_PTR_ARRAY, ofPtr(array(3, [](uint32_t i) {
                       return ofPtr(i == 1 ? nullptr : dupString(i ? "" : "node1"));
                   })));
    s.emplace_back(
        "binary array", QZ_BINARY_PTR_ARRAY,
        ofPtr(array(2, [](uint32_t i) { return ofPtr(i ? nullptr : qz_binary_new("ab", 2)); })));
    s.emplace_back("handle array", QZ_RSRC_HANDLE_PTR_ARRAY, ofPtr(array(3, [](uint32_t i) {
                       return ofPtr(i == 2 ? nullptr : newHandle(i, static_cast<unsigned char>(i)));
                   })));
    // Gives a flat SD, NULL and a three-level SD. The array itself takes one depth level, so the
    // innermost SD is at depth 3.
    s.emplace_back("sd array", QZ_SD_PTR_ARRAY, ofPtr(array(3, [](uint32_t i) {
                       return ofPtr(i == 0 ? flatSd() : i == 1 ? nullptr : nestedSd(3));
                   })));
    s.emplace_back("sd array null", QZ_SD_PTR_ARRAY, ofPtr(nullptr));
    return s;
}

}  // namespace nimba::codec::testing
