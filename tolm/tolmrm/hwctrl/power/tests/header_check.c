/* Compiles the plug-in header as C, with its layout checks. */
#include "hc/hc_plugin.h"

int hc_header_check_size(void) { return (int)(sizeof(hwc) + sizeof(cmd_t)); }
