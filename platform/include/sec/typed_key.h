/* Typed keys of the family's security library (libqz_sec): a secret key with its type word
 * and version, made at random, kept in a key file of its own, read back and released.
 *
 * Key types: SEC_KEY_SYM_AES256 (0x10202) is a 32-byte symmetric key, the key of the
 * message-security library's encryption (mss/mss.h). No other type is made or read.
 *
 * The key file: four big-endian 32-bit words (magic SEC_TYPED_KEY_MAGIC, the key type, the
 * key version, the key length), the key bytes, then the SHA-256 digest of everything before
 * it, so that a damaged file is told from a key. A key file is written once: it is placed
 * whole beside its name with mode 0400 (owned by the writing user) and linked in, and an
 * existing file is never replaced.
 *
 * Results: SEC_OK or one of the SEC_E_* codes of sec/sec.h. No call logs, traces or keeps a
 * key; a key's bytes are wiped before their memory is given back. No C++ exception ever
 * leaves these calls. */
#ifndef SEC_TYPED_KEY_H
#define SEC_TYPED_KEY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEC_KEY_SYM_AES256 0x10202u /* 32 random bytes: an AES-256 key */
#define SEC_TYPED_KEY_MAGIC 0x7B3D0102u
#define SEC_TYPED_KEY_ANY_VERSION (-1)
#define SEC_TYPED_KEY_MAX_LENGTH 4096u /* the longest key a key file may hold */

typedef struct sec_key_s {
    uint32_t type;    /* SEC_KEY_* */
    uint32_t version; /* 1 for a key sec_generate_sym_key made */
    size_t length;    /* bytes at value */
    void* value;      /* malloc'd by the library; released with sec_release_typed_key */
} sec_key_desc, *sec_key_t;

/* Read the key file at path into *key. version is the key version asked for, or
 * SEC_TYPED_KEY_ANY_VERSION. Answers SEC_OK with the key; SEC_E_NOKEY when there is no file
 * at path (or it holds another version); SEC_E_DAMAGED when the file is not a whole typed
 * key (a symbolic link, another kind of file, a wrong magic, length or digest, an unknown
 * type); SEC_E_IO when it cannot be opened or read otherwise (permissions); SEC_E_ARGUMENT,
 * SEC_E_NOMEMORY. On failure *key is left empty (all zero). */
int sec_read_typed_key(const char* path, int version, sec_key_t key);

/* A new random key of the given type in *key (SEC_KEY_SYM_AES256 only), version 1, from
 * libcrypto's private random generator. SEC_E_ARGUMENT for another type, SEC_E_CRYPTO,
 * SEC_E_NOMEMORY; on failure *key is left empty. */
int sec_generate_sym_key(uint32_t key_type, sec_key_t key);

/* Write key into a new key file at path (mode 0400; see above). SEC_E_EXISTS when a file is
 * there already (it is left as it is), SEC_E_IO when it cannot be written, SEC_E_ARGUMENT for
 * an empty or over-long key. */
int sec_write_typed_key(const char* path, const sec_key_desc* key);

/* Wipe and free the key's bytes and set the descriptor empty (all zero). NULL is allowed;
 * the descriptor itself is the caller's. */
void sec_release_typed_key(sec_key_t key);

#ifdef __cplusplus
}
#endif

#endif
