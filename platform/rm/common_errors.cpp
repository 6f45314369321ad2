// The framework's common-error table: one entry per common error id with its message number in
// the catalog "qzrm.cat" (set 1) and the built-in text used when the catalog lacks it. The
// catalog source qzrm.msg holds the same texts under the same numbers; keep them in step.
#include <cstddef>

#include "rm/rm.h"

namespace {

constexpr rm_common_error_t kTable[] = {
    {RM_COMMON_ERR_INTERNAL, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 1,
     "An unexpected error occurred in the resource manager: %1$s"},
    {RM_COMMON_ERR_READ_ONLY, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 2,
     "The attribute is read-only and cannot be changed."},
    {RM_COMMON_ERR_BAD_ATTR_ID, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 3,
     "The attribute is not defined for this resource class or is not allowed in this request."},
    {RM_COMMON_ERR_BAD_CLASS, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 4,
     "The resource class is not served by this resource manager."},
    {RM_COMMON_ERR_BAD_HANDLE, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 5,
     "The resource handle does not name a resource of this class."},
    {RM_COMMON_ERR_NOT_SUPPORTED, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 6,
     "The resource class does not support this request."},
    {RM_COMMON_ERR_ACTION_INDEX, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 7,
     "The action index is out of range for this resource class."},
    {RM_COMMON_ERR_DATA_TYPE, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 8,
     "The data type of the value differs from the definition of the attribute."},
    {RM_COMMON_ERR_VARIETY, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 9,
     "The attribute is not defined for the variety of this resource."},
};

constexpr rm_common_error_t kFallback = {0, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 0,
                                         "The resource manager reported an error."};

}  // namespace

extern "C" const rm_common_error_t* rm_get_common_error(int error_id) {
    for (const rm_common_error_t& entry : kTable) {
        if (entry.error_id == error_id) return &entry;
    }
    return &kFallback;
}
