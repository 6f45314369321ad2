// wbxd's access control: the rules of the access-control file ("/var/qz/cfg/qzwbx.acls") and
// the check of one request against them.
//
// The file is a list of stanzas. A line whose first character is a letter starts a stanza; its
// first token is the stanza's name (a class name, or "OTHER", the class-default stanza). A line
// starting with "#" is a comment. Any other line inside a stanza is an entry: identity, type
// ("C" class, "R" resource, "*" both) and permission ("r", "w", "rw"), then an optional
// "# comment". A request on a class is checked against the class's own stanza when the file has
// one, otherwise against "OTHER"; with neither it is refused. Its permission is the union of
// the entries that match its identity and whose type covers its level. The identity rules are
// written down in platform/README.md (matchIdentity below).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimba::wbxd {

// Who sent a request.
struct Identity {
    bool authenticated = false;  // false: "UNAUTHENT"
    std::string user;            // "" for a host identity
    std::string host;            // "LOCALHOST" for a local client
    // The text shown and passed to the resource managers: "user@host" or "UNAUTHENT".
    std::string text() const;
};

enum class Level { Class, Resource };
enum class Need { Read, Write };

class AccessControl {
  public:
    // daemonUser: the name of the user wbxd runs as; entries for root@LOCALHOST also match it,
    // so that a wbxd started by another user grants that user what the template grants root.
    explicit AccessControl(std::string daemonUser = "root");

    // Parses the text of a file; replaces the rules. Lines that are not entries are skipped.
    void parse(std::string_view text);
    // Reads the file and replaces the rules. False, with the rules unchanged and *why saying
    // what is wrong, when the path is not a readable regular file or the file holds no stanza
    // (comments and blank lines only count as empty): such a file would refuse every request to
    // everyone, root included.
    bool load(const std::string& path, std::string* why = nullptr);

    bool allowed(const std::string& className, Level level, Need need, const Identity& who) const;

    // Whether an entry's identity pattern matches who (exposed for the tests).
    bool matchIdentity(std::string_view pattern, const Identity& who) const;

  private:
    struct Entry {
        std::string identity;
        bool classLevel = false;
        bool resourceLevel = false;
        bool read = false;
        bool write = false;
    };
    using Stanzas = std::unordered_map<std::string, std::vector<Entry>>;
    static Stanzas parseStanzas(std::string_view text);

    std::string daemonUser_;
    Stanzas stanzas_;
};

// Makes sure the access-control file exists and is not empty: when it is missing or empty,
// copies the template into its place (creating the directory). False when neither works.
bool ensureAclFile(const std::string& path, const std::string& templatePath);

}  // namespace nimba::wbxd
