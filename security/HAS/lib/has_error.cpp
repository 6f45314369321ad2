// Error reporting of libqz_has: every failure becomes the calling thread's error record,
// with the message's built-in default text from the table of "qzhas.cat".
#include <stdarg.h>

#include "has_internal.h"

extern "C" int sec__set_error(int error_id, int msg_num, ...) {
    const char* text =
        (msg_num > 0 && msg_num < QZHAS_MSG_COUNT) ? cu_mesgtbl_qzhas_msg[msg_num] : "";
    va_list ap;
    va_start(ap, msg_num);
    cu_vset_error_1(error_id, nullptr, QZHAS_CATALOG, QZHAS_MSG_SET, msg_num, text, ap);
    va_end(ap);
    return error_id;
}
