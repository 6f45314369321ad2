// The command table: which method of the service-processor class each action calls, with
// which JNI signature, and whether a client may name it. An action selects the first
// requestable row whose command equals it; any other action (also "connect") selects the
// generic extended command. Rows 11 and 12 are called through the generic row's method and
// signature; rows 15 and 16 call no Java method.
#pragma once

namespace brannoc {

struct HcCommandEntry {
    const char* javaMethod;  // NULL: no Java call
    const char* signature;   // JNI method signature
    const char* command;     // the action that selects the row ("" for the generic one)
    int requestable;         // 1: an action may select it
};

enum CommandRow : int {
    kRowDisconnect = 0,
    kRowConnect = 1,
    kRowSetLogfile = 2,
    kRowSetTrace = 3,
    kRowPowerOn = 4,
    kRowPowerOff = 5,
    kRowReboot = 6,
    kRowResetHost = 7,
    kRowResetHcp = 8,
    kRowQuery = 9,
    kRowGetlist = 10,
    kRowRegisterNodePowerChanged = 11,
    kRowUnregister = 12,
    kRowPxvVersion = 13,
    kRowExtended = 14,
    kRowRegisterConnectionLost = 15,
    kRowRegisterReconnect = 16,
    kCommandRowCount = 17,
};

extern const HcCommandEntry kCommandTable[kCommandRowCount];

// The row an action selects (NULL selects the generic row).
CommandRow selectCommandRow(const char* action);

// The row whose Java method and signature a row is called through.
inline CommandRow javaRowOf(CommandRow row) {
    return row == kRowRegisterNodePowerChanged || row == kRowUnregister ? kRowExtended : row;
}

// Whether a request of this row opens the connection before its commands: all but
// "disconnect", "set_logfile", "set_trace", "pxvVersion" and the two connection registrations.
bool rowConnects(CommandRow row);

}  // namespace brannoc
