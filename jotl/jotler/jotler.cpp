// jotler: parses its options into globals (one per option, numbers starting at -666 and texts
// at NULL to mark an option as missing), checks the number of argument words and the required
// options in a fixed order, and writes one entry: jotl_init, for error and warning entries
// jotl_set_error_log_info, then jotl_rec with nine field arguments. The exit status is the
// library's result code, or 200 for invalid arguments.
//
// Every option counts as one argument word (fieldStart), so each value is written in the same
// word as its option (-t4); the fields are the words from index fieldStart on, after the
// option parser has moved the non-option words behind the options.
//
// The message text of an information entry (given with -M, or found in the named catalog) is
// the format of the entry, filled with the nine field texts: a text holding any other
// conversion than %s and %N$s (N from 1 to 9, each with flags, a width and a precision) and %%
// is refused, so that no caller's text can make the library read or write memory. Error and
// warning entries are never formatted, so their texts are not checked.
#include "jotler.h"

#include <getopt.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "cu/cu.h"
#include "cu/root.h"
#include "jotl.h"

namespace {

const int kInvalidArguments = 200;
const int kUnset = -666;
const int kFields = 9;  // field arguments passed to jotl_rec, whatever the number of fields

// What a %s of the message text may carry: the flags, and a width and a precision of at most
// the longest text an entry holds (a wider field cannot show in an entry, and a width near the
// largest int would only make the library pad for nothing).
const char kFlags[] = "-+ #0'";
const int kLongestBound = 511;

const char kUsage[] =
    "\nLog an entry using JOTL C API\n\nusage: %s -MISCmsnftci[AD] [fields]\n\t-M default "
    "message\n\t-I numeric message id\n\t-S numeric message set\n\t-C message catalog "
    "name\n\t-s sccs ID\n\t-n line number\n\t-f file name\n\t-t numeric message type\n\t-c "
    "component ID\n\t-l LPP ID\n\t-A VREX Error template ID\n\t-D Detailed Data file\n\t[fields] "
    "- list of field values in message\n\nReturns:\n\to JOTL C API error code on JOTL "
    "error\n\to 200: invalid arguments\n\nPrints: \n\to Nothing on success\n\to On error:\n\t\to "
    "message from JOTL API if present\n\t\to bad argument message\n\n";

// The option values.
char* defaultMessage;
int messageID;
int messageSet;
char* messageCat;
char* sccsID;
int lineNum;
char* fileName;
int messageType;
char* componentID;
char* lppID;
int VREXTemplateID;
char* DetailedDataFile;
int fieldStart;

void resetGlobals() {
    defaultMessage = nullptr;
    messageID = kUnset;
    messageSet = kUnset;
    messageCat = nullptr;
    sccsID = nullptr;
    lineNum = kUnset;
    fileName = nullptr;
    messageType = kUnset;
    componentID = nullptr;
    lppID = nullptr;
    VREXTemplateID = kUnset;
    DetailedDataFile = nullptr;
    fieldStart = 1;
}

void usage(FILE* out, const char* name) { fprintf(out, kUsage, name); }

// Parses the options. Answers -1 to go on, or the exit status.
int processCommandLineArgs(int argc, char** argv, FILE* out) {
    int c;
    while ((c = getopt(argc, argv, "M:I:S:C:A:D:s:n:f:t:c:l:h")) != -1) {
        switch (c) {
            case 'M':
                defaultMessage = optarg;
                break;
            case 'I':
                messageID = atoi(optarg);
                break;
            case 'S':
                messageSet = atoi(optarg);
                break;
            case 'C':
                messageCat = optarg;
                break;
            case 'A':
                VREXTemplateID = atoi(optarg);
                break;
            case 'D':
                DetailedDataFile = optarg;
                break;
            case 's':
                sccsID = optarg;
                break;
            case 'n':
                lineNum = atoi(optarg);
                break;
            case 'f':
                fileName = optarg;
                break;
            case 't':
                messageType = atoi(optarg);
                break;
            case 'c':
                componentID = optarg;
                break;
            case 'l':
                lppID = optarg;
                break;
            case 'h':
                usage(out, argv[0]);
                return 0;
            default:
                continue;  // not counted
        }
        ++fieldStart;
    }
    int words = argc - 1;
    if (messageType == JOTL_ERROR_MSG || messageType == JOTL_WARNING_MSG) {
        if (words < 12) {
            fprintf(out, "Missing some parameter : try %s -h for usage\n", argv[0]);
            return kInvalidArguments;
        }
    } else if (messageType == JOTL_INFO_MSG) {
        if (words < 10) {
            fprintf(out, "Missing some parameter : try %s -h for usage\n", argv[0]);
            return kInvalidArguments;
        }
    } else {
        fprintf(out, "%d is not a valid message type\n", messageType);
        return kInvalidArguments;
    }
    return -1;
}

// The first required option that is missing, or NULL.
const char* firstMissing() {
    struct Required {
        bool missing;
        const char* name;
    };
    const Required required[] = {
        {defaultMessage == nullptr, "defaultMessage"},
        {messageID == kUnset, "messageID"},
        {messageSet == kUnset, "messageSet"},
        {messageCat == nullptr, "messageCat"},
        {lineNum == kUnset, "lineNum"},
        {sccsID == nullptr, "sccsID"},
        {lppID == nullptr, "lppID"},
        {componentID == nullptr, "componentID"},
        {fileName == nullptr, "fileName"},
    };
    for (const Required& r : required)
        if (r.missing) return r.name;
    if (messageType == JOTL_ERROR_MSG || messageType == JOTL_WARNING_MSG) {
        if (VREXTemplateID == kUnset) return "VREXTemplateID";
        if (DetailedDataFile == nullptr) return "DetailedDataFile";
    }
    return nullptr;
}

// Prints the formatted message of a record and a line end.
void printError(FILE* out, const cu_error_t* err) {
    char* msg = nullptr;
    if (err == nullptr || cu_get_errmsg_1(err, &msg) != 0 || msg == nullptr) return;
    fprintf(out, "%s\n", msg);
    cu_rel_errmsg_1(msg);
}

// The entry's format as the library will take it: the catalog's text when the catalog has it,
// otherwise the default message. The catalog is opened the way the library opens it.
std::string entryFormat() {
    std::string text = defaultMessage;
    nl_catd cat = cu_catopen_1(messageCat, NL_CAT_LOCALE);
    if (cat != reinterpret_cast<nl_catd>(-1)) {
        const char* t = cu_catgets_1(cat, messageSet, messageID, nullptr);
        if (t != nullptr) text = t;
        catclose(cat);
    }
    return text;
}

// Reads an optional decimal width or precision at *p. False when it is above kLongestBound.
bool readBound(const char** p) {
    long n = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        n = n * 10 + (**p - '0');
        if (n > kLongestBound) return false;
    }
    return true;
}

}  // namespace

