// The local session's dispatch thread.
#include "domain/node_wbx/local_wbx_cb_thread.h"

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_wbx/wbx_cb_thread.h"

// Uses the control point's own dispatch when one was given; otherwise argument leads to the
// session.
int LocalWBXCBThread::run(void* argument) {
    return rccp_ != nullptr ? rccp_->_dispatch(true) : dispatchAlone(argument);
}
