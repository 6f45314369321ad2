// aclprune: removes whole stanzas from the WBX access-control file with the access-control
// file editor (one editor for all stanzas, so the ".orig" backup holds the file as it was
// before the first removal). It does not ask WBX to re-read the file.
//
// Exit status: 0 the stanzas are not in the file; 1 no such file; 2 the lock was not obtained;
// 3 another error; 666 bad arguments (the shell sees 154); the usage text with no arguments
// at all is status 1, with -h status 0. The editor answers 1 also when the file is there but
// cannot be opened for writing or no work file can be made beside it: that is another error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "acl_file.h"

namespace {

const char* acl_file = ACLFile::DEFAULT_PATH;
int verbose = 0;

void usage(const char* name) {
    printf(
        "\nRemoves entire stanzas from the WBX ACL file.\n\n"
        "usage: %s [-f<ACL file name>] [-v] [-h] <stanza names>\n\n"
        "\t<stanza names>      name of stanzas to remove\n"
        "\t-f<ACL file name>   ACL file location instead of default location %s\n"
        "\t-v                  verbose output\n"
        "\t-h                  display this message\n\n"
        "Return values:\n"
        "\t0 - success (stanzas are now not present in file)\n"
        "\t1 - no such ACL file\n"
        "\t2 - unable to acquire lock on ACL file\n"
        "\t3 - other error occured\n"
        "\t666 - bad arguments\n\n",
        name, ACLFile::DEFAULT_PATH);
}

// Reads the options; -1 to go on, otherwise the exit status.
int processCommandLineArgs(int argc, char** argv) {
    int c;
    while ((c = getopt(argc, argv, "hvf:")) != -1) {
        switch (c) {
            case 'f':
                acl_file = optarg;
                break;
            case 'v':
                verbose = 1;
                break;
            case 'h':
                usage(argv[0]);
                return 0;
            default:
                usage(argv[0]);
                return 666;
        }
    }
    return -1;
}

// Whether path names a regular file (after links).
bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The documented exit status of the editor's results combined with bitwise or; file is the
// file edited, asked about only when the results say it is not available.
int exitStatusOf(int combined, const std::string& file) {
    if (combined == 1 && isFile(file)) return 3;
    if (combined == 0 || combined == 1 || combined == 2) return combined;
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(argc > 0 ? argv[0] : "aclprune");
        return 1;
    }
    int status = processCommandLineArgs(argc, argv);
    if (status >= 0) return status;

    ACLFile acl(acl_file);
    int combined = 0;
    for (int i = optind; i < argc; ++i) {
        if (verbose) printf("removing stanza \"%s\" from ACL file %s\n", argv[i], acl_file);
        combined |= acl.DeleteStanza(argv[i]);
    }
    const int exitStatus = exitStatusOf(combined, acl.path());
    if (verbose) {
        if (combined == 0) {
            printf("success! Original file has been backed up to %s.orig\n", acl_file);
        } else if (exitStatus == 1) {
            printf("File \"%s\" not valid\n", acl_file);
        } else {
            printf("Unexpected return value from ACLFile::DeleteStanza() of %d\n", combined);
        }
    }
    return exitStatus;
}
