// credkeep, the credential store command: per hardware control host, the user id and the
// encrypted password with which the hardware control software logs on to it.
//
//   credkeep                          list every entry ("%-15s   %s\n": entry, user id)
//   credkeep host                     show the host's user id
//   credkeep host user_id             create or update the host's entry (password prompted
//                                     twice on the terminal of standard input)
//   credkeep -h                       usage
//
// Exit status: 0 done, 1 failed (entry not found, terminal, key, encryption, store), 4 the
// store directory's owner, kind or mode is wrong, 5 bad usage.
//
// The store is "/etc/opt/nimba/system_config/" under the root (mss/credential_store.h): it
// must be a directory, no symbolic link, owned by the user running the command, with the
// permission bits 0600; a missing one is made so. An entry is named by the host's first IPv4
// address, or by the argument as typed when it does not resolve (the platform's host
// look-ups). A host argument that is no entry name (holding '/', starting with '.', ending in
// ".shadow", empty or too long) and a user id that could not be read back are bad usage, so no
// argument ever reaches outside the store or the key. An entry is written whole as
// "<entry>.shadow", synchronised and renamed over the entry; every step is checked, and a
// failure leaves the previous entry as it was.
//
// The key is ".key" in the store; it is made only when there is none, never over a file that
// cannot be read. Passwords live in buffers wiped after use and are never printed.
#pragma once

#include <stdarg.h>

#include <string>

#include "mss/credential_store.h"

class CredKeep {
  public:
    // Runs the command; answers the exit status.
    static int main(int argc, char** argv);

  private:
    // Ends the command with a status, after the guards on the way out have run.
    struct Exit {
        int status;
    };

    explicit CredKeep(std::string name) : name_(std::move(name)) {}
    ~CredKeep();

    // Message i of the set, with its arguments in their places (the command's name first):
    // the catalog's text when it has one that agrees with the built-in text's arguments, else
    // the built-in text; outside 1 to 44, the bad-id text.
    std::string getmsg(int i, ...) const;
    std::string vgetmsg(int i, va_list args) const;
    // Prints message i on standard error and ends with status 1 / returns.
    [[noreturn]] void fatal_error(int i, ...) const;
    void set_error(int i, ...) const;
    // Messages 22 and 13, status 5.
    [[noreturn]] void exitWithUsage() const;

    // Checks (or makes) the store directory and keeps it open; status 4 when it is wrong.
    void matchPermission();
    // Message 25 for the store directory, status 4.
    [[noreturn]] void permissionsViolated() const;
    // The entry name of a host: the dotted form of its first address, or the argument.
    static std::string resolveHost(const std::string& host);

    int QueryAll();
    int Query(const std::string& host);
    int Create(const std::string& host, const std::string& user);

    // The user id of an entry; false when the entry is missing or holds none.
    bool getUserId(const std::string& entry, std::string* user) const;
    // Reads the password twice into pw (capacity bytes) until both agree; answers its length,
    // or more than the longest storable password when the line was longer than pw.
    size_t read_pw_string(char* pw, char* again, size_t capacity);
    // Reads the store's key, making it when there is none.
    void getKey(sec_key_desc* key);
    // Writes content as the entry, through its shadow file; message 18 or 24 on failure.
    void writeEntry(const std::string& entry, const std::string& content);

    std::string name_;
    int dirfd_ = -1;
};
