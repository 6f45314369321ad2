// Host look-ups of a whole batch of names against one reading of the root's hosts file.
//
// cu_gethostbyname_1 and cu_gethostbyaddr_1 check the hosts file (one stat) at every call,
// so that a change shows at once. A caller that resolves many names in one go (a request
// naming thousands of hosts) makes one HostLookup instead: it takes the file as it is when it
// is made (checked and, when it changed, read again then) and answers every look-up from that
// reading, with the same conventions and the same fall-back to the system's resolver. A later
// HostLookup sees later changes.
//
// Several threads may use one object at once (its reading is never changed); the entries it
// answers belong to the calling thread as those of cu_gethostbyname_1 do (valid until that
// thread's next look-up).
#pragma once

#include <memory>

struct hostent;

namespace nimba::cu {

class HostLookup {
  public:
    HostLookup();
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // As cu_gethostbyname_1 and cu_gethostbyaddr_1, against this object's reading.
    int byName(const char* name, struct hostent** entry) const;
    int byAddr(const void* addr, int len, int type, struct hostent** entry) const;

  private:
    std::shared_ptr<const void> hosts_;  // the parsed file, or none
    bool taken_ = false;                 // false: the file could not be taken; each call checks it
};

}  // namespace nimba::cu
