// Files the daemon reads from directories others may write ("/tmp"): a file counts only when it
// is a regular file owned by the daemon's user and writable by no one else. It is opened
// without following a link at its name and without blocking on a FIFO planted there, and
// checked on the open descriptor, so that what is checked is what is read.
#pragma once

#include <string>

namespace tolmrm {

enum class TrustedRead {
    Read,       // *text holds the whole file
    Missing,    // no file at the name
    Untrusted,  // a link, not a regular file, another user's, writable by group or others
    Failed,     // it could not be read whole
};

// Reads the file at the rooted form of systemPath (at most maxBytes; a longer file is Failed).
TrustedRead readTrustedFile(const char* systemPath, std::string* text, size_t maxBytes = 16u << 20);

// A word for traces: "read", "not found", "not a trusted file", "not readable".
const char* trustedReadText(TrustedRead r);

}  // namespace tolmrm
