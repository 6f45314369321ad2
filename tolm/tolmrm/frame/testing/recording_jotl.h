// A stand-in for the logging library in the daemon's unit tests: the jotl_* calls the helpers
// make, recording every entry with the text it would carry (the entry's message from the
// environment's catalog, else the default text, formatted with the entry's arguments, as the
// logging library formats it). The end-to-end tests use the real library over WBX.
#pragma once

#include <string>
#include <vector>

namespace recording_jotl {

struct Entry {
    std::string fileName;
    int messageType;
    int messageId;
    std::string text;
};

// Entries written so far (in order), and forgetting them.
std::vector<Entry> entries();
void clear();
// The result the next jotl_init answers (0: success).
void setInitResult(int rc);
// Entries written through an environment after jotl_fini closed it.
int writesAfterClose();

// A slow audit-log manager: from now on an entry whose text holds `part` waits inside its
// write (as a write waits for the manager's answer) until releaseHeldEntries(); "" holds none.
void holdEntriesWith(const std::string& part);
// Returns once an entry is waiting inside its write.
void waitForHeldEntry();
// Lets every waiting entry (and every later one) be written.
void releaseHeldEntries();

}  // namespace recording_jotl
