/* The one owner of an error record in C++ code. nimba::ErrorPtr holds a cu_error_t and
 * releases it with cu_rel_error_1 when it goes, on every path, so that no function releases a
 * record by hand. The C interfaces keep their cu_error_t** out-parameters; C++ code converts at
 * that edge: it receives into a holder with nimba::ErrorOut, and hands a record over with
 * release().
 *
 *   nimba::ErrorPtr err;
 *   RMRccp* rccp = rmcp->createRCCP(name, nimba::ErrorOut(err));  // err owns what came back
 *   ...
 *   *error = err.release();                                       // the caller owns it now
 */
#ifndef CU_ERROR_PTR_H
#define CU_ERROR_PTR_H

#include <memory>

#include "cu/cu.h"

namespace nimba {

struct ErrorRelease {
    void operator()(cu_error_t* err) const noexcept { cu_rel_error_1(err); }
};
using ErrorPtr = std::unique_ptr<cu_error_t, ErrorRelease>;

/* A cu_error_t** for one call: when the call's full expression ends, the holder holds what the
 * call left there (NULL when it left nothing), and whatever it held before is released. */
class ErrorOut {
  public:
    explicit ErrorOut(ErrorPtr& holder) noexcept : holder_(holder) {}
    ~ErrorOut() { holder_.reset(raw_); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    operator cu_error_t**() noexcept { return &raw_; }

  private:
    ErrorPtr& holder_;
    cu_error_t* raw_ = nullptr;
};

}  // namespace nimba

#endif
