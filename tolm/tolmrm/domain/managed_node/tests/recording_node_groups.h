// A stand-in for the node-group class, made by the node table's unit tests under the class's
// name in place of the class: each callback the node table makes is
// recorded ("add", "attr", "delOrChange a b"); "add", and "attr" and "delOrChange", throw on
// request.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "domain/node_group/node_group_callbacks.h"
#include "rmf/rccp.h"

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

// The class control point made as "XELO.NodeGroup"; its callbacks go to recorder().
class RecordingNodeGroups : public ostrel_rmf::RMRccp, public NodeGroupCallbacks {
  public:
    using ostrel_rmf::RMRccp::RMRccp;
    void nodeAddCB(const qz_resource_handle_t* node) override;
    void nodeAttrChangeCB(const qz_resource_handle_t* node) override;
    void nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) override;
    int sendAllNodeGroupsWBXD() override;
};

}  // namespace recording_node_groups
