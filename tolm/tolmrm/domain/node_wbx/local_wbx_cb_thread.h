// The dispatch thread of the node table's local session: it blocks in mc_dispatch_1, which
// runs the session's event callbacks, and tells the node table how the dispatch ended (4:
// the session was ended here, the chain stops; anything else: the session is ended and the
// chain scheduled again). Started by the framework (RMRmcp::startCallbackThread), which
// deletes it after run() and joins its thread at stop.
#pragma once

#include "rmf/rmf.h"

class ManagedNodeRccp;

class LocalWBXCBThread : public ostrel_rmf::RMRunnable {
  public:
    LocalWBXCBThread() : RMRunnable(0, 0, 1, 0) {}
    explicit LocalWBXCBThread(ManagedNodeRccp* rccp) : RMRunnable(0, 0, 1, 0), rccp_(rccp) {}

    // argument: the address of the session field (read only without a class control point).
    int run(void* argument) override;

  private:
    ManagedNodeRccp* rccp_ = nullptr;
};
