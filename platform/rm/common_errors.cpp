// The framework's common-error table: one entry per common error id with its message number in
// the catalog "qzrm.cat" (set 1) and, as the built-in text used when the catalog lacks it, the
// catalog's own entry (common_error_texts.cpp).
#include <cstddef>

#include "rm/rm.h"

extern "C" const char* const rm_mesgtbl_common_set[10];

namespace {

const rm_common_error_t kTable[] = {
    {RM_COMMON_ERR_INTERNAL, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 1, rm_mesgtbl_common_set[1]},
    {RM_COMMON_ERR_READ_ONLY, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 2,
     rm_mesgtbl_common_set[2]},
    {RM_COMMON_ERR_BAD_ATTR_ID, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 3,
     rm_mesgtbl_common_set[3]},
    {RM_COMMON_ERR_BAD_CLASS, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 4,
     rm_mesgtbl_common_set[4]},
    {RM_COMMON_ERR_BAD_HANDLE, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 5,
     rm_mesgtbl_common_set[5]},
    {RM_COMMON_ERR_NOT_SUPPORTED, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 6,
     rm_mesgtbl_common_set[6]},
    {RM_COMMON_ERR_ACTION_INDEX, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 7,
     rm_mesgtbl_common_set[7]},
    {RM_COMMON_ERR_DATA_TYPE, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 8,
     rm_mesgtbl_common_set[8]},
    {RM_COMMON_ERR_VARIETY, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 9, rm_mesgtbl_common_set[9]},
};

// Message number 0 is in no catalog, so the built-in text is always the one used.
const rm_common_error_t kFallback = {0, RM_COMMON_ERR_CATALOG, RM_COMMON_ERR_SET, 0,
                                     "The resource manager reported an error."};

}  // namespace

extern "C" const rm_common_error_t* rm_get_common_error(int error_id) {
    for (const rm_common_error_t& entry : kTable) {
        if (entry.error_id == error_id) return &entry;
    }
    return &kFallback;
}
