// Error records: packaging (the arguments read from the caller's list as the default text's
// conversions say), the calling thread's current record, copies, release, and the formatted
// message text (the catalog's text when it has the message and agrees with the arguments,
// else the default text). No C++ exception leaves these functions.
#include <nl_types.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "cu/cu.h"
#include "message_format.h"

using nimba::cu::MessageFormat;

namespace {

// strdup that keeps NULL; *ok turns false when memory runs out.
char* dupOrNull(const char* s, bool* ok) {
    if (s == nullptr) return nullptr;
    char* d = strdup(s);
    // The flag is cleared on failure and never set back to true, so a caller can run several
    // copies in a row and test it once at the end. A NULL source is not a failure.
    if (d == nullptr) *ok = false;
    return d;
}

// Strings are the array's own heap copies, while a CU_ARG_PTR value is just an address that was
// passed in and is left alone. An entry whose string copy failed holds NULL, which free accepts.
void freeArgs(cu_error_arg_t* args, uint32_t count) {
    if (args == nullptr) return;
    for (uint32_t i = 0; i < count; ++i)
        if (args[i].cu_arg_type == CU_ARG_CHAR_PTR) free(args[i].cu_arg_value.cu_arg_char_ptr);
    free(args);
}

// Also takes a half-built record: newRecord and dupRecord start from calloc, so a field not
// reached yet is NULL or 0 here.
void freeRecord(cu_error_t* err) {
    if (err == nullptr) return;
    free(err->cu_ffdc_id);
    free(err->cu_msg_cat);
    free(err->cu_msg_default);
    freeArgs(err->cu_args, err->cu_arg_cnt);
    free(err);
}

// A new record, or NULL when memory runs out.
cu_error_t* newRecord(int error_id, const char* ffdc_id, const char* msg_cat, int msg_set,
                      int msg_num, const char* msg_default, va_list args) {
    cu_error_t* err = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
    if (err == nullptr) return nullptr;
    err->cu_error_id = error_id;
    err->cu_msg_set = msg_set;
    err->cu_msg_num = msg_num;
    bool ok = true;
    err->cu_ffdc_id = dupOrNull(ffdc_id, &ok);
    err->cu_msg_cat = dupOrNull(msg_cat, &ok);
    err->cu_msg_default = dupOrNull(msg_default, &ok);
    if (ok) {
        try {
            // The default text decides how the variable arguments are read, so it must match what
            // the caller passed. A NULL default counts as an empty text without arguments.
            MessageFormat fmt(msg_default);
            cu_error_arg_t* a = nullptr;
            // Reading consumes the va_list, so the caller may do nothing with it afterwards but
            // va_end.
            if (fmt.readArgs(args, &a)) {
                err->cu_args = a;
                // readArgs can succeed without an array, when the text has no conversions, cannot
                // be parsed or leaves an argument position unnamed. The count then stays 0, to
                // keep it in step with the NULL pointer.
                err->cu_arg_cnt = a ? static_cast<uint32_t>(fmt.argCount()) : 0;
            } else {
                ok = false;
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        freeRecord(err);
        return nullptr;
    }
    return err;
}

// A deep copy: the two records share no strings and can be released in either order. Only the
// addresses in CU_ARG_PTR arguments are the same in both.
cu_error_t* dupRecord(const cu_error_t* src) {
    cu_error_t* err = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
    if (err == nullptr) return nullptr;
    err->cu_error_id = src->cu_error_id;
    err->cu_msg_set = src->cu_msg_set;
    err->cu_msg_num = src->cu_msg_num;
    bool ok = true;
    err->cu_ffdc_id = dupOrNull(src->cu_ffdc_id, &ok);
    err->cu_msg_cat = dupOrNull(src->cu_msg_cat, &ok);
    err->cu_msg_default = dupOrNull(src->cu_msg_default, &ok);
    if (ok && src->cu_arg_cnt > 0 && src->cu_args != nullptr) {
        err->cu_args =
            static_cast<cu_error_arg_t*>(calloc(src->cu_arg_cnt, sizeof(cu_error_arg_t)));
        if (err->cu_args == nullptr) {
            ok = false;
        } else {
            // Count as we go, so a failure part way releases only what was copied.
            for (uint32_t i = 0; i < src->cu_arg_cnt && ok; ++i) {
                // The assignment also brings over the source's string pointer, which must be
                // replaced before anything can free it. If the copy fails, dupOrNull puts NULL
                // there, so releasing this record leaves the source's string alone.
                err->cu_args[i] = src->cu_args[i];
                if (src->cu_args[i].cu_arg_type == CU_ARG_CHAR_PTR)
                    err->cu_args[i].cu_arg_value.cu_arg_char_ptr =
                        dupOrNull(src->cu_args[i].cu_arg_value.cu_arg_char_ptr, &ok);
                err->cu_arg_cnt = i + 1;
            }
        }
    }
    if (!ok) {
        freeRecord(err);
        return nullptr;
    }
    return err;
}

// The calling thread's current record, released when the thread ends.
struct CurrentError {
    cu_error_t* record = nullptr;
    ~CurrentError() { freeRecord(record); }
    // Takes ownership of next, which may be NULL to leave the thread without an error. It must not
    // be the record already held, since that one is freed.
    void replace(cu_error_t* next) {
        cu_error_t* old = record;
        record = next;
        freeRecord(old);
    }
};
thread_local CurrentError tCurrentError;

// The message text of a record, or throws std::bad_alloc.
std::string messageText(const cu_error_t* err) {
    const cu_error_arg_t* args = err->cu_args;
    size_t count = err->cu_args ? err->cu_arg_cnt : 0;
    // The -1 that cu_vset_error_1 stores when memory is short fails this test, so such a record
    // goes straight to its default text.
    if (err->cu_msg_cat != nullptr && err->cu_msg_cat[0] != '\0' && err->cu_msg_num > 0) {
        nl_catd cat = cu_catopen_1(err->cu_msg_cat, NL_CAT_LOCALE);
        if (cat != reinterpret_cast<nl_catd>(-1)) {
            std::string text;
            bool found = false;
            // With NULL as the fallback, a message the catalog lacks can be told from one it has.
            const char* t = catgets(cat, err->cu_msg_set, err->cu_msg_num, nullptr);
            if (t != nullptr) {
                // A translation naming other arguments than the record has is not used.
                MessageFormat fmt(t);
                if (fmt.agrees(args, count)) {
                    // t may point into the catalog's storage, so the text is rendered into a
                    // string of its own before catclose.
                    text = fmt.render(args, count);
                    found = true;
                }
            }
            catclose(cat);
            if (found) return text;
        }
    }
    // Should even the default text disagree with the arguments, render returns it unformatted, so
    // the conversions show up literally.
    return MessageFormat(err->cu_msg_default).render(args, count);
}

}  // namespace

extern "C" {

int cu_vset_error_1(int error_id, const char* ffdc_id, const char* msg_cat, int msg_set,
                    int msg_num, const char* msg_default, va_list args) {
    cu_error_t* err = newRecord(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    if (err == nullptr) {
        // Out of memory: keep at least the error id as the thread's error.
        err = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
        if (err != nullptr) {
            // The other fields stay zero, so the message text of this record is empty. If this
            // allocation fails as well, replace gets NULL and the thread's earlier error is
            // dropped instead of being taken for this one.
            err->cu_error_id = error_id;
            err->cu_msg_num = -1;
        }
    }
    tCurrentError.replace(err);
    // The id is returned whether or not a record could be made, so a caller can set the error and
    // return its code in one statement.
    return error_id;
}

int cu_set_error_1(int error_id, const char* ffdc_id, const char* msg_cat, int msg_set, int msg_num,
                   const char* msg_default, ...) {
    va_list ap;
    va_start(ap, msg_default);
    int rc = cu_vset_error_1(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
    va_end(ap);
    return rc;
}

// The caller gets its own copy, which stays valid when the thread sets another error and is
// released with cu_rel_error_1. With no current error the result is CU_OK and a NULL record, so
// the code alone does not tell whether there is one.
int cu_get_error_1(cu_error_t** err) {
    if (err == nullptr) return CU_EINVAL;
    *err = nullptr;
    if (tCurrentError.record == nullptr) return CU_OK;
    *err = dupRecord(tCurrentError.record);
    return *err ? CU_OK : CU_ENOMEM;
}

void cu_clear_error_1(void) { tCurrentError.replace(nullptr); }

int cu_rel_error_1(cu_error_t* err) {
    freeRecord(err);
    return CU_OK;
}

// Builds a record for the caller alone; the thread's current error is not touched. On failure *err
// is NULL.
int cu_vpkg_error_1(cu_error_t** err, int error_id, const char* ffdc_id, const char* msg_cat,
                    int msg_set, int msg_num, const char* msg_default, va_list args) {
    if (err == nullptr) return CU_EINVAL;
    *err = newRecord(error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    return *err ? CU_OK : CU_ENOMEM;
}

int cu_pkg_error_1(cu_error_t** err, int error_id, const char* ffdc_id, const char* msg_cat,
                   int msg_set, int msg_num, const char* msg_default, ...) {
    va_list ap;
    va_start(ap, msg_default);
    int rc = cu_vpkg_error_1(err, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, ap);
    va_end(ap);
    return rc;
}

int cu_dup_error_1(const cu_error_t* err, cu_error_t** copy) {
    if (err == nullptr || copy == nullptr) return CU_EINVAL;
    *copy = dupRecord(err);
    return *copy ? CU_OK : CU_ENOMEM;
}

int cu_get_errmsg_1(const cu_error_t* err, char** msg) {
    if (msg == nullptr) return CU_EINVAL;
    *msg = nullptr;
    if (err == nullptr) return CU_EINVAL;
    try {
        // The text is copied with strdup because cu_rel_errmsg_1 gives it back with free.
        std::string text = messageText(err);
        *msg = strdup(text.c_str());
    } catch (const std::bad_alloc&) {
        return CU_ENOMEM;
    }
    return *msg ? CU_OK : CU_ENOMEM;
}

void cu_rel_errmsg_1(char* msg) { free(msg); }

}  // extern "C"
