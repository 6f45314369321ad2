// A message table of the tests' own (catalog "CUTEST.cat", set 3): plain, positional, hard to
// escape, empty and missing entries, and texts the tests pair with disagreeing arguments.
#include "test_messages.h"

extern "C" const char* const cu_mesgtbl_CUTEST_set[CUTEST_COUNT] = {
    "Reserved: DO NOT USE!",
    "2655-901 A message without arguments.\n",
    "2655-902 Node %1$s has %2$d disks of %3$5.2f GB, id 0x%4$llx, flags 0x%5$x; %1$s again.\n",
    "Quotes \"here\", a backslash \\ and\ta tab, 100%% sure\nsecond line\x01 $end\\n",
    "",
    nullptr,
    "2655-906 Count %1$d of %2$s.\n",
    "2655-907 %4$s is beyond the arguments.\n",
};
