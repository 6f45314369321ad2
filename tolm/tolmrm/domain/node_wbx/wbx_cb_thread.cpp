// The distributed session's dispatch thread.
#include "domain/node_wbx/wbx_cb_thread.h"

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "frame/daemon_helpers.h"

// Runs on the calling thread: reads the session handle once through the pointer, blocks in
// mc_dispatch_1 until it returns, then ends the session; a null pointer or null handle returns 0
// without dispatching.
int dispatchAlone(void* sessionField) {
    mc_sess_hndl_t session =
        sessionField != nullptr ? *static_cast<mc_sess_hndl_t*>(sessionField) : nullptr;
    if (session == nullptr) return 0;
    NodeWBXClient& client = *NodeWBXClient::product();
    const int rc = client.mc_dispatch_1(session, MC_DISPATCH_OPTS_ASSIGN);
    tolmrminfo_trace("dispatch of a session returned %d", rc);
    // MC_ESESSENDED means the session is already over, so it must not be ended twice.
    if (rc != MC_ESESSENDED) client.mc_end_session_1(session);
    return 0;
}

int WBXCBThread::run(void* argument) {
    return rccp_ != nullptr ? rccp_->_dispatch(false) : dispatchAlone(argument);
}
