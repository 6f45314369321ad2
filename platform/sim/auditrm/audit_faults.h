// The fault switches of the simulated audit-log manager, so that tests can show what its
// clients do when it misbehaves. A switch string is a comma-separated list of
//   deny        every request answers error 0x40010 (permission denied)
//   error       "AddRecord" answers an error and keeps nothing
//   delay=MS    every request waits MS milliseconds before it is served
//   die         the daemon ends (exit status 3) at the next request
//   duplicates  a second resource of one name (or template of one subsystem and id) may be
//               defined
// read from the environment variable AUDITRM_FAULTS at start and replaced by the class action
// "SetFaults" of XELO.AuditLog (which no switch affects). An empty string clears every switch.
#pragma once

#include "cu/thread_annotations.h"

#include <mutex>
#include <string>

namespace auditrm {

struct FaultSwitches {
    bool deny = false;
    bool error = false;
    unsigned delayMs = 0;
    bool die = false;
    bool duplicates = false;
};

// Parses a switch string; false (and *out unchanged) for an unknown or malformed item.
bool parseFaults(const std::string& text, FaultSwitches* out);

class Faults {
  public:
    FaultSwitches get() const;
    void set(const FaultSwitches& f);

  private:
    mutable nimba::Mutex mutex_;
    FaultSwitches switches_ GUARDED_BY(mutex_);
};

}  // namespace auditrm
