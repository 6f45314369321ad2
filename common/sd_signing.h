// Structured-data signing: the byte form in which a sequence of structured-data elements is
// signed (marshalSD), signing and checking that form with a shared secret key through the
// security library (signSD, verifySD), and conversions between security buffers, WBX binary
// values and hexadecimal text.
//
// The marshalled form is the plain concatenation, in element order, of each element's
// contribution: QZ_INT32 "%i", QZ_UINT32 "%u", QZ_INT64 "%lli", QZ_UINT64 "%llu" in decimal,
// the characters of a QZ_CHAR_PTR (no terminator), the data bytes of a QZ_BINARY_PTR (no
// length word); every other type, and a NULL string or binary, contributes nothing. The
// nodes compute the same form, so it is part of the protocol with them.
#pragma once

#include "nimba_common.h"
#include "qz/types.h"
#include "sec/sec_buffer.h"

namespace NIMBA_COMMON {

// 0 with out.value a malloc'ed buffer of the marshalled bytes (the caller frees it) and
// out.length their number; 1 when elements is NULL or count < 1; 3 when the form is empty;
// 4 when memory runs out. out is left alone on failure.
int marshalSD(const qz_structured_data_element_t* elements, int count, sec_buffer_s& out);

// Signs the marshalled form with key: 0 with *signature filled by the security library (the
// caller releases it with sec_release_buffer); -1, -3 or -4 for the marshalling results 1, 3
// and 4; otherwise the security library's non-zero result.
int signSD(const qz_structured_data_element_t* elements, int count, sec_buffer_s* key,
           sec_buffer_s* signature);

// 0 when signature was made with key over the marshalled form; 1, 3 or 4 for the marshalling
// results; 5 when the security library rejects the signature (also a NULL signature).
int verifySD(const qz_structured_data_element_t* elements, int count, sec_buffer_s* key,
             sec_buffer_s* signature);

// 0 with out a new malloc'ed qz_binary holding in's length and a copy of its bytes (room
// for the length word, the bytes and 3 further zero bytes; the caller frees it); 1 when in
// is NULL, has a length but no bytes, is too long, or memory runs out (out then NULL).
int sec2binary(const sec_buffer_s* in, qz_binary*& out);

// out views in's data bytes without a copy (valid only while in exists); a NULL in gives an
// empty view. Does nothing for a NULL out.
void binary2sec(qz_binary* in, sec_buffer_s* out);

class SecBufferConvert {
  public:
    SecBufferConvert() {}

    // A new[] character array of 2 * length lowercase hexadecimal digits ("%02x" per byte,
    // in order) and a terminator; the caller releases it with delete[]. NULL for a length of
    // 0 or less, a NULL key, or when memory runs out.
    static char* convertKeyToASCII(const void* key, long length);
};

}  // namespace NIMBA_COMMON
