/* Internal interface of libqz_has: the error reporting, the file, lock, seek, write,
 * permission and code-set helpers, and the steps of the trusted host list and of the key
 * files. Tests use these directly; nothing outside the library should.
 *
 * Every int-returning helper answers 0 or an error id (qz_has.h) with the thread's error
 * record set. A bad argument of a helper (a NULL or empty path, a negative descriptor, a
 * NULL output) is 23 with message 10 naming the helper, the argument's position (from 1)
 * and its value. */
#ifndef QZ_HAS_INTERNAL_H
#define QZ_HAS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cu/cu.h"
#include "qz_has.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- messages ------------------------------------------------------------------------------ */
#define QZHAS_CATALOG "qzhas.cat"
#define QZHAS_MSG_SET 1
#define QZHAS_MSG_COUNT 61 /* entries 0 to 60 of the table */

#define QZHAS_MSG_BADPARM 10  /* function, position, value */
#define QZHAS_MSG_NOMEM 11    /* function, bytes */
#define QZHAS_MSG_INTERNAL 12 /* failing call, its code, calling function */
#define QZHAS_MSG_NOCONV 14   /* function, code-set name */
#define QZHAS_MSG_I18NINIT 15 /* function */
#define QZHAS_MSG_XLATE 16    /* function */
#define QZHAS_MSG_ACCESS 17   /* file name, expected permissions, error number */
#define QZHAS_MSG_CORRUPT 18  /* expected permissions */
#define QZHAS_MSG_NOSPACE 19  /* function, file name */
#define QZHAS_MSG_NOLOCK 37   /* calling function (not shown) */
#define QZHAS_MSG_NOHOST 60   /* host name */

/* The built-in default texts of "qzhas.cat" set 1: entry i is message i. */
extern const char* const cu_mesgtbl_qzhas_msg[QZHAS_MSG_COUNT];

/* Expected permissions as they appear in the messages (octal digits read as a number). */
#define QZHAS_PERMS_THL 444
#define QZHAS_PERMS_PUBK 444
#define QZHAS_PERMS_PVTK 400

/* Set the thread's error record: error id, catalog "qzhas.cat", set 1, message msg_num with
 * its built-in default text, then the message's arguments in the order of its positional
 * placeholders (int for %d, unsigned for %x, const char* for %s). Returns error_id. */
int sec__set_error(int error_id, int msg_num, ...);

/* 23 with message 10: a bad argument of an internal helper fn at position pos. */
int sec__bad_parm(const char* fn, int pos, unsigned value);

/* A pointer as message 10 shows a value (its low 32 bits). */
unsigned sec__ptr_value(const void* p);

/* ---- files ---------------------------------------------------------------------------------- */

/* Read up to len bytes at the current offset, as many as the file still has (interrupted
 * reads are resumed). Answers the count, or -1 with errno set. */
ssize_t sec__read_full(int fd, void* buf, size_t len);

/* Path buffers are this large; a path from the environment is cut at 4094 characters. */
#define SEC_PATH_BUFLEN 4095

/* A security file's path in a new SEC_PATH_BUFLEN-byte buffer (free with free()): the value
 * of the environment variable env_name, cut at 4094 characters, when it is set (and the
 * process is not set-user-id or set-group-id), else system_path under the root (cu/root.h).
 * fn names the caller in messages. */
int sec__path_from_env(const char* env_name, const char* system_path, const char* fn, char** out);

/* Overwrite len bytes of buf with zeros, then free it; NULL is allowed. */
void sec__safe_free(void* buf, size_t len);

/* 0 when path exists; otherwise (by the stat error number) 21 with message 17 for a missing
 * file, 12 with message 17 for denied access, 6 for no memory, 23 with message 12 else.
 * Message 17 names the expected permissions of the trusted host list (444). */
int sec__test_file(const char* path);

