/* The family's message-security library (libqz_mss): encrypting and decrypting a message
 * with a typed symmetric key of the security library (sec/typed_key.h).
 *
 * The cipher is AES-256-GCM (libcrypto) under a SEC_KEY_SYM_AES256 key; the call keeps the
 * family's name. An encrypted message is a version byte (MSS_ENC_VERSION), a random 12-byte
 * nonce, the ciphertext (as long as the clear text) and the 16-byte tag: MSS_ENC_OVERHEAD
 * bytes more than the clear text, any byte values. The associated data is not stored in the
 * message; it must be given again, byte for byte, to decrypt, so that a message taken out of
 * its context (another entry's name, another user) does not decrypt.
 *
 * Results: MSS_OK or an MSS_E_* code. Buffers handed out are malloc'd and released with
 * sec_release_buffer (sec/sec.h), which wipes them. No call logs, traces or keeps a key or a
 * clear text, and no C++ exception ever leaves these calls. */
#ifndef MSS_MSS_H
#define MSS_MSS_H

#include "sec/sec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSS_OK 0
#define MSS_E_ARGUMENT 1 /* a NULL buffer, a message too long */
#define MSS_E_NOMEMORY 2
#define MSS_E_CRYPTO 3 /* libcrypto failed */
#define MSS_E_KEY 4    /* not a SEC_KEY_SYM_AES256 key of 32 bytes */
#define MSS_E_FORMAT 5 /* not an encrypted message of a known version (too short included) */
#define MSS_E_AUTH 6   /* does not decrypt: another key, other associated data, changed bytes */

#define MSS_ENC_VERSION 1
#define MSS_ENC_NONCE_LENGTH 12
#define MSS_ENC_TAG_LENGTH 16
#define MSS_ENC_OVERHEAD (1 + MSS_ENC_NONCE_LENGTH + MSS_ENC_TAG_LENGTH)
#define MSS_MAX_MESSAGE (1u << 24) /* the longest clear text */

/* Encrypt clear (value may be NULL only when length is 0) under key, bound to assoc (NULL:
 * no associated data), into a new buffer *enc. On failure *enc is left empty. */
int mss_des_encrypt_message(const sec_key_desc* key, const sec_buffer_desc* clear, sec_buffer_t enc,
                            const sec_buffer_desc* assoc);

/* Decrypt enc, made by mss_des_encrypt_message under key with the same assoc, into a new
 * buffer *clear. MSS_E_AUTH when the key, the associated data or any byte differs. On
 * failure *clear is left empty and no part of the clear text is handed out. */
int mss_des_decrypt_message(const sec_key_desc* key, const sec_buffer_desc* enc, sec_buffer_t clear,
                            const sec_buffer_desc* assoc);

#ifdef __cplusplus
}
#endif

#endif
