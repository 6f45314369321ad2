// The counting stand-ins of cu_pkg_error_1 and cu_rel_error_1 (see error_records.h).
#include "error_records.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <set>

#include "cu/cu.h"

namespace {

using VPkg = int (*)(cu_error_t**, int, const char*, const char*, int, int, const char*, va_list);
using Rel = int (*)(cu_error_t*);

// Guards both g_live and g_packaged, since records may be packaged and released on several threads
// at once.
std::mutex g_mu;
std::set<const cu_error_t*>* g_live = new std::set<const cu_error_t*>;  // never destroyed
size_t g_packaged = 0;

template <typename F>
F next(const char* name) {
    // RTLD_NEXT searches the objects after this one, so it finds the library's function; a plain
    // lookup could return the wrapper here, which would then call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int cu_pkg_error_1(cu_error_t** err, int error_id, const char* ffdc_id,
                              const char* msg_cat, int msg_set, int msg_num,
                              const char* msg_default, ...) {
    static VPkg real = next<VPkg>("cu_vpkg_error_1");
    va_list args;
    va_start(args, msg_default);
    int rc = real(err, error_id, ffdc_id, msg_cat, msg_set, msg_num, msg_default, args);
    va_end(args);
    // Only a successful call that left a record is counted, so a failed packaging adds nothing a
    // test would have to release.
    if (rc == 0 && err != nullptr && *err != nullptr) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_live->insert(*err);
        ++g_packaged;
    }
    return rc;
}

extern "C" int cu_rel_error_1(cu_error_t* err) {
    static Rel real = next<Rel>("cu_rel_error_1");
    if (err != nullptr) {
        std::lock_guard<std::mutex> lock(g_mu);
        // The address is forgotten before the real release. Once freed, it could be given to a
        // record packaged on another thread, and a later erase would drop that live one.
        g_live->erase(err);
    }
    return real(err);
}

namespace brannoc_test {

size_t outstandingErrorRecords() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_live->size();
}

size_t packagedErrorRecords() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_packaged;
}

}  // namespace brannoc_test
