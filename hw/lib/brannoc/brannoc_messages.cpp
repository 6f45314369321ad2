// The texts of ZOzerizov_set and the return-code table (see brannoc_messages.h).
#include "brannoc_messages.h"

// Joins with its neighbours as adjacent string literals, so what must be a literal too. The
// numbered arguments let a caller pass the same pair, the %1$s of the prefix and the method as
// %2$s, to each of these texts.
#define JAVA_IF(what) "Java interface error for method \"%2$s\": " what

// The position in the table is the message's index, and its printed number is 675 plus that index:
// index 1 prints 2651-676 and index 50 prints 2651-725. isFatalIndex and messageIndexOfCode work
// with these positions, so inserting or reordering a text would silently change what they mean.
extern "C" const char* const cu_mesgtbl_ZOzerizov_set[ZOZERIZOV_SET_COUNT] = {
    "Reserved: DO NOT USE!",
    "2651-676 [%1$s] No node name specified\n",
    "2651-677 [%1$s] Cannot get pointer to Java object \"%2$s\"\n",
    "2651-678 [%1$s] Internal error, could not allocate memory\n",
    "2651-679 [%1$s] Cannot access Java method for \"%2$s\"\n",
    "2651-680 [%1$s] Unable to get pointer to function in decryption library \"%2$s\"\n",
    "2651-681 [%1$s] Could not load Java class \"%2$s\", or one of its components\n",
    "2651-682 [%1$s] Exception occurred while attempting to access Java method \"%2$s\"\n",
    "2651-683 [%1$s] Invalid hardware control point address specified \"%2$s\"\n",
    "2651-684 [%1$s] Unknown return code from Java interface for method \"%2$s\"\n",
    "2651-685 [%1$s] Cannot find \"%2$s\"\n",
    "2651-686 [%1$s] No hardware control point specified\n",
    "2651-687 [%1$s] " JAVA_IF("UninitializedLogException") "\n",
    "2651-688 [%1$s] Unable to attach thread to Java Virtual Machine\n",
    "2651-689 [%1$s] " JAVA_IF("SPException") "\n",
    "2651-690 [%1$s] " JAVA_IF("userid/password file not found") "\n",
    "2651-691 [%1$s] " JAVA_IF("java.net.UnknownHostException") "\n",
    "2651-692 [%1$s] " JAVA_IF("userid/password not found") "\n",
    "2651-693 [%1$s] " JAVA_IF("IOException") "\n",
    "2651-694 [%1$s] " JAVA_IF("Exception") "\n",
    "2651-695 [%1$s] " JAVA_IF("driver startup failure") "\n",
    "2651-696 [%1$s] Internal error, could not allocate Java object\n",
    "2651-697 [%1$s] Java virtual machine not initialized\n",
    "2651-698 [%1$s] " JAVA_IF("node not found") "\n",
    "2651-699 [%1$s] " JAVA_IF("unknown power state") "\n",
    "2651-700 [%1$s] " JAVA_IF("operation failed") "\n",
    "2651-701 [%1$s] " JAVA_IF("component not installed") "\n",
    "2651-702 [%1$s] " JAVA_IF("OrvintaException") "\n",
    "2651-703 [%1$s] " JAVA_IF("device not available") "\n",
    "2651-704 [%1$s] " JAVA_IF("command failed") "\n",
    "2651-705 [%1$s] " JAVA_IF("invalid command data") "\n",
    "2651-706 [%1$s] " JAVA_IF("command mismatch") "\n",
    "2651-707 [%1$s] " JAVA_IF("unsupported command") "\n",
    "2651-708 [%1$s] " JAVA_IF("connection already established") "\n",
    "2651-709 [%1$s] " JAVA_IF("communication buffer invalid") "\n",
    "2651-710 [%1$s] " JAVA_IF("communication buffer overflow") "\n",
    "2651-711 [%1$s] " JAVA_IF("no connection to service processor") "\n",
    "2651-712 [%1$s] " JAVA_IF("OS resource missing") "\n",
    "2651-713 [%1$s] " JAVA_IF("login retry attempts exceeded") "\n",
    "2651-714 [%1$s] " JAVA_IF("communication session invalid") "\n",
    "2651-715 [%1$s] " JAVA_IF("communication timeout") "\n",
    "2651-716 [%1$s] " JAVA_IF("invalid service processor hostname") "\n",
    "2651-717 [%1$s] " JAVA_IF("data invalid") "\n",
    "2651-718 [%1$s] " JAVA_IF("command buffer length error") "\n",
    "2651-719 [%1$s] " JAVA_IF("ResultFormatException") "\n",
    "2651-720 [%1$s] Buffer length exceeded for reply to method \"%2$s\"\n",
    "2651-721 [%1$s] No node hostname/IP address specified\n",
    "2651-722 [%1$s] Unable to load decryption library \"%2$s\"\n",
    "2651-723 [%1$s] No connection to hardware control point\n",
    "2651-724 [%1$s] " JAVA_IF("invalid userid/password file") "\n",
    "2651-725 [%1$s] Invalid command argument specified: \"%2$s\"\n",
};

extern "C" const char* const cu_badid_ZOzerizov_set =
    "Bad message id for message set ZOzerizov_set";

namespace brannoc {

bool isFatalIndex(int index) {
    // The listed indexes are failures of the set-up: memory, Java classes, methods and objects,
    // the virtual machine, the decryption library (5 and 47) and the control point's address (8
    // and 11). The texts built with JAVA_IF, which report what a Java method answered, are not
    // fatal.
    switch (index) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 10:
        case 11:
        case 13:
        case 21:
        case 22:
        case 47:
            return true;
        default:
            return false;
    }
}

int messageIndexOfCode(int code) {
    // -908 to -928 give 24 to 44 in order; the others are listed.
    if (code <= -908 && code >= -928) return 24 + (-908 - code);
    switch (code) {
        case -900:
            return 19;
        case -901:
            return 18;
        case -902:
            return 14;
        case -903:
            return 15;
        case -904:
            return 16;
        case -905:
            return 17;
        case -906:
            return 20;
        case -907:
            return 23;
        case -929:
            return 12;
        case -930:
            // Shares its text, "no connection to service processor", with -920, which the range
            // above maps to 24 + 12 = 36.
            return 36;
        case -931:
        case -933:
        case -934:
            // Three codes share the text about an invalid userid/password file; -932 is not in
            // this group.
            return 49;
        case kCodeInvalidArgument:
            return kMsgBadArgument;
        default:
            // A code without a text of its own is still reported, as an unknown return code, so
            // the answer can go straight to messageTextOf.
            return kMsgUnknownReturnCode;
    }
}

const char* messageTextOf(int index) {
    // Index 0 is refused although the table has it, since it is the reserved entry. Negative
    // indexes and those past the end get the bad-id text too, so the table is not read outside its
    // bounds.
    if (index >= 1 && index < ZOZERIZOV_SET_COUNT) return cu_mesgtbl_ZOzerizov_set[index];
    return cu_badid_ZOzerizov_set;
}

}  // namespace brannoc
