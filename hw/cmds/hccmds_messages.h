// The message set of the hardware-control commands: catalog "HCcmds.cat", set 1, entries 1
// to 44 (the built-in table is hccmds_messages.cpp). credkeep uses entries 13 to 28 but 21;
// each takes the command's name as %1$s.
#pragma once

inline constexpr char kHCcmdsCatalog[] = "HCcmds.cat";
inline constexpr int kHCcmdsSet = 1;
inline constexpr int kHCcmdsCount = 45;  // entries 0 (reserved) to 44
inline constexpr char kHCcmdsBadId[] = "Bad message id for message set HCcmds_set";

extern "C" const char* const cu_mesgtbl_HCcmds_set[kHCcmdsCount];

enum HCcmdsMsg {
    kMsgUsage = 13,
    kMsgPassword = 14,
    kMsgCreated = 15,
    kMsgUpdated = 16,
    kMsgMismatch = 17,
    kMsgFileSystemFull = 18,
    kMsgVerify = 19,
    kMsgNotFound = 20,
    kMsgArgumentCount = 22,
    kMsgBadFlag = 23,
    kMsgCannotStore = 24,
    kMsgPermissions = 25,
    kMsgTerminal = 26,
    kMsgKey = 27,
    kMsgEncrypt = 28,
};
