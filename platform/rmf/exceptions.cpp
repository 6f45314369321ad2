// The framework's exceptions and the mapping of a caught exception to an error record. Texts
// and records are held through shared pointers, so that copying an exception (as throw and
// catch by value do) never allocates and never throws.
#include "rmf/exceptions.h"

#include <cerrno>
#include <new>

#include "cu/error_ptr.h"
#include "rm/rm.h"

namespace ostrel_base {

namespace {

// Carries failures between error records and C++ exceptions. A CErrorException takes over or
// duplicates a record and derives its code and text from it once, when it is built; the other
// exceptions carry a code and a text alone. RMMapExceptionToError() goes the opposite way at a
// boundary that must not throw for lack of memory: it duplicates a held record, or packages a new
// one from the code and what().
std::string messageOf(const cu_error_t* err) {
    if (err == nullptr) return "error without an error record";
    char* msg = nullptr;
    if (cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
        std::string text(msg);
        cu_rel_errmsg_1(msg);
        return text;
    }
    // When no formatted message can be had, the record's raw default text is used, without its
    // arguments filled in.
    return err->cu_msg_default ? err->cu_msg_default : "error record without a text";
}

std::shared_ptr<cu_error_t> adopt(cu_error_t* err) {
    // On a failure to allocate the control block the deleter releases err.
    return std::shared_ptr<cu_error_t>(err, nimba::ErrorRelease());
}

}  // namespace

CException::CException(int errorCode, std::string text)
    : code_(errorCode), text_(std::make_shared<const std::string>(std::move(text))) {}

CException::~CException() = default;

// The pointer stays valid as long as some copy of the exception lives, since the copies share the
// text.
const char* CException::what() const noexcept { return text_->c_str(); }

// Takes ownership of err. Null is accepted and gives an exception without a record, with code
// RM_COMMON_ERR_INTERNAL.
CErrorException::CErrorException(cu_error_t* err) : CErrorException(adopt(err)) {}

// The base is initialised before err_, so the code and text are read from err before it is moved
// away.
CErrorException::CErrorException(std::shared_ptr<cu_error_t> err)
    : CException(err ? err->cu_error_id : RM_COMMON_ERR_INTERNAL, messageOf(err.get())),
      err_(std::move(err)) {}

// The caller keeps err; the exception owns a duplicate.
CErrorException CErrorException::copyOf(const cu_error_t* err) {
    cu_error_t* copy = nullptr;
    if (err != nullptr && cu_dup_error_1(err, &copy) != 0) throw CNoMemory();
    return CErrorException(copy);
}

CNoMemory::CNoMemory() : CException(ENOMEM, "memory could not be allocated") {}

}  // namespace ostrel_base

namespace ostrel_rmf {

namespace {

std::shared_ptr<const std::string> shared(const char* s) {
    return std::make_shared<const std::string>(s ? s : "");
}

std::string operText(const char* function, const char* text) {
    std::string s = function ? function : "";
    s += ": ";
    s += text ? text : "";
    return s;
}

// The text becomes the argument of the internal error's message, while errorId may be another
// code, such as ENOMEM from CNoMemory.
cu_error_t* internalError(int errorId, const char* text) {
    const rm_common_error_t* e = rm_get_common_error(RM_COMMON_ERR_INTERNAL);
    cu_error_t* err = nullptr;
    if (cu_pkg_error_1(&err, errorId, nullptr, e->msg_cat, e->msg_set, e->msg_num, e->msg_default,
                       text) != 0) {
        return nullptr;
    }
    return err;
}

}  // namespace

RMOperError::RMOperError(const char* function, int line, const char* file, const char* text,
                         int errorCode)
    : CException(errorCode, operText(function, text)),
      function_(shared(function)),
      file_(shared(file)),
      line_(line) {}

RMNoTrace::RMNoTrace() : CException(0, "the trace component could not be made") {}

// The caller owns the returned record; nullptr means that none could be made.
cu_error_t* RMMapExceptionToError(const std::exception& e) {
    try {
        // This test must come before the one for CException, its base class, or the original
        // record would be lost. An exception whose record is null falls through to that test.
        if (auto* ee = dynamic_cast<const ostrel_base::CErrorException*>(&e)) {
            if (ee->getError() != nullptr) {
                cu_error_t* copy = nullptr;
                return cu_dup_error_1(ee->getError(), &copy) == 0 ? copy : nullptr;
            }
        }
        if (auto* ce = dynamic_cast<const ostrel_base::CException*>(&e)) {
            // A code of 0, as RMNoTrace has, is replaced so that the record still carries an error
            // id.
            int code = ce->getErrorCode();
            return internalError(code != 0 ? code : RM_COMMON_ERR_INTERNAL, ce->what());
        }
        return internalError(RM_COMMON_ERR_INTERNAL, e.what());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace ostrel_rmf
