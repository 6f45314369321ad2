// The credential store of the hardware control software, as both its writer (credkeep) and
// its reader (the decryption library the power plug-in loads) see it, so that the two ends
// name, bind and encrypt an entry alike.
//
// The store is the directory "/etc/opt/nimba/system_config/" (under the root). It holds one
// entry per control point, named by its dotted IPv4 address or by the host name as typed;
// an entry is the user id, one blank and the encrypted password (mss/mss.h) with no
// terminator. ".key" holds the typed key (sec/typed_key.h) every entry is encrypted under;
// "<entry>.shadow" is an entry being written. The associated data of an entry's password is
// the entry's name, a NUL and the user id, so an entry copied under another name, or given
// another user id, no longer decrypts.
//
// Every name is opened relative to the store directory and never through a symbolic link.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

#include "mss/mss.h"

namespace nimba::mss {

inline constexpr char kStoreDirectory[] = "/etc/opt/nimba/system_config/";
inline constexpr char kKeyFileName[] = ".key";
inline constexpr char kShadowSuffix[] = ".shadow";
// An entry's user id is read from its first line within this many bytes.
inline constexpr size_t kUserIdReadLimit = 499;
// The most encrypted bytes the power plug-in hands to the decryption library, and so the
// longest password that can be read back.
inline constexpr size_t kMaxEncryptedLength = 256;
inline constexpr size_t kMaxPasswordLength = kMaxEncryptedLength - MSS_ENC_OVERHEAD;

// The store directory under the root, with its trailing '/', and the key file in it.
std::string storeDirectory();
std::string keyFilePath();

// Opens the store directory (read-only, no symbolic link followed). The descriptor, or -1
// with errno set.
int openStoreDirectory();

// A name an entry may have: not empty, no '/', not starting with '.', not ending in
// ".shadow", and no longer than a file name may be. Only such a name is ever opened.
bool isEntryName(std::string_view name);

// A user id that reads back: not empty, no blank, no line end or NUL, short enough to be
// found within the first kUserIdReadLimit bytes.
bool isUserId(std::string_view user);

// A password the reader can give back: 1 to kMaxPasswordLength bytes, no NUL.
bool isStorablePassword(std::string_view password);

enum class UserIdRead {
    Found,      // *user holds the user id
    Missing,    // no such entry (or the name is not an entry name)
    Unreadable  // there is a file, but it cannot be read or holds no user id
};

// The user id of entry name in the store open at dirfd: the text before the first blank of
// the entry's first line, read within kUserIdReadLimit bytes.
UserIdRead readUserId(int dirfd, const std::string& name, std::string* user);

// The password of entry name for user, encrypted under key into *enc (MSS_* result).
int sealPassword(const sec_key_desc* key, std::string_view name, std::string_view user,
                 std::string_view password, sec_buffer_t enc);

// The clear password of entry name for user from its encrypted bytes into *clear (a wiped
// buffer; MSS_* result, MSS_E_AUTH when it was not sealed for this name and user).
int openPassword(const sec_key_desc* key, std::string_view name, std::string_view user,
                 const void* data, size_t length, sec_buffer_t clear);

}  // namespace nimba::mss
