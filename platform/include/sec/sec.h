/* The family's security library (libqz_sec): signing and verifying messages with a shared
 * secret key, making such keys, typed keys and their key files (sec/typed_key.h), and
 * releasing the buffers the library hands out.
 *
 * A signature is the HMAC-SHA256 of the message bytes under the key bytes (32 bytes), and a
 * check compares it in constant time. A key made by sec_generate_key is its raw bytes in a
 * security buffer; its type word is chosen when it is made and is not stored with it, so a
 * key travels and is kept as plain length and bytes. No call logs, traces or keeps a key.
 * No C++ exception ever leaves these calls. */
#ifndef SEC_SEC_H
#define SEC_SEC_H

#include <stdint.h>

#include "sec/sec_buffer.h"
#include "sec/typed_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define SEC_OK 0
#define SEC_E_ARGUMENT 1 /* a NULL or empty key, a NULL buffer, an unknown flag or key type */
#define SEC_E_NOMEMORY 2 /* memory cannot be allocated */
#define SEC_E_CRYPTO 3   /* libcrypto failed */
#define SEC_E_MISMATCH 5 /* the signature was not made with this key over these bytes */
#define SEC_E_NOKEY 6    /* no key file at the path (or none of the version asked for) */
#define SEC_E_DAMAGED 7  /* the key file is not a whole typed key */
#define SEC_E_IO 8       /* a key file cannot be opened, read or written */
#define SEC_E_EXISTS 9   /* a key file is there already; it is never replaced */

/* The one message flag: a detached signature over the message (the message itself is not
 * changed or wrapped). */
#define SEC_MSG_DETACHED_SIGNATURE 0x100000u

/* Key types of sec_generate_key. */
#define SEC_KEY_DEFAULT 0u           /* the same as SEC_KEY_HMAC_SHA256 */
#define SEC_KEY_HMAC_SHA256 0x10301u /* 32 random bytes */

#define SEC_SIGNATURE_LENGTH 32u

/* Sign message (length bytes at value; value may be NULL only when length is 0) with key.
 * On success *signature holds a new buffer of SEC_SIGNATURE_LENGTH bytes, which the caller
 * releases with sec_release_buffer; on failure it is left empty (length 0, value NULL). */
int sec_prepare_message(const sec_buffer_desc* key, uint32_t flags, const sec_buffer_desc* message,
                        sec_buffer_t signature);

/* SEC_OK when signature was made by sec_prepare_message with the same key over the same
 * bytes, SEC_E_MISMATCH when it was not (a signature of another length or a NULL value
 * included), SEC_E_ARGUMENT for a bad key, flag or buffer. */
int sec_process_message(const sec_buffer_desc* key, uint32_t flags, const sec_buffer_desc* message,
                        const sec_buffer_desc* signature);

/* A new secret key of the given type in *key (released with sec_release_buffer). */
int sec_generate_key(uint32_t key_type, sec_buffer_t key);

/* Wipe and free the value of a buffer the library handed out and set it empty (length 0,
 * value NULL). The descriptor itself is the caller's and is not freed. NULL is allowed. */
void sec_release_buffer(sec_buffer_t buffer);

#ifdef __cplusplus
}
#endif

#endif