/* Test the file, then open it read-only (rw 0) or read-write (rw 1) into *fd. The open never
 * blocks, and anything but a regular file is refused as a damaged file: 21 with message 17
 * and error code 0. Message 17 names 444. */
int sec__open_file(const char* path, int rw, int* fd);

/* The same with the file's own expected permissions in message 17 (QZHAS_PERMS_*), and, when
 * nofollow is 1, without following a symbolic link at the path (a link is 21 with message 17
 * and ELOOP). */
int sec__test_file_ex(const char* path, int perms);
int sec__open_file_ex(const char* path, int rw, int perms, int nofollow, int* fd);

/* Close a descriptor of 0 or more and set it to -1. Always 0. */
int sec__close_file(int* fd);

/* Record locks over the whole file: shared, exclusive, and the release. A lock held
 * elsewhere is tried again every 31 microseconds for as long as the wall-clock second is at
 * most one above the one of the first try, then answers 30 with message 37. */
int sec__readlock_file(int fd, const char* caller);
int sec__writelock_file(int fd, const char* caller);
int sec__unlock_file(int fd, const char* caller);

/* lseek(fd, offset, whence) with the new offset in *newoff. */
int sec__seek_in_file(int fd, off_t offset, int whence, const char* caller, off_t* newoff);

/* Write len bytes of data at the current offset (the remainder again after a short or an
 * interrupted write), then synchronise the file's data to disk; only then is it done. No
 * space (also a file that may grow no further or an exhausted quota) is 21 with message 19
 * naming caller and fname; any other failure of the write or the synchronisation is 23. */
int sec__write_to_file(const char* fname, int fd, const void* data, size_t len, const char* caller);

/* Set the permission bits of an existing file. */
int sec__change_file_perms(const char* path, mode_t mode);

/* Set the permission bits of the file open on fd (path names it in messages), so that the
 * file changed is the one opened, whatever has become of its path. Failures map as for
 * sec__change_file_perms, the call named "fchmod". */
int sec__change_fd_perms(const char* path, int fd, mode_t mode);

/* ---- code sets ------------------------------------------------------------------------------- */

/* Process-wide conversion handles, NULL while not open; opened on first need and kept. */
extern cu_iconv_t* hto_utf8_hdl;   /* the locale's code set to UTF-8 */
extern cu_iconv_t* hfrom_utf8_hdl; /* UTF-8 to the locale's code set */

/* The conversion-open call the helpers use: cu_iconv_open_1 unless a test puts its own in. */
typedef int (*sec_iconv_open_fn)(const char* codeset, int direction, cu_iconv_t** handle);
extern sec_iconv_open_fn sec__iconv_open_call;

/* Open each of the two handles that is still NULL, for the current locale's code set. When
 * the second fails the first is closed again, so both are NULL and the next call tries
 * anew. */
int sec__setup_utf8_hdls(cu_iconv_t** hto, cu_iconv_t** hfrom);

/* Open one handle (direction CU_ICONV_TO_UTF8 or CU_ICONV_FROM_UTF8), up to 5 tries. */
int sec__open_utf8_hdl(const char* codeset, int direction, cu_iconv_t** handle);

/* Convert str (len bytes, its terminator included) to UTF-8 with hto_utf8_hdl into a new
 * string *utf8 whose length *utf8len counts the terminator; release it with
 * sec__safe_free. */
int sec__conv_str_to_utf8(const char* str, size_t len, char** utf8, size_t* utf8len);

/* ---- the trusted host list -------------------------------------------------------------- */

#define SEC_THL_MAGIC 0x7B3D0001u
#define SEC_THL_ACTIVE 2u
#define SEC_THL_INACTIVE 1u
#define SEC_THL_HDRLEN 28u

/* One slot of the list. The seven header words are big-endian in the file and in a record
 * built for writing, and in host order in a record read from the file. A read record holds
 * the whole slot (thl_recsize bytes); a built one holds thl_length bytes. */
