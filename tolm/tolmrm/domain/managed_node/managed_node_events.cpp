// What the node table does with the events of its two sessions: "ConfigChanged" of the nodes'
// XELO.ManagementServer entries (Status, and the removal or demotion of a node whose entry for
// this server is gone) and PowerStatus of the hardware daemon's XELO.NodeHwCtrl resources.
// The callbacks run on the sessions' dispatch threads; nothing escapes them.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "domain/node_wbx/node_wbx_iface.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

using CharPtr = std::unique_ptr<char, decltype(&std::free)>;

// The value of the event's first attribute of that name, when it is a string.
const char* stringAttr(const mc_event_2_t* event, const char* name) {
    for (uint32_t i = 0; i < event->mc_attr_count; ++i) {
        const mc_attribute_t& a = event->mc_attrs[i];
        if (a.mc_at_name != nullptr && std::strcmp(a.mc_at_name, name) == 0)
            return a.mc_at_dtype == QZ_CHAR_PTR ? a.mc_at_value.ptr_char : nullptr;
    }
    return nullptr;
}

// The event freed at scope end, whatever the callback did.
struct EventGuard {
    NodeWBXClient& client;
    mc_event_2_t* event;
    ~EventGuard() {
        if (event != nullptr) client.mc_free_response_1(event);
    }
};

}  // namespace

// ---- "ConfigChanged" -------------------------------------------------------------------------

void mgmtSvrCfgChngEvntCB(mc_sess_hndl_t /*session*/, mc_event_2_t* event, void* arg) {
    if (arg == nullptr) return;
    auto* rccp = static_cast<ManagedNodeRccp*>(arg);
    EventGuard guard{rccp->getWBXClient(), event};
    if (event == nullptr) return;
    try {
        const char* node = event->mc_node_name;
        const int32_t errnum = event->mc_error.mc_errnum;
        bool gone = false;
        if (errnum == 0) {
            // Only MC_EVENT_UNASSIGN says the entry left; MC_EVENT_UNASSIGN_UNDEF alone is a
            // good event.
            if ((event->mc_event_flags & MC_EVENT_UNASSIGN) != 0)
                gone = true;
            else
                rccp->setHeartbeat(node, 1);
        } else if (errnum == MC_ERSRC_GONE) {
            gone = true;
        } else if (errnum == MC_ENOT_RESPONDING) {
            rccp->setHeartbeat(node, 0);
        } else {
            tolmrminfo_trace("mgmtSvrCfgChngEvntCB: event 0x%x of %s dropped",
                             static_cast<unsigned>(errnum), node != nullptr ? node : "");
        }
        if (gone) {
            const char* server = stringAttr(event, "Hostname");
            if (server != nullptr && *server != '\0') rccp->rsrcUndefCB(node, server);
        }
    } catch (const std::exception& e) {
        logCaughtError("mgmtSvrCfgChngEvntCB", e);
    }
}

