// Which host names a node may have its key stored under in the trusted host list, and its
// access entries written under in the access-control file. A name must be a node host name by
// the daemon's rule (frame/host_names.h: letters, digits, dots and hyphens, not beginning with
// '-' or '.', not LOCALHOST or UNAUTHENT in any case) and at most 123 characters, so that
// "root@" and the name fit the 128 characters of an entry. It must not be a name of this
// server either, compared without regard to case as the access-control file compares
// identities: none of its primary names and aliases, and no name that resolves to one of its
// addresses (those of its interfaces and of its own names) or to the loopback address
// 127.0.0.1. A name whose look-up fails cannot be judged and is refused.
//
// (Names of other managed nodes are refused too; that needs the node table and is checked by
// the management request itself, see NodeAuthenticateRccp.)
//
// A check reads the server's names and addresses once, when it is made: make one per request.
// Look-ups go through the platform's cu_gethostbyname_1, which reads "$NIMBA_ROOT/etc/hosts"
// first. Thread-safe to use from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NodeNameCheck {
  public:
    enum class Verdict {
        Accepted,
        NotANodeHostName,  // the rule of frame/host_names.h, LOCALHOST, UNAUTHENT
        TooLong,           // more than 123 characters
        ServerName,        // a name of this server
        ServerAddress,     // resolves to an address of this server or to 127.0.0.1
        LookupFailed,      // the look-up itself failed
    };

    // Reads this server's names and addresses.
    NodeNameCheck();

    Verdict check(const char* name) const;
    static const char* verdictText(Verdict verdict);

    // The part of the check that needs no look-up: a node host name of at most 123
    // characters (the access-control file's entries depend on it).
    static bool isNodeEntryName(const char* name);

    const std::vector<std::string>& serverNames() const { return serverNames_; }

  private:
    std::vector<std::string> serverNames_;
    std::vector<uint32_t> serverAddrs_;  // IPv4, network byte order
};
