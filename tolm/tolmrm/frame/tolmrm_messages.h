/* The message set TOLMRM_set of both resource-manager daemons: 77 built-in texts (index 0 to
 * 76) that are also the catalog "XELO.TOLMRM.cat", set 1, message number = index. Index 0 is
 * reserved; 1 to 65 are the messages 2655-001 to 2655-065, 66 to 76 the messages 2655-200 to
 * 2655-210. An index that has no message holds an empty text (the catalog leaves it out). */
#ifndef TOLMRM_TOLMRM_MESSAGES_H
#define TOLMRM_TOLMRM_MESSAGES_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOLMRM_MESSAGE_CATALOG "XELO.TOLMRM.cat"
#define TOLMRM_MESSAGE_SET 1
#define TOLMRM_SET_COUNT 77

extern const char* const cu_mesgtbl_TOLMRM_set[TOLMRM_SET_COUNT];
/* The text used for an index outside 1 to 76. */
extern const char* const cu_badid_TOLMRM_set;

#ifdef __cplusplus
}
#endif

#endif
