// The built-in texts of the library's message set JOTL_set (catalog "XELO.JOTL.cat", set 1).
// The same table is turned into the installed catalog at build time (nimba_add_catalog), so
// the catalog and the defaults never disagree.
#include "jotl.h"

extern "C" {

const char* const cu_mesgtbl_JOTL_set[JOTL_SET_COUNT] = {
    "Reserved: DO NOT USE!",
    "2653-800 Internal library error %1$d.%2$s",
    "2653-801 Memory allocation error",
    "2653-802 Unable to start WBX session.",
    "2653-803 XELO.AuditRM connection error.",
    "2653-804 Unable to fetch nodes ID.",
    "This subsystem is defined by JOTL for recording significant event information.",
    "Component ID",
    "Component ID",
    "Component ID of system logging this entry",
    "Message text",
    "Message text",
    "Message text from the system logging this entry",
};

const char* const cu_badid_JOTL_set = "Bad message id for message set JOTL_set";
}
