// The node mirror's dispatch thread. See wbx_cb_thread.h.
#include "hwctrl/node_hw_ctrl/wbx_cb_thread.h"

#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"

WBXCBThread::WBXCBThread(NodeHwCtrlRccp* rccp) : ostrel_rmf::RMRunnable(0, 0, 1, 0), rccp_(rccp) {}

WBXCBThread::~WBXCBThread() = default;

int WBXCBThread::run(void*) {
    if (rccp_ != nullptr) rccp_->dispatchEvents();
    return 0;
}
