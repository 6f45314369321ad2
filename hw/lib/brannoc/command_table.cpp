// The rows of the command table (see command_table.h).
#include "command_table.h"

#include <cstring>

namespace brannoc {

namespace {
// Turns the action word of a request into a row number by a linear search of a fixed table, and
// tells from that row whether the connection must be opened first. The row number is the array
// position cast to CommandRow, so table and enum must keep the same order.
constexpr const char* kStringArg = "(Ljava/lang/String;)I";
}

const HcCommandEntry kCommandTable[kCommandRowCount] = {
    {"disconnect", "(I)I", "disconnect", 1},
    {"connect", "([B)I", "connect", 0},
    {"set_logfile", kStringArg, "set_logfile", 1},
    {"set_trace", "(ILjava/lang/String;)I", "set_trace", 1},
    {"power_on", kStringArg, "on", 1},
    {"power_off", kStringArg, "off", 1},
    {"reboot", kStringArg, "reboot", 1},
    {"reset_host", kStringArg, "resetsp_host", 1},
    {"reset_hcp", "()I", "resetsp_hcp", 1},
    {"query", "(Ljava/lang/String;[B)I", "query", 1},
    {"getlist", "([B)I", "getlist", 1},
    {"extended_cmd", "(Ljava/lang/String;I)I", "registerNodePowerChanged", 1},
    {"extended_cmd", "()I", "unregister", 1},
    {"pxv_version", "([B)I", "pxvVersion", 1},
    {"extended_cmd", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;[B)I", "", 0},
    {nullptr, nullptr, "registerConnectionLost", 1},
    {nullptr, nullptr, "registerReconnect", 1},
};

CommandRow selectCommandRow(const char* action) {
    if (action == nullptr) return kRowExtended;
    for (int i = 0; i < kCommandRowCount; ++i) {
        const HcCommandEntry& e = kCommandTable[i];
        // "query" stops at row 9, while "connect" equals row 1's word but is not requestable, so
        // the search runs on and ends in the generic row 14.
        if (e.requestable && std::strcmp(e.command, action) == 0) return static_cast<CommandRow>(i);
    }
    return kRowExtended;
}

bool rowConnects(CommandRow row) {
    switch (row) {
        case kRowDisconnect:
        case kRowSetLogfile:
        case kRowSetTrace:
        case kRowPxvVersion:
        case kRowRegisterConnectionLost:
        case kRowRegisterReconnect:
            return false;
        // A row added to the table connects first unless it is listed above.
        default:
            return true;
    }
}

}  // namespace brannoc
