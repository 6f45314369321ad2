// The dispatch thread of the node mirror's event session: run() hands the session's events to
// nodeChngdAttrEventCB until the session ends (NodeHwCtrlRccp::dispatchEvents). Made with
// (0, 0, 1, 0) and started with the framework's startCallbackThread, which deletes it when
// run() returns. The class control point is not owned; it waits for this thread at its stop.
#pragma once

#include "rmf/runnable.h"

class NodeHwCtrlRccp;

class WBXCBThread : public ostrel_rmf::RMRunnable {
  public:
    explicit WBXCBThread(NodeHwCtrlRccp* rccp);
    ~WBXCBThread() override;

    // Dispatches (see above); always 0.
    int run(void* argument) override;

  private:
    NodeHwCtrlRccp* rccp_;
};
