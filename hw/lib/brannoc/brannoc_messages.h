// The plug-in's message set ZOzerizov_set: 51 built-in texts (index 0 reserved) that are also
// the catalog "ZOzerizov.cat", set 1, message number = index. Text i (1 to 50) is message
// 2651-(675 + i): "2651-676 [%1$s] No node name specified\n", where %1$s is always the node's
// host name and %2$s the text given with the error. Any other index reads as the bad-id text.
//
// Some indexes are fatal: an error with one ends the request for every command after the one
// it was given to. The service-processor class answers each failure with a return code (-900
// to -934); messageIndexOfCode gives the message of each.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ZOZERIZOV_CATALOG "ZOzerizov.cat"
#define ZOZERIZOV_SET 1
#define ZOZERIZOV_SET_COUNT 51

extern const char* const cu_mesgtbl_ZOzerizov_set[ZOZERIZOV_SET_COUNT];
// The text for an index outside 1 to 50.
extern const char* const cu_badid_ZOzerizov_set;

#ifdef __cplusplus
}

namespace brannoc {

// The message indexes the plug-in names (the others come from return codes only).
enum MessageIndex : int {
    kMsgReplay = -1,  // set_error: replay the remembered start-up error
    kMsgNoNodeName = 1,
    kMsgNoJavaObject = 2,
    kMsgNoMemory = 3,
    kMsgNoJavaMethod = 4,
    kMsgNoDecryptFunction = 5,
    kMsgNoJavaClass = 6,
    kMsgJavaException = 7,
    kMsgBadAddress = 8,
    kMsgUnknownReturnCode = 9,
    kMsgCannotFind = 10,
    kMsgNoControlPoint = 11,
    kMsgCannotAttach = 13,
    kMsgNoJavaAllocation = 21,
    kMsgJvmNotInitialized = 22,
    kMsgTimeout = 40,  // the class's "communication timeout", also a request out of time
    kMsgNoDecryptLibrary = 47,
    kMsgBadArgument = 50,
};

// The return code the class answers for an invalid command argument (its message names the
// command's arguments).
inline constexpr int kCodeInvalidArgument = -932;

// Whether an error with this index ends the request for the commands after it.
bool isFatalIndex(int index);
// The message index of a non-zero return code of the class (kMsgUnknownReturnCode for a code
// outside the table).
int messageIndexOfCode(int code);
// The default text of index: its table text for 1 to 50, else the bad-id text.
const char* messageTextOf(int index);

}  // namespace brannoc
#endif
