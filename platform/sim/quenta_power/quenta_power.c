/* The stand-in for the default power plug-in "/opt/nimba/lib/libquenta_power.so": the process's
 * Java virtual machine library of the installed product, of which the hardware daemon calls
 * only hc_init. It does nothing: hc_init and hc_cleanup answer 0, hc_action leaves every
 * command as it came, and it has no events. */
#include "hc/hc_plugin.h"

HC_EXPORT int hc_init(void) { return 0; }

HC_EXPORT int hc_action(char* action, hwc* request) {
    (void)action;
    (void)request;
    return 0;
}

HC_EXPORT int hc_cleanup(void) { return 0; }
