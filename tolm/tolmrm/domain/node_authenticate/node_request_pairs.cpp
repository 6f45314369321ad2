// The tagged pairs of a management request and its reply. The elements after the six fixed
// ones are (key, value) pairs, the key being the 32-bit value of its element whatever type the
// element declares. Two scanners read them, with rules of their own:
//   getNodeNames       the host-name lists (keys 1001 and 1000); a list key not followed by a
//                      string array is skipped alone, any other key skips its pair;
//   getNodeSystemData  XELO.ManagedNode attribute values by id (keys 0 to 37); strict pairs,
//                      the first value of an id wins, and only the node's own system data is
//                      taken (managed_node::isNodeSystemDataAttr).
// Both read nothing from an odd number of trailing elements.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/managed_node/managed_node_attrs.h"
#include "domain/node_authenticate/node_authenticate_attrs.h"
#include "domain/node_authenticate/node_authenticate_rccp.h"
#include "qz/values.h"

using namespace node_authenticate;

namespace {

int32_t keyOf(const qz_structured_data_element_t& e) { return e.value.val_int32; }

bool isPointerType(qz_data_type_t type) { return type >= QZ_CHAR_PTR && type <= QZ_SD_PTR_ARRAY; }

uint32_t trailingElements(const qz_structured_data_t* input) {
    return input != nullptr && input->element_count > kFixedRequestElements
               ? input->element_count - kFixedRequestElements
               : 0;
}

}  // namespace

void NodeAuthenticateRccp::getNodeNames(const qz_structured_data_t* input, qz_array_t** list1001,
                                        qz_array_t** list1000) {
    *list1001 = nullptr;
    *list1000 = nullptr;
    const uint32_t trailing = trailingElements(input);
    if (trailing == 0 || trailing % 2 != 0) return;
    const uint32_t n = input->element_count;
    uint32_t i = kFixedRequestElements;
    while (i + 1 < n) {  // a key in the last element has no value
        const int32_t key = keyOf(input->elements[i]);
        if (key != kKeyMoreHostnames && key != kKeyConnectivityNames) {
            i += 2;
            continue;
        }
        const qz_structured_data_element_t& value = input->elements[i + 1];
        if (value.data_type != QZ_CHAR_PTR_ARRAY) {
            ++i;  // skipped alone: the next element is read as a key
            continue;
        }
        (key == kKeyMoreHostnames ? *list1001 : *list1000) = value.value.ptr_array;
        i += 2;
    }
}

rm_attribute_value_t* NodeAuthenticateRccp::getNodeSystemData(const qz_structured_data_t* input,
                                                              unsigned* count) {
    *count = 0;
    const uint32_t trailing = trailingElements(input);
    const size_t room = 2 + trailing / 2;
    auto* list =
        static_cast<rm_attribute_value_t*>(std::calloc(room, sizeof(rm_attribute_value_t)));
    if (list == nullptr) return nullptr;
    const char* host = input != nullptr && input->element_count > kElemHostname
                           ? input->elements[kElemHostname].value.ptr_char
                           : nullptr;
    char* hostCopy = host != nullptr ? strdup(host) : nullptr;
    if (host != nullptr && hostCopy == nullptr) {
        std::free(list);
        return nullptr;
    }
    unsigned n = 0;
    list[n].rm_attribute_id = managed_node::HostnameId;
    list[n].rm_data_type = QZ_CHAR_PTR;
    list[n++].rm_value.ptr_char = hostCopy;
    list[n].rm_attribute_id = managed_node::UniversalIdId;
    list[n].rm_data_type = QZ_UINT64;
    list[n++].rm_value.val_uint64 = input != nullptr && input->element_count > kElemNodeId
                                        ? input->elements[kElemNodeId].value.val_uint64
                                        : 0;
    bool taken[managed_node::PersResAttrCount] = {};
    taken[managed_node::HostnameId] = true;
    taken[managed_node::UniversalIdId] = true;

    if (trailing % 2 == 0) {
        for (uint32_t i = kFixedRequestElements; i + 1 < input->element_count; i += 2) {
            const int32_t id = keyOf(input->elements[i]);
            if (!managed_node::isPersResAttrId(id) || taken[id]) continue;
            taken[id] = true;
            // Identity, permission and administration attributes are not the node's to say:
            // skipped like an unknown key.
            if (!managed_node::isNodeSystemDataAttr(id)) continue;
            const qz_structured_data_element_t& v = input->elements[i + 1];
            rm_attribute_value_t& a = list[n];
            a.rm_attribute_id = id;
            a.rm_data_type = v.data_type;
            if (v.data_type == QZ_CHAR_PTR && v.value.ptr_char != nullptr) {
                a.rm_value.ptr_char = strdup(v.value.ptr_char);
                if (a.rm_value.ptr_char == nullptr) {
                    freeNodeSystemData(list, n);
                    return nullptr;
                }
            } else if (isPointerType(v.data_type) && v.value.ptr != nullptr) {
                continue;  // a binary, handle, structured data or array: not added
            } else {
                a.rm_value = v.value;
            }
            ++n;
        }
    }
    *count = n;
    return list;
}

void NodeAuthenticateRccp::freeNodeSystemData(rm_attribute_value_t* list, unsigned count) {
    if (list == nullptr) return;
    for (unsigned i = 0; i < count; ++i)
        if (list[i].rm_data_type == QZ_CHAR_PTR) std::free(list[i].rm_value.ptr_char);
    std::free(list);
}

void NodeAuthenticateRccp::freeResponseSD(qz_structured_data_t* sd) {
    if (sd == nullptr) return;
    for (uint32_t i = 0; i < sd->element_count; ++i)
        if (isPointerType(sd->elements[i].data_type)) std::free(sd->elements[i].value.ptr);
    std::free(sd);
}
