// The resource action "SyncData" of XELO.ManagedNode: this server's data goes to the node's
// XELO.ManagementServer entry for this server, and the node's answer (its own system data
// only, as NodeWBXIface::syncNodeData takes it) is written to the node, all or nothing.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/managed_node/managed_node_support.h"
#include "domain/node_wbx/node_wbx_client.h"
#include "domain/node_wbx/node_wbx_iface.h"
#include "qz/values.h"

using namespace ostrel_rmf;
using namespace managed_node;

namespace {

using CharPtr = std::unique_ptr<char, decltype(&std::free)>;

// The tagged keys of the input.
constexpr int32_t kKeyClusterTM = 10;
constexpr int32_t kKeyClusterSNum = 11;
constexpr int32_t kKeyPrimaryNames = 8;
constexpr int32_t kKeyConnectivityNames = 1000;
constexpr uint32_t kInputElements = 9;
constexpr uint32_t kConsoleInputElements = 5;

// A string array of the one name a host-name helper answered (or an empty array).
qz_array_t* namesOf(int rc, qz_array_t* result) {
    qz_array_t* out = nullptr;
    if (rc == 0 && result != nullptr && result->element_count > 0 &&
        result->elements[0].ptr_char != nullptr) {
        out = qz_array_new(1);
        if (out != nullptr) {
            out->elements[0].ptr_char = strdup(result->elements[0].ptr_char);
            if (out->elements[0].ptr_char == nullptr) {
                std::free(out);
                out = nullptr;
            }
        }
    } else {
        out = qz_array_new(0);
    }
    std::free(result);  // the helpers' one block
    return out;
}

// The input sent to the node: 9 elements, 5 on the console (the settings' pairs are not filled
// there; the host lists follow beyond the count and are freed with the rest). NULL when memory
// runs out. Free with freeInput.
qz_structured_data_t* buildInput(ManagedNodeRccp& rccp, const char* nodeHost) {
    TolmCtrlRccp* ctrl = domain::tolmCtrl(rccp.getRmcp());
    const bool console = ctrl != nullptr && ctrl->isRunningOnKVZ();
    qz_structured_data_t* in = qz_sd_new(kInputElements);
    if (in == nullptr) return nullptr;
    in->elements[0].data_type = QZ_UINT32;
    in->elements[0].value.val_uint32 = 1;
    if (!console) {
        in->elements[1].data_type = QZ_INT32;
        in->elements[1].value.val_int32 = kKeyClusterTM;
        in->elements[2].data_type = QZ_CHAR_PTR;
        in->elements[2].value.ptr_char = ctrl != nullptr ? ctrl->getClusterTM() : strdup("");
        in->elements[3].data_type = QZ_INT32;
        in->elements[3].value.val_int32 = kKeyClusterSNum;
        in->elements[4].data_type = QZ_CHAR_PTR;
        in->elements[4].value.ptr_char = ctrl != nullptr ? ctrl->getClusterSNum() : strdup("");
    } else {
        for (int i = 1; i <= 4; ++i) in->elements[i].data_type = QZ_UNKNOWN;
    }
    NodeWBXClient& client = rccp.getWBXClient();
    qz_array_t* primary = nullptr;
    const int prc = client.fetchLocalHostPrimaryHostnames(&primary, 1);
    qz_array_t* connectivity = nullptr;
    const int crc = client.fetchConnectivityNames(nodeHost, &connectivity, 1);
    in->elements[5].data_type = QZ_INT32;
    in->elements[5].value.val_int32 = kKeyPrimaryNames;
    in->elements[6].data_type = QZ_CHAR_PTR_ARRAY;
    in->elements[6].value.ptr_array = namesOf(prc, prc == 0 ? primary : nullptr);
    in->elements[7].data_type = QZ_INT32;
    in->elements[7].value.val_int32 = kKeyConnectivityNames;
    in->elements[8].data_type = QZ_CHAR_PTR_ARRAY;
    in->elements[8].value.ptr_array = namesOf(crc, crc == 0 ? connectivity : nullptr);
    if (console) in->element_count = kConsoleInputElements;
    const bool whole = (console || (in->elements[2].value.ptr_char != nullptr &&
                                    in->elements[4].value.ptr_char != nullptr)) &&
                       in->elements[6].value.ptr_array != nullptr &&
                       in->elements[8].value.ptr_array != nullptr;
    if (!whole) {
        in->element_count = kInputElements;
        qz_sd_free(in);
        return nullptr;
    }
    return in;
}

void freeInput(qz_structured_data_t* in) {
    if (in == nullptr) return;
    in->element_count = kInputElements;  // the console form's lists stand beyond its count
    qz_sd_free(in);
}

}  // namespace

void ManagedNodeRcp::syncData(RMActionResponse* response, int index,
                              const qz_structured_data_t* input) {
    static const char* const kOp = "syncData";
    auto answerError = [&](cu_error_t* raw) {
        nimba::ErrorPtr err(raw);
        response->error(index, err.get());
    };
    if (input == nullptr || input->element_count != 1 || input->elements[0].value.val_uint32 != 0) {
        answerError(pkg_error(kErrBadActionInput, kMsgBadActionInput, kOp, nullptr));
        return;
    }
    ManagedNodeRccp* rccp = getManagedNodeRccp();
    NodeWBXIface* iface = rccp->getWBXIface();
    CharPtr host(getHostName(), &std::free);
    CharPtr server(_getString(ManagementServerId), &std::free);
    if (server == nullptr || *server == '\0') server.reset(iface->getPrimaryHostname(nullptr));
    if (host == nullptr || *host == '\0' || server == nullptr || *server == '\0') {
        answerError(pkg_error(kErrDomainFailure, kMsgNoNodeHostname, kOp, nullptr));
        return;
    }
    qz_structured_data_t* in = buildInput(*rccp, host.get());
    if (in == nullptr) {
        answerError(pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources, kOp, nullptr));
        return;
    }
    unsigned count = 0;
    cu_error_t* raw = nullptr;
    rm_attribute_value_t* list = iface->syncNodeData(host.get(), server.get(), in, &count, &raw);
    freeInput(in);
    server.reset();
    struct FreeList {
        rm_attribute_value_t* list;
        unsigned count;
        ~FreeList() { NodeWBXIface::freeAttrList(list, count); }
    } freeList{list, count};
    if (raw != nullptr) {
        answerError(raw);
        return;
    }
    if (count > 0) {
        nimba::ErrorPtr err;
        if (updateAttributeValues(list, count, nimba::ErrorOut(err)) != 0) {
            response->error(index, err.get());
            return;
        }
    } else {
        tolmrminfo_trace("syncData: the answer of %s changes nothing", host.get());
    }
    // The node's Hostname as it stands now (the answer cannot change it).
    CharPtr now(getHostName(), &std::free);
    qz_structured_data_t* out = qz_sd_new(2);
    if (out == nullptr) {
        answerError(pkg_error(kErrNoSystemResources, kMsgHwNoSystemResources, kOp, nullptr));
        return;
    }
    out->elements[0].data_type = QZ_UINT32;
    out->elements[0].value.val_uint32 = 0;
    out->elements[1].data_type = QZ_CHAR_PTR;
    out->elements[1].value.ptr_char = now != nullptr ? now.release() : strdup(host.get());
    response->result(index, out);
    qz_sd_free(out);
}
