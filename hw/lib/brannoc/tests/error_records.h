// Counting the error records of a test process: this file's cu_pkg_error_1 and cu_rel_error_1
// stand in front of the family library's (the test program exports them, so the plug-in's
// calls reach them too) and remember every record packaged that is not released yet. A test
// that released every record it was handed finds none outstanding: no record was lost.
#pragma once

#include <cstddef>

namespace brannoc_test {

// Records packaged through cu_pkg_error_1 and not yet released.
size_t outstandingErrorRecords();
// Records packaged so far.
size_t packagedErrorRecords();

}  // namespace brannoc_test