bool jotlerTextIsSafe(const char* text) {
    int plain = 0;
    bool positional = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p >= '1' && *p <= '9' && p[1] == '$') {
            positional = true;
            p += 2;
        } else {
            ++plain;
        }
        while (*p != '\0' && strchr(kFlags, *p) != nullptr) ++p;
        if (!readBound(&p)) return false;
        if (*p == '.') {
            ++p;
            if (!readBound(&p)) return false;
        }
        if (*p != 's') return false;  // any other conversion, a '*', a length or a lone '%'
    }
    return plain <= kFields && !(positional && plain > 0);
}

int jotlerMain(int argc, char** argv, FILE* out) {
    setlocale(LC_ALL, "");
    setenv("QZ_TR_TRACE_LEVELS", "_JTL:*=8", 1);
    // The trace file's directory is made when missing; without it the trace is lost.
    for (const char* dir : {"/var", "/var/log", "/var/log/nimba"})
        mkdir(nimba::rooted(dir).c_str(), 0755);
    setenv("QZ_TR_FILENAME", nimba::rooted("/var/log/nimba/jotler.trc").c_str(), 1);
    resetGlobals();
    optind = 0;  // a full restart of the option parser (jotlerMain may run more than once)
    cu_clear_error_1();

    int status = processCommandLineArgs(argc, argv, out);
    if (status >= 0) return status;
    if (const char* missing = firstMissing()) {
        fprintf(out, "Missing parameter %s\n", missing);
        return kInvalidArguments;
    }
    // Only information entries are formatted; the library never formats the text of the others.
    if (messageType == JOTL_INFO_MSG) {
        std::string format = entryFormat();
        if (!jotlerTextIsSafe(format.c_str())) {
            fprintf(out,
                    "Message text \"%s\" refused: it may hold only %%s, %%1$s to %%9$s and %%%%\n",
                    format.c_str());
            return kInvalidArguments;
        }
    }

    qz_jotl_ptr environment = nullptr;
    int rc = jotl_init(&environment, componentID, lppID, messageCat, messageSet);
    if (rc != JOTL_SUCCESS) {
        cu_error_t* err = nullptr;
        cu_get_error_1(&err);
        if (err != nullptr) {
            printError(out, err);
            cu_rel_error_1(err);
        }
        return rc;
    }
    if (messageType == JOTL_ERROR_MSG || messageType == JOTL_WARNING_MSG) {
        rc = jotl_set_error_log_info(environment, static_cast<unsigned int>(VREXTemplateID),
                                     DetailedDataFile, 1);
        if (rc != JOTL_SUCCESS) {
            printError(out, jotl_get_error(environment));
            jotl_fini(environment);
            return rc;
        }
    }
    char* fields[kFields];
    for (int i = 0; i < kFields; ++i)
        fields[i] = fieldStart + i < argc ? argv[fieldStart + i] : nullptr;
    rc = jotl_rec(environment, fileName, lineNum, sccsID, messageType, messageID, defaultMessage,
                  fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6],
                  fields[7], fields[8]);
    if (rc != JOTL_SUCCESS) printError(out, jotl_get_error(environment));
    jotl_fini(environment);
    return rc;
}
