/* The host authentication library (libqz_has): this host's key files and the trusted host
 * list, the file that holds, per host name, the public-key token of that host.
 *
 * Every function answers 0 for success or one of the QZHAS_E_* error ids below, and on a
 * failure sets the calling thread's error record (cu_get_error_1, cu/cu.h) to the error id
 * with a message of catalog "qzhas.cat", set 1. The library writes nothing to a terminal
 * or a trace.
 *
 * Not safe between threads of one process: the library guards its files with record
 * locks, which exclude other processes only, and opens its process-wide code-set handles
 * without a lock. A process that calls it from several threads runs the calls one at a
 * time.
 *
 * Files (each path may be replaced for tests by an environment variable, which is honoured
 * only in processes that are not set-user-id or set-group-id):
 *   trusted host list  <root>/var/qz/cfg/qz_has.thl  QZSEC_TESTING_THL_FILE   0444 at rest
 *   public key file    <root>/var/qz/cfg/qz_has.pkf  QZSEC_TESTING_PUBK_FILE  0444
 *   private key file   <root>/var/qz/cfg/qz_has.qkf  QZSEC_TESTING_PVTK_FILE  0400
 * (<root> is NIMBA_ROOT, see cu/root.h.) The library never creates any of them. */
#ifndef QZ_HAS_H
#define QZ_HAS_H

#include <stdint.h>

#include "sec/sec_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error ids ---------------------------------------------------------------------------- */
#define QZHAS_OK 0
#define QZHAS_E_BADARG 4  /* a public function received a bad argument */
#define QZHAS_E_NOMEM 6   /* memory cannot be allocated */
#define QZHAS_E_ACCESS 12 /* a security file is not accessible with the caller's rights */
#define QZHAS_E_NOHOST 16 /* the host is not in the trusted host list */
#define QZHAS_E_FILE                                                                        \
    21                      /* a security file is missing, unreadable, damaged, or its file \
                               system is full */
#define QZHAS_E_INTERNAL 23 /* an internal bad argument, or a call failed unexpectedly */
#define QZHAS_E_CODESET 26  /* the code-set conversion to or from UTF-8 failed */
#define QZHAS_E_LOCK 30     /* a file lock was not obtained in time */

/* ---- host tokens ---------------------------------------------------------------------------
 * A host token is a block of bytes, every word big-endian:
 *   offset 0  sht_magic  32 bits  0x7B3D0001
 *   offset 4  sht_type   32 bits  key type word (0x2001 and 0x2002 are the family's 512- and
 *                                 1024-bit RSA keys; the platform's key generator uses words
 *                                 of its own, see sec/host_key_types.h)
 *   offset 8  sht_key    the key bytes (token length - 8)
 * The library copies the type and the key and never interprets them. */
#define SEC_HOST_TOKEN_MAGIC 0x7B3D0001u
#define SEC_HOST_TOKEN_HDRLEN 8u

typedef struct sec_host_token_s {
    uint32_t sht_magic;
    uint32_t sht_type;
    unsigned char sht_key[];
} sec_host_token_desc, *sec_host_token_t;

/* The token types of sec_get_localhost_token. */
#define SEC_LOCALHOST_PRIVATE 1 /* the private key file */
#define SEC_LOCALHOST_PUBLIC 2  /* the public key file */

/* Store htoken (length >= 8: the header and the key) as the token of hostname in the
 * trusted host list, replacing the host's active record when it has one. The caller keeps
 * the token. Returns 0, leaving the thread no error record; 4 for a NULL or empty host name
 * (position 1) or a NULL token, a token of a NULL value or of fewer than 8 bytes (position
 * 2); otherwise 6, 12, 21, 23, 26 or 30. The list must exist as a regular file at its path:
 * a missing list, a symbolic link or anything but a regular file there is 21. */
int sec_store_host_token(const char* hostname, sec_buffer_t htoken);

/* Mark the active record of hostname inactive. Returns 0; 16 when the host has no active
 * record; 4 for a NULL or empty host name; otherwise 6, 12, 21, 23, 26 or 30. */
int sec_delete_host_token(const char* hostname);

/* Look up the active record of hostname in the trusted host list, without changing the list,
 * and hand its token back (magic, the stored type word, the key bytes) in *htoken, which must
 * be NULL on entry; the caller owns the descriptor and its value as a local host token's
 * (sec_release_host_token).
 * The list is read under a shared record lock (a pass that changes it excludes the look-up
 * for its length). Host names compare exactly, as a store's do. Returns 0; 16 when the host
 * has no active record; 4 for a NULL or empty host name (position 1) or an htoken that is
 * NULL or already set (position 2); otherwise 6, 12, 21, 23, 26 or 30. On any failure
 * *htoken stays NULL. */
int sec_get_host_token(const char* hostname, sec_buffer_t* htoken);

/* Read the key file of tok_type (1 private, 2 public) and hand its key back as a host token
 * (magic, the file's key type, the key bytes) in *htoken, which must be NULL on entry. A key
 * file whose magic word is not 0x7B3D0001, whose key length is 0, which is cut short or is
 * no regular file is 21 (it never blocks). The caller owns both the descriptor and its
 * value and releases them together with sec_release_host_token. Returns 0; 4 for a bad type
 * (position 1) or an htoken that is NULL or already set (position 2); otherwise 6, 12, 21,
 * 23 or 30. On any failure *htoken stays NULL. */
int sec_get_localhost_token(int tok_type, sec_buffer_t* htoken);

/* Release a host token that sec_get_localhost_token or sec_get_host_token handed out, whole:
 * wipe and free its value, free its descriptor, and set *htoken to NULL. NULL and a NULL
 * *htoken do nothing.
 * (sec_release_buffer of the security library frees only a buffer's value; it is for buffers
 * whose descriptor the caller owns.) */
void sec_release_host_token(sec_buffer_t* htoken);

#ifdef __cplusplus
}
#endif

#endif
