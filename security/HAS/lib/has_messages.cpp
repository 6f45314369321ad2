// The built-in default texts of the catalog "qzhas.cat", set 1: entry i holds message i.
// Entry 0 is reserved; entries the library does not use (they belong to the family's key and
// trusted-host-list administration commands) are empty. The build turns this table into the
// catalog itself, so the catalog and the defaults never differ.
#include "has_internal.h"

// Supplies the default text that sec__set_error looks up with the message number as index, so an
// entry's position is its identity and empty entries must stay to keep later ones in place.
// Placeholders are positional and fix the order and types of the arguments each caller passes:
// message 12 given "fstat", 5 and "sec__open_htl" prints them as function, return code and calling
// routine. One argument may appear twice, as %1$s does in message 10. Message 37 has no
// placeholder, so the caller's name passed with it is not printed. An initialiser left out at the
// end would become a null pointer, not an empty text.
extern "C" const char* const cu_mesgtbl_qzhas_msg[QZHAS_MSG_COUNT] = {
    /* 0 */ "",
    /* 1 */ "",
    /* 2 */ "",
    /* 3 */ "",
    /* 4 */ "",
    /* 5 */ "",
    /* 6 */ "",
    /* 7 */ "",
    /* 8 */ "",
    /* 9 */ "",
    /* 10: 2650-951 */
    "2650-951 libqz_has Failure: incorrect parameters provided to %1$s.\n"
    "\tFunction name: %1$s\n"
    "\tPositional parameter number: %2$d\n"
    "\tParameter value: 0x%3$x\n"
    "If this failure is encountered during the execution of the Cluster software\n"
    "trusted services, contact XELO Customer Support and report this incident.\n"
    "If this failure is encountered during the execution of other software,\n"
    "verify that the software is using this function correctly.\n",
    /* 11: 2650-952 */
    "2650-952 libqz_has Memory allocation failure in %1$s.\n"
    "\tFunction name: %1$s\n"
    "\tAttempted allocation: %2$d bytes\n"
    "Most often, this failure occurs when a process exceeds its memory allocation\n"
    "limit.  In rare cases, this failure occurs when a number of processes\n"
    "allocate huge amounts of memory and utilize all available memory on the\n"
    "system.  Verify that the allocation itself is not exceeding its own limit.\n"
    "If a Cluster software trusted service is exceeding its limit, contact XELO\n"
    "Customer Support and report this incident.  If another software application\n"
    "is exceeding its limit, examine the software for memory management problems\n"
    "and memory leaks.  If the application is not exceeding its memory allocation\n"
    "limits, contact the system administrator and report this incident.  System\n"
    "administrators should identify processes using excessive memory and consider\n"
    "terminating these processes.\n",
    /* 12: 2650-953 */
    "2650-953 libqz_has Internal failure detected in %1$s.\n"
    "\tFunction name: %1$s\n"
    "\tReturn code from function: %2$d\n"
    "\tRoutine calling the function: %3$s\n"
    "Contact XELO Customer Support and report this incident.\n",
    /* 13 */ "",
    /* 14: 2650-955 */
    "2650-955 libqz_has Failure: Internationalization failure in %1$s.\n"
    "\tFunction name: %1$s\n"
    "The execution environment used by this application is using a codeset that\n"
    "cannot be converted to the UTF-8 data encoding format.  The security library\n"
    "uses the UTF-8 data encoding scheme, and cannot continue if it cannot\n"
    "translate from the current codeset to UTF-8 data encoding.\n"
    "\tName of codeset in use: %2$s\n"
    "Correct the application to set locale information that uses a codeset that\n"
    "does support UTF-8 conversion, or contact the system administrator to have\n"
    "the default execution environment set to use such a locale.\n",
    /* 15: 2650-956 */
    "2650-956 libqz_has Failure: Internationalization failure in %1$s.\n"
    "The security library is unable to initialize the data structures necessary to\n"
    "convert between the codeset used by this application and the UTF-8 data\n"
    "encoding format.  This failure has occurred because resources needed by the\n"
    "cluster utilities are not available at this time.  Try to run this\n"
    "application again at a later time.\n",
    /* 16: 2650-957 */
    "2650-957 libqz_has Failure: Translation failure in %1$s.\n"
    "\tFunction name: %1$s\n"
    "The security library is unable to translate a character string between the\n"
    "application codeset and the UTF-8 data encoding format.  The character string\n"
    "contains bytes that are invalid in the application codeset.  This failure can\n"
    "occur when codesets that do not fully support UTF-8 conversion are used by\n"
    "the execution environment.  This failure can also occur if the character\n"
    "string memory is overwritten.  Verify that the application uses a locale with\n"
    "a codeset that does support UTF-8 conversion, or contact the system\n"
    "administrator to have the default execution environment set to use such a\n"
    "locale.  Also verify that the application is not accidentally overwriting the\n"
    "character string data.\n",
    /* 17: 2650-958 */
    "2650-958 libqz_has Failure: Security file access failure.  A failure\n"
    "occurred while attempting to access the trusted host list file, the local\n"
    "public key file, or the local private key file.  The file does not exist on\n"
    "this system, or does not have the correct file permissions.  The file is\n"
    "expected to have the following name and permissions:\n"
    "\tFile name: %1$s\n"
    "\tExpected permissions on this file: %2$d\n"
    "The following error code was returned by the open or stat function:\n"
    "\tError code: %3$d (documented in /usr/include/errno.h)\n"
    "Contact the system administrator and report this problem.  System\n"
    "administrators should verify that the file exists, and that the permissions\n"
    "on this file are set as indicated above.  System administrators should also\n"
    "verify that each directory component of the above path name permits the\n"
    "contents of the directory to be viewed by all system users.\n",
    /* 18: 2650-959 */
    "2650-959 libqz_has Failure: Trusted host list file corrupted.\n"
    "The file containing the trusted host list appears to be corrupted.  This\n"
    "problem will prevent the security library from properly authenticating\n"
    "incoming traffic from other hosts within the cluster.  Contact the system\n"
    "administrator and report this problem.  System administrators should ensure\n"
    "that the permissions set on this file are set to %1$d, and that other\n"
    "applications or users are not modifying the file.\n",
    /* 19: 2650-960 */
    "2650-960 libqz_has Failure: No space left in %2$s.\n"
    "The file system where the trusted host list file is stored has no space\n"
    "available.  The modification attempted by this routine has failed.\n"
    "\tName of failing library routine: %1$s\n"
    "\tFile name used: %2$s\n"
    "Contact the system administrator and report this problem.  System\n"
    "administrators should extend the size of the file system where this file is\n"
    "stored, remove unnecessary files from this file system, or compress files\n"
    "residing in this file system to regain storage.\n",
    /* 20 */ "",
    /* 21 */ "",
    /* 22 */ "",
    /* 23 */ "",
    /* 24 */ "",
    /* 25 */ "",
    /* 26 */ "",
    /* 27 */ "",
    /* 28 */ "",
    /* 29 */ "",
    /* 30 */ "",
    /* 31 */ "",
    /* 32 */ "",
    /* 33 */ "",
    /* 34 */ "",
    /* 35 */ "",
    /* 36 */ "",
    /* 37: 2650-978 */
    "2650-978 libqz_has Failure: cannot lock trusted host list or key file.\n"
    "The library was not able to lock a file for exclusive use within a reasonable\n"
    "period of time.  Another process has exclusive use of the file.  Retry this\n"
    "request at a later time.  If the condition persists, examine the system for\n"
    "other processes that may be attempting to examine or modify the trusted host\n"
    "list or the system's key files.  A process making use of these files may have\n"
    "become suspended and may need to be forceably shut down.\n",
    /* 38 */ "",
    /* 39 */ "",
    /* 40 */ "",
    /* 41 */ "",
    /* 42 */ "",
    /* 43 */ "",
    /* 44 */ "",
    /* 45 */ "",
    /* 46 */ "",
    /* 47 */ "",
    /* 48 */ "",
    /* 49 */ "",
    /* 50 */ "",
    /* 51 */ "",
    /* 52 */ "",
    /* 53 */ "",
    /* 54 */ "",
    /* 55 */ "",
    /* 56 */ "",
    /* 57 */ "",
    /* 58 */ "",
    /* 59 */ "",
    /* 60: 2650-949 */
    "2650-949 libqz_has Failure: Cannot locate a host identifier token\n"
    "for the following host name in the trusted host list on the local system:\n"
    "\t %1$s\n"
    "Verify that the correct host identifier was provided to this routine.  If\n"
    "the host identifier is correct, the host may not be recognized as a trusted\n"
    "host on this system.  Contact the system administrator if this host is\n"
    "believed to be a trusted host to this system.\n",
};
