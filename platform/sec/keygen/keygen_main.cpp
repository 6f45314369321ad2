// qzsec-keygen: makes this host's key pair and an empty trusted host list when they are
// missing (see host_keygen.h). Prints each file it made; never prints key material.
//   qzsec-keygen [-t ed25519|rsa3072] [-f]
// Exit status: 0 done (also when there was nothing to do), 1 usage, 2 refused (a lone key
// file without -f), 3 failed.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host_keygen.h"

namespace {

int usage(FILE* out, int status) {
    fprintf(out,
            "usage: qzsec-keygen [-t ed25519|rsa3072] [-f]\n"
            "  -t  the kind of key pair to make (default ed25519)\n"
            "  -f  make a new key pair even when the key files exist, replacing them\n"
            "The trusted host list is made empty when it is missing, never replaced.\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    nimba::sec::HostKeyType kind = nimba::sec::HostKeyType::Ed25519;
    bool replace = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "ht:f")) != -1) {
        switch (c) {
            case 'h':
                return usage(stdout, 0);
            case 'f':
                replace = true;
                break;
            case 't':
                if (strcmp(optarg, "ed25519") == 0) {
                    kind = nimba::sec::HostKeyType::Ed25519;
                } else if (strcmp(optarg, "rsa3072") == 0) {
                    kind = nimba::sec::HostKeyType::Rsa3072;
                } else {
                    fprintf(stderr, "qzsec-keygen: unknown key type \"%s\"\n", optarg);
                    return usage(stderr, 1);
                }
                break;
            default:
                return usage(stderr, 1);
        }
    }
    if (optind != argc) return usage(stderr, 1);
    nimba::sec::KeygenResult r =
        nimba::sec::runKeygen(kind, replace, nimba::sec::HostKeyPaths::fromEnvironment());
    for (const std::string& f : r.made) printf("made %s\n", f.c_str());
    if (r.status != 0) fprintf(stderr, "qzsec-keygen: %s\n", r.error.c_str());
    return r.status;
}
