// Where the plug-in's user id and password for a control point come from.
//
// The credential store (mss/credential_store.h, written by credkeep) when it is there: the
// entry named by the control point's dotted IPv4 address, else by its name as the request
// gave it; the user id is read from the entry, the password given back by pw_decrypt of the
// decryption library "/opt/nimba/lib/libdecrypt.so" (loaded once, never unloaded). A store
// without an entry for the control point gives no credentials; the file below is read only
// when there is no store at all.
//
// Otherwise the file named by the setting SIMSP_CREDENTIALS (environment): a root-only file
// (a regular file, not a symbolic link, owned by root or by the process's user, with no
// permission bit for group or others), one control point per line in the words of the line
// protocol,
//     <control point> <user id> <password>
// where the control point "*" stands for every one without a line of its own; '#' starts a
// comment line. The file is read at every look-up, so a change takes effect at once.
//
// Secrets are kept only in wiped buffers and never written to a message.
#pragma once

#include <string>

namespace simsppower {

inline constexpr const char* kCredentialsSetting = "SIMSP_CREDENTIALS";

struct Login {
    std::string user;
    std::string password;
    Login() = default;
    ~Login();  // wipes the password
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;
};

// The login for control point cp; false with the reason in *why (never a secret).
bool findLogin(const std::string& cp, Login* out, std::string* why);

// Overwrites a string's bytes before it is released.
void wipe(std::string* s);

}  // namespace simsppower
