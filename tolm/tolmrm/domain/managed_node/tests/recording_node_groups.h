// A stand-in for the node-group class's callbacks, linked into the node table's unit tests in
// place of domain/node_group/node_group_rccp.cpp: each callback the node table makes is
// recorded ("add", "attr", "delOrChange a b"); "add", and "attr" and "delOrChange", throw on
// request.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"

namespace recording_node_groups {

class Recorder {
  public:
    void add(std::string call);
    std::vector<std::string> take();
    // Clears the record and the requests to throw.
    void reset();

    std::atomic<bool> throwOnAdd{false};
    std::atomic<bool> throwOnChange{false};  // "attr" and "delOrChange"

  private:
    nimba::Mutex mutex_;
    std::vector<std::string> calls_ GUARDED_BY(mutex_);
};

// The one recorder of the process.
Recorder& recorder();

}  // namespace recording_node_groups
