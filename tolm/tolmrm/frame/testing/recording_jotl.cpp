// The recording stand-in for the logging library (see recording_jotl.h). Texts are formatted
// through the common utilities' message packaging, so a reused argument list shows up as a
// different text exactly as it would in the real library.
#include "frame/testing/recording_jotl.h"

#include "cu/error_ptr.h"
#include "cu/thread_annotations.h"
#include "jotl.h"

// Keeps a single process-wide environment and an ordered list of entries behind one mutex.
// jotl_rec packs its arguments for jotl_rec_v, which copies the catalog and set under the lock,
// formats the text without it and takes it again to append. While holdPart is set, a matching
// entry parks between formatting and appending; waiting and holdChanged let a test see that it has
// arrived and let it go again. A write after jotl_fini is counted and refused before it is
// formatted.
struct qz_jotl {
    std::string catalog;
    int set = 1;
    bool closed = false;
};

namespace recording_jotl {
namespace {
nimba::Mutex mutex;
std::vector<Entry> recorded GUARDED_BY(mutex);
int initResult GUARDED_BY(mutex) = 0;
int afterClose GUARDED_BY(mutex) = 0;
// Also guards what jotl_init hands out a pointer to.
qz_jotl environment GUARDED_BY(mutex);
// Entries holding this text wait in their write ("" none).
std::string holdPart GUARDED_BY(mutex);
int waiting GUARDED_BY(mutex) = 0;  // entries waiting now
nimba::CondVar holdChanged;
}  // namespace

std::vector<Entry> entries() {
    nimba::MutexLock lock(mutex);
    return recorded;
}
void clear() {
    nimba::MutexLock lock(mutex);
    // The init result, the after-close count and a hold outlive this: they belong to the process,
    // not to the list.
    recorded.clear();
}
void setInitResult(int rc) {
    nimba::MutexLock lock(mutex);
    // Stays in force for later jotl_init calls too, until it is set again.
    initResult = rc;
}
int writesAfterClose() {
    nimba::MutexLock lock(mutex);
    return afterClose;
}
void holdEntriesWith(const std::string& part) {
    nimba::MutexLock lock(mutex);
    holdPart = part;
    // Parked entries and a test in waitForHeldEntry share this condition variable, so all are
    // woken and each rechecks its own condition.
    holdChanged.notify_all();
}
void waitForHeldEntry() {
    nimba::MutexLock lock(mutex);
    holdChanged.wait(mutex, []() REQUIRES(mutex) { return waiting > 0; });
}
void releaseHeldEntries() { holdEntriesWith(""); }
}  // namespace recording_jotl

using namespace recording_jotl;

extern "C" {

int jotl_init(qz_jotl_ptr* jotlptr, const char*, const char*, const char* messageCatalog,
              int messageSet) {
    if (jotlptr == nullptr) return JOTL_INVALID_ENV;
    nimba::MutexLock lock(mutex);
    if (initResult != 0) {
        *jotlptr = nullptr;
        return initResult;
    }
    // Every successful init reopens the same object, so a pointer from an earlier init sees the
    // new catalog and counts as open again.
    environment.catalog = messageCatalog ? messageCatalog : "";
    environment.set = messageSet;
    environment.closed = false;
    *jotlptr = &environment;
    return JOTL_SUCCESS;
}

int jotl_fini(qz_jotl_ptr jotlptr) {
    if (jotlptr == nullptr) return JOTL_INVALID_ENV;
    nimba::MutexLock lock(mutex);
    jotlptr->closed = true;
    return JOTL_SUCCESS;
}

int jotl_rec_v(qz_jotl_ptr jotlptr, const char* fileName, int, const char*, int messageType,
               int messageID, const char* defaultMessage, va_list fields) {
    if (jotlptr == nullptr) return JOTL_INVALID_ENV;
    std::string catalog;
    int set = 1;
    {
        nimba::MutexLock lock(mutex);
        if (jotlptr->closed) {
            ++afterClose;
            return JOTL_INVALID_ENV;
        }
        catalog = jotlptr->catalog;
        set = jotlptr->set;
    }
    nimba::ErrorPtr err;
    cu_vpkg_error_1(nimba::ErrorOut(err), 0, nullptr, catalog.c_str(), set, messageID,
                    defaultMessage, fields);
    char* text = nullptr;
    if (err != nullptr) cu_get_errmsg_1(err.get(), &text);
    Entry e{fileName ? fileName : "", messageType, messageID, text ? text : ""};
    cu_rel_errmsg_1(text);
    nimba::MutexLock lock(mutex);
    // Reads holdPart afresh at each wake-up, so a hold on another text also frees this entry. The
    // empty check matters because find("") succeeds at position 0 in any text.
    auto held = [&]() REQUIRES(mutex) {
        return !holdPart.empty() && e.text.find(holdPart) != std::string::npos;
    };
    if (held()) {
        ++waiting;
        holdChanged.notify_all();
        holdChanged.wait(mutex, [&]() REQUIRES(mutex) { return !held(); });
        --waiting;
    }
    // Appended after the wait, so the list is in the order in which writes finish, not the order
    // in which they were called.
    recorded.push_back(std::move(e));
    return JOTL_SUCCESS;
}

int jotl_rec(qz_jotl_ptr jotlptr, const char* fileName, int lineNumber, const char* sccsID,
             int messageType, int messageID, const char* defaultMessage, ...) {
    va_list args;
    va_start(args, defaultMessage);
    int rc = jotl_rec_v(jotlptr, fileName, lineNumber, sccsID, messageType, messageID,
                        defaultMessage, args);
    va_end(args);
    return rc;
}

cu_error_t* jotl_get_error(qz_jotl_ptr) { return nullptr; }

}  // extern "C"
