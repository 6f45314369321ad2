// Structured-data signing (see sd_signing.h). marshalSD measures every element's
// contribution in a first pass (decimal texts are formatted to be measured), allocates the
// total and writes the contributions in a second pass with the same formatting, so the two
// passes cannot disagree. Signing and checking are the security library's detached
// signatures over those bytes.
#include "sd_signing.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sec/sec.h"

namespace NIMBA_COMMON {

namespace {

// One element's contribution: a pointer to its bytes and their number. Decimal texts are
// formatted into text (50 characters).
struct Contribution {
    // The longest decimal texts, such as 18446744073709551615 or -9223372036854775808, take 20
    // characters plus the NUL, so snprintf never cuts one and its return value is the true length.
    char text[50];
    const void* bytes = nullptr;
    size_t length = 0;
};

// Integers become decimal text. Strings and binaries are not copied: bytes points into the
// caller's element, which must stay alive and unchanged until marshalSD has copied from it. A type
// without a case gives length 0.
Contribution contributionOf(const qz_structured_data_element_t& e) {
    Contribution c;
    int n = -1;
    switch (e.data_type) {
        case QZ_INT32:
            n = snprintf(c.text, sizeof c.text, "%i", e.value.val_int32);
            break;
        case QZ_UINT32:
            n = snprintf(c.text, sizeof c.text, "%u", e.value.val_uint32);
            break;
        case QZ_INT64:
            n = snprintf(c.text, sizeof c.text, "%lli", static_cast<long long>(e.value.val_int64));
            break;
        case QZ_UINT64:
            n = snprintf(c.text, sizeof c.text, "%llu",
                         static_cast<unsigned long long>(e.value.val_uint64));
            break;
        case QZ_CHAR_PTR:
            // A NULL string (from a peer) contributes nothing.
            if (e.value.ptr_char != nullptr) {
                c.bytes = e.value.ptr_char;
                // The terminating NUL is not counted, so "ab" contributes 2 bytes.
                c.length = strlen(e.value.ptr_char);
            }
            return c;
        case QZ_BINARY_PTR:
            if (e.value.ptr_binary != nullptr) {
                c.bytes = e.value.ptr_binary->data;
                c.length = e.value.ptr_binary->length;
            }
            return c;
        default:
            return c;
    }
    if (n > 0) {
        c.bytes = c.text;
        c.length = static_cast<size_t>(n);
    }
    return c;
}

}  // namespace

// Joins the contributions in element order with nothing added between or after them: the int32 -5
// followed by "ab" gives the 4 bytes "-5ab". Returns 1 for a NULL or empty list, 3 when nothing
// was contributed and 4 without memory. out is written only on success, and the caller then
// releases out.value with free.
int marshalSD(const qz_structured_data_element_t* elements, int count, sec_buffer_s& out) {
    if (elements == nullptr || count < 1) return 1;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += contributionOf(elements[i]).length;
    if (total == 0) return 3;
    auto* buf = static_cast<unsigned char*>(calloc(1, total));
    if (buf == nullptr) return 4;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        Contribution c = contributionOf(elements[i]);
        // An element without a contribution may leave bytes NULL, which memcpy must not be given
        // even for length 0.
        if (c.length) memcpy(buf + at, c.bytes, c.length);
        at += c.length;
    }
    out.length = total;
    out.value = buf;
    return 0;
}

int signSD(const qz_structured_data_element_t* elements, int count, sec_buffer_s* key,
           sec_buffer_s* signature) {
    sec_buffer_s marshalled{0, nullptr};
    int rc = marshalSD(elements, count, marshalled);
    // Marshalling failures come back negated, as -1, -3 or -4, while the library's status below is
    // passed on unchanged.
    if (rc != 0) return -rc;
    rc = sec_prepare_message(key, SEC_MSG_DETACHED_SIGNATURE, &marshalled, signature);
    free(marshalled.value);
    return rc;
}

int verifySD(const qz_structured_data_element_t* elements, int count, sec_buffer_s* key,
             sec_buffer_s* signature) {
    sec_buffer_s marshalled{0, nullptr};
    int rc = marshalSD(elements, count, marshalled);
    if (rc != 0) return rc;
    rc = sec_process_message(key, SEC_MSG_DETACHED_SIGNATURE, &marshalled, signature);
    free(marshalled.value);
    // Every library failure becomes 5, a value marshalSD does not return, so 1, 3 and 4 still mean
    // that the bytes could not be built.
    return rc == 0 ? 0 : 5;
}

int sec2binary(const sec_buffer_s* in, qz_binary*& out) {
    out = nullptr;
    // The upper bound keeps the narrowing to uint32_t below lossless. A NULL value is accepted
    // only with length 0.
    if (in == nullptr || (in->value == nullptr && in->length > 0) || in->length > UINT32_MAX - 8)
        return 1;
    // The 3 extra bytes stay zero from calloc and are not counted in length: 5 bytes of input
    // leave 8 bytes from data onward.
    const size_t size = offsetof(qz_binary, data) + in->length + 3;
    auto* b = static_cast<qz_binary*>(calloc(1, size));
    if (b == nullptr) return 1;
    b->length = static_cast<uint32_t>(in->length);
    if (in->length) memcpy(b->data, in->value, in->length);
    out = b;
    return 0;
}

void binary2sec(qz_binary* in, sec_buffer_s* out) {
    if (out == nullptr) return;
    if (in == nullptr) {
        out->length = 0;
        out->value = nullptr;
        return;
    }
    // No copy is made: out borrows the bytes inside in, so it is valid only while in lives, and
    // its value must not be freed on its own.
    out->length = in->length;
    out->value = in->data;
}

// Writes two lower-case hex digits per byte, high half first: the bytes 0x0a 0xff give "0aff" in a
// 5-character array. The caller releases the text with delete[], not free.
char* SecBufferConvert::convertKeyToASCII(const void* key, long length) {
    if (key == nullptr || length <= 0) return nullptr;
    char* text = new (std::nothrow) char[2 * static_cast<size_t>(length) + 1];
    if (text == nullptr) return nullptr;
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(key);
    for (long i = 0; i < length; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    text[2 * length] = '\0';
    return text;
}

}  // namespace NIMBA_COMMON