void ManagedNodeRccp::rsrcUndefCB(const char* node, const char* serverName) {
    static const char* const kLog = "ManagedNodeRccp::rsrcUndefCB";
    if (node == nullptr) return;
    ManagedNodeRcp* rcp = getRcpByHostname(node);
    if (rcp == nullptr) return;
    struct Unreserve {
        ManagedNodeRcp* rcp;
        ~Unreserve() { rcp->unreserve(); }
    } unreserve{rcp};
    try {
        CharPtr expected(rcp->_getString(ManagementServerId), &std::free);
        if (expected == nullptr || *expected == '\0')
            expected.reset(wbxIface_->getPrimaryHostname(nullptr));
        if (serverName == nullptr || expected == nullptr ||
            std::strcmp(serverName, expected.get()) != 0)
            return;  // the entry of another management server

        TolmCtrlRccp* ctrl = domain::tolmCtrl(getRmcp());
        if (ctrl != nullptr && ctrl->isRunningOnKVZ()) {
            // The removal tells the groups once, and only when the node is gone.
            tolmrminfo_trace("rsrcUndefCB: removing %s", node);
            removeResource(*rcp->getResourceHandle(), 0);
            return;
        }
        tolmrminfo_trace("rsrcUndefCB: demoting %s", node);
        rcp->setHeartbeat(UnknownStatus);
        // One write, checked and rolled back like any other: the distributed row goes with the
        // UniversalId (a refused removal leaves both), Mode becomes "PreManaged", the groups
        // and the clients hear of it, "TableSync" follows.
        rm_attribute_value_t attrs[2]{};
        unsigned n = 0;
        if (rcp->getHostUniversalId() != 0) {
            attrs[n].rm_attribute_id = UniversalIdId;
            attrs[n].rm_data_type = QZ_UINT64;
            attrs[n++].rm_value.val_uint64 = 0;
        }
        attrs[n].rm_attribute_id = ModeId;
        attrs[n].rm_data_type = QZ_CHAR_PTR;
        attrs[n++].rm_value.ptr_char = const_cast<char*>("PreManaged");
        nimba::ErrorPtr err;
        if (rcp->updateAttributeValues(attrs, n, nimba::ErrorOut(err)) != 0) {
            traceError(kLog, __FILE__, __LINE__, err.get());
            tolmrmlog_error(kLog, err.get());
        }
    } catch (const std::exception& e) {
        logCaughtError(kLog, e);
    }
}

void ManagedNodeRccp::setHeartbeat(const char* host, unsigned status) {
    ManagedNodeRcp* rcp = host != nullptr ? getRcpByHostname(host) : nullptr;
    if (rcp == nullptr) {
        tolmrminfo_trace("setHeartbeat: no node %s", host != nullptr ? host : "(null)");
        return;
    }
    rcp->setHeartbeat(status);
    rcp->unreserve();
}

// ---- PowerStatus -----------------------------------------------------------------------------

void ManagedNodeRccp::setPowerStatus(const char* host, unsigned status) {
    ManagedNodeRcp* rcp = host != nullptr ? getRcpByHostname(host) : nullptr;
    if (rcp == nullptr) return;
    rcp->setPowerStatus(status);
    rcp->unreserve();
}

void powerStatusEventCB(mc_sess_hndl_t /*session*/, mc_event_2_t* event, void* arg) {
    if (arg == nullptr) return;
    auto* rccp = static_cast<ManagedNodeRccp*>(arg);
    EventGuard guard{rccp->getWBXClient(), event};
    if (event == nullptr) return;
    try {
        const int32_t errnum = event->mc_error.mc_errnum;
        const char* host = stringAttr(event, "Hostname");
        if (errnum == 0) {
            bool found = false;
            uint32_t value = 0;
            for (uint32_t i = 0; i < event->mc_attr_count; ++i) {
                const mc_attribute_t& a = event->mc_attrs[i];
                if (a.mc_at_name != nullptr && std::strcmp(a.mc_at_name, "PowerStatus") == 0) {
                    value = a.mc_at_value.val_uint32;
                    found = true;
                    break;
                }
            }
            if (found && host != nullptr) rccp->setPowerStatus(host, value);
        } else if (errnum == MC_ESERVER_GONE || errnum == MC_ERM_NOT_RUNNING ||
                   errnum == MC_ENODE_UNREACHABLE || errnum == MC_EDM_UNAVAILABLE ||
                   errnum == MC_EPERM) {
            if (host != nullptr) {
                rccp->setPowerStatus(host, UnknownStatus);
            } else if ((event->mc_event_flags & MC_EVENT_UNASSIGN) != 0 &&
                       errnum == MC_ERM_NOT_RUNNING) {
                // No resource: the class's daemon went away and the registration ended with it.
                rccp->_localRegistrationEnded(event->mc_registration_id);
            }
        } else {
            tolmrminfo_trace("powerStatusEventCB: event 0x%x dropped",
                             static_cast<unsigned>(errnum));
        }
    } catch (const std::exception& e) {
        logCaughtError("powerStatusEventCB", e);
    }
}