typedef struct sec_thl_entry_s {
    uint32_t thl_recsize;       /* size of the slot, this word included */
    uint32_t thl_length;        /* size of the record in it (28 + name + 1 + key); 0: struck out */
    uint32_t thl_magic;         /* 0x7B3D0001 */
    uint32_t thl_active;        /* 2 active, 1 inactive */
    uint32_t thl_idtype;        /* the token's type word */
    uint32_t thl_idlen;         /* key length */
    uint32_t thl_namelen;       /* name length in UTF-8, without terminator */
    unsigned char thl_nameid[]; /* name, one zero byte, key */
} sec_thl_entry_desc, *sec_thl_entry_t;

/* Byte size of a record's buffer: thl_recsize of a read record, thl_length of a built one. */
size_t sec__thl_entry_bufsize(const sec_thl_entry_desc* entry, int built);

/* The list's path in a new SEC_PATH_BUFLEN-byte buffer (free with free()). */
int sec__get_thl_filename(char** fname);

/* Build a record for hostname and token (at least 8 bytes) in *entry (sec__safe_free with
 * its thl_length). */
int sec__create_thl_entry(const char* hostname, sec_buffer_t token, sec_thl_entry_t* entry);

/* Read the slot at the current offset into *entry (sec__safe_free with its thl_recsize);
 * *entry is NULL at the end of the file. A slot that does not fit the file or whose record
 * does not fit its slot is a damaged file: 21 with message 18. */
int sec__read_entry_from_thl(int fd, sec_thl_entry_t* entry);

/* Find the active record of hostname from offset 0; on success the offset is back at the
 * record's start. 16 with message 60 when there is none. */
int sec__find_host_in_thl(int fd, const char* hostname, sec_thl_entry_t* entry);

/* Append a built record at the end of the file. A failed append takes back what it wrote,
 * so the list ends where it ended before. */
int sec__write_host_to_thl(const char* fname, int fd, const sec_thl_entry_desc* entry);

/* Mark the record at the current offset inactive. */
int sec__deactivate_thl_entry(const char* fname, int fd);

/* Strike out the slot at the current offset (old is its read record): length 0, then every
 * byte from offset 16 to the end of the slot zero. */
int sec__strikeout_thl_entry(const char* fname, int fd, const sec_thl_entry_desc* old);

/* Replace the record at the current offset (old, read) by newent (built): in its slot when
 * it fits, otherwise appended first and the old slot struck out after. */
int sec__replace_host_in_thl(const char* fname, int fd, const sec_thl_entry_desc* old,
                             const sec_thl_entry_desc* newent);

#define SEC_THL_DELETE 0
#define SEC_THL_STORE 1

/* The locked pass over the list: delete (mode 0) or store (mode 1, entry built). */
int sec__modify_thl(const char* hostname, const sec_thl_entry_desc* entry, int mode);

/* ---- key files ------------------------------------------------------------------------------ */

/* The header of a key file, words in the host's byte order, followed by kf_length key
 * bytes. */
typedef struct sec_kfdata_s {
    uint32_t kf_magic; /* 0x7B3D0001 as written; not checked when reading */
    uint32_t kf_type;  /* key type word */
    uint32_t kf_length;
    unsigned char kf_key[];
} sec_kfdata_desc;

/* The key file's path of type 1 or 2 in a new SEC_PATH_BUFLEN-byte buffer. */
int sec__get_keyfile_name(int type, char** fname);

/* A new host token (magic and type big-endian, then the key) in a new descriptor. */
int sec__create_hostid_token(const unsigned char* key, uint32_t length, uint32_t type,
                             sec_buffer_t* token);

#ifdef __cplusplus
}

#include <cstddef>
// The records are read and written as they lie in the file.
static_assert(offsetof(sec_thl_entry_desc, thl_nameid) == SEC_THL_HDRLEN);
static_assert(offsetof(sec_kfdata_desc, kf_key) == 12);
#endif

#endif
