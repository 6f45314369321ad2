// This host's key files and its local host token. A key file holds a 12-byte header in the
// host's byte order (magic 0x7B3D0001, key type, key length) and the key; a file with
// another magic word or no key is damaged. sec_get_localhost_token reads one under a shared
// record lock and hands the key back as a host token (magic and type big-endian, then the
// key).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "has_internal.h"

namespace {

struct KeyFile {
    const char* path;
    const char* env;
    int perms;
};

const KeyFile* keyFileOf(int type) {
    static const KeyFile kPrivate = {"/var/qz/cfg/qz_has.qkf", "QZSEC_TESTING_PVTK_FILE",
                                     QZHAS_PERMS_PVTK};
    static const KeyFile kPublic = {"/var/qz/cfg/qz_has.pkf", "QZSEC_TESTING_PUBK_FILE",
                                    QZHAS_PERMS_PUBK};
    if (type == SEC_LOCALHOST_PRIVATE) return &kPrivate;
    if (type == SEC_LOCALHOST_PUBLIC) return &kPublic;
    return nullptr;
}

// Read the header and the key of an open, locked key file into a new buffer *key.
int readKeyFile(int fd, const char* fname, int perms, sec_kfdata_desc* hdr, unsigned char** key) {
    const char* fn = "sec_get_localhost_token";
    errno = 0;
    ssize_t n = sec__read_full(fd, hdr, sizeof *hdr);
    if (n != static_cast<ssize_t>(sizeof *hdr)) {
        return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, fname, perms, n < 0 ? errno : 0);
    }
    // A header that is not the key generator's (another magic word) or announces no key is
    // a damaged file, and so is a length word beyond the end of the file (a file cut short):
    // answered as a short read of the key would be, before anything is allocated.
    if (hdr->kf_magic != SEC_HOST_TOKEN_MAGIC || hdr->kf_length == 0) {
        return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, fname, perms, 0);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return sec__set_error(QZHAS_E_INTERNAL, QZHAS_MSG_INTERNAL, "fstat", errno, fn);
    }
    if (static_cast<uint64_t>(hdr->kf_length) + sizeof *hdr > static_cast<uint64_t>(st.st_size)) {
        return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, fname, perms, 0);
    }
    size_t len = hdr->kf_length;
    auto* buf = static_cast<unsigned char*>(malloc(len));
    if (buf == nullptr) {
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, static_cast<int>(len));
    }
    errno = 0;
    n = sec__read_full(fd, buf, len);
    if (n != static_cast<ssize_t>(len)) {
        int err = n < 0 ? errno : 0;
        sec__safe_free(buf, len);
        return sec__set_error(QZHAS_E_FILE, QZHAS_MSG_ACCESS, fname, perms, err);
    }
    *key = buf;
    return 0;
}

}  // namespace

extern "C" int sec__get_keyfile_name(int type, char** fname) {
    const KeyFile* kf = keyFileOf(type);
    if (kf == nullptr) {
        return sec__bad_parm("sec__get_keyfile_name", 1, static_cast<unsigned>(type));
    }
    if (fname == nullptr) {
        return sec__bad_parm("sec__get_keyfile_name", 2, 0u);
    }
    return sec__path_from_env(kf->env, kf->path, "sec__get_keyfile_name", fname);
}

extern "C" int sec__create_hostid_token(const unsigned char* key, uint32_t length, uint32_t type,
                                        sec_buffer_t* token) {
    const char* fn = "sec__create_hostid_token";
    if (key == nullptr && length > 0) {
        return sec__bad_parm(fn, 1, 0u);
    }
    if (token == nullptr) return sec__bad_parm(fn, 4, 0u);
    size_t size = size_t{SEC_HOST_TOKEN_HDRLEN} + length;
    auto* value = static_cast<unsigned char*>(malloc(size));
    if (value == nullptr) {
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn, static_cast<int>(size));
    }
    auto* desc = static_cast<sec_buffer_t>(malloc(sizeof(sec_buffer_desc)));
    if (desc == nullptr) {
        sec__safe_free(value, size);
        return sec__set_error(QZHAS_E_NOMEM, QZHAS_MSG_NOMEM, fn,
                              static_cast<int>(sizeof(sec_buffer_desc)));
    }
    uint32_t magic = htonl(SEC_HOST_TOKEN_MAGIC);
    uint32_t betype = htonl(type);
    memcpy(value, &magic, 4);
    memcpy(value + 4, &betype, 4);
    if (length > 0) memcpy(value + SEC_HOST_TOKEN_HDRLEN, key, length);
    desc->length = size;
    desc->value = value;
    *token = desc;
    return 0;
}

extern "C" int sec_get_localhost_token(int tok_type, sec_buffer_t* htoken) {
    const char* fn = "sec_get_localhost_token";
    const KeyFile* kf = keyFileOf(tok_type);
    if (kf == nullptr) {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 1,
                              static_cast<unsigned>(tok_type));
    }
    if (htoken == nullptr || *htoken != nullptr) {
        return sec__set_error(QZHAS_E_BADARG, QZHAS_MSG_BADPARM, fn, 2,
                              static_cast<unsigned>(reinterpret_cast<uintptr_t>(htoken)));
    }
    char* fname = nullptr;
    int rc = sec__get_keyfile_name(tok_type, &fname);
    if (rc != 0) return rc;
    int fd = -1;
    // Messages name the file's own expected permissions; the open never blocks on anything
    // that is not a regular file, and refuses it.
    rc = sec__test_file_ex(fname, kf->perms);
    if (rc == 0) rc = sec__open_file_ex(fname, 0, kf->perms, 0, &fd);
    bool locked = false;
    if (rc == 0) {
        rc = sec__readlock_file(fd, fn);
        locked = rc == 0;
    }
    sec_kfdata_desc hdr;
    memset(&hdr, 0, sizeof hdr);
    unsigned char* key = nullptr;
    if (rc == 0) rc = readKeyFile(fd, fname, kf->perms, &hdr, &key);
    if (locked) sec__unlock_file(fd, fn);
    sec__close_file(&fd);
    free(fname);
    if (rc != 0) return rc;
    sec_buffer_t token = nullptr;
    rc = sec__create_hostid_token(key, hdr.kf_length, hdr.kf_type, &token);
    sec__safe_free(key, hdr.kf_length);
    if (rc == 0) *htoken = token;
    return rc;
}

extern "C" void sec_release_host_token(sec_buffer_t* htoken) {
    if (htoken == nullptr || *htoken == nullptr) return;
    sec__safe_free((*htoken)->value, (*htoken)->length);
    free(*htoken);
    *htoken = nullptr;
}
