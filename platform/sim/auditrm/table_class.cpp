// The table-backed resource class of the audit-log manager (see table_class.h).
#include "table_class.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "audit_rm.h"
#include "qz/values.h"
#include "rm/rm.h"

namespace auditrm {

using namespace ostrel_rmf;

// Serves resources that are rows of a registry table: definitions add a row and a control point,
// removals delete both, and selections and attribute reads go to the table. The request handlers
// here ask the manager's gate first and turn registry exceptions into error answers. Subclasses
// supply the key, any computed attributes, their own resource type and the clean-up after a
// removal. The check for a duplicate key and the adding of the row share one lock.
nimba::ErrorPtr makeError(int32_t id, const char* text) {
    cu_error_t* err = nullptr;
    // The text is an argument and not the format itself, so a percent sign in it, say from a log's
    // name, is printed as it is.
    cu_pkg_error_1(&err, id, nullptr, nullptr, 0, -1, "%1$s", text);
    return nimba::ErrorPtr(err);
}

// Unlike makeError(), takes the message from the common error's own catalog entry, with its
// default text alongside.
nimba::ErrorPtr commonError(int32_t id) {
    const rm_common_error_t* e = rm_get_common_error(id);
    cu_error_t* err = nullptr;
    cu_pkg_error_1(&err, id, nullptr, e->msg_cat, e->msg_set, e->msg_num, e->msg_default);
    return nimba::ErrorPtr(err);
}

namespace {

// Owns the values read from a row.
struct ValueList {
    std::vector<rm_attribute_value_t> list;
    ~ValueList() {
        // The data type decides how a value is released, so an entry must have its type set before
        // it joins the list.
        for (rm_attribute_value_t& v : list) qz_value_free(v.rm_data_type, v.rm_value);
    }
};

// The handles of the rows a selection names (NULL: every row).
std::vector<qz_resource_handle_t> selectHandles(RMTree* tree, RMBaseTable* table,
                                                const char* select) {
    SubTable sub(tree, table->select(nullptr, 0, select));
    std::vector<qz_resource_handle_t> out;
    uint32_t n = sub->getRowCount();
    for (uint32_t i = 0; i < n; ++i) {
        qz_resource_handle_t* h = nullptr;
        sub->getFieldsByIndexV(i, 1, "ResourceHandle", &h);
        // The handle is copied by value, so the list stays usable after the row's copy is freed
        // and the sub-table closed.
        if (h != nullptr) out.push_back(*h);
        free(h);
    }
    return out;
}

}  // namespace

TableResource::TableResource(const qz_resource_handle_t& handle, TableClass* cls)
    : RMRcp(handle, cls, 1), cls_(cls) {}

// Each id is answered on its own, either with an error or as an entry in the value list, so one
// bad id does not spoil the others.
void TableResource::getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                       uint32_t count) {
    if (nimba::ErrorPtr err = cls_->auditRmcp()->gate()) {
        for (uint32_t i = 0; i < count; ++i) response->error(ids[i], err.get());
        response->done();
        return;
    }
    ValueList values;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t id = ids[i];
        // Attribute ids are indexes into attrs(). The test for a negative id comes first, as the
        // cast would turn one into a large positive number.
        if (id < 0 || static_cast<uint32_t>(id) >= cls_->attrCount()) {
            response->error(id, commonError(RM_COMMON_ERR_BAD_ATTR_ID).get());
            continue;
        }
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        // The class is asked first because a computed attribute such as a log's RecordCount is not
        // read from the row.
        if (cls_->readComputed(*getResourceHandle(), id, &v)) {
            values.list.push_back(v);
            continue;
        }
        const char* name = cls_->attrs()[id].name;
        qz_value_t key{};
        key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
        // The try block sits inside the loop so that a failed read costs only this attribute.
        try {
            qz_value_t out{};
            cls_->table()->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &name, &out);
            v.rm_data_type = cls_->attrs()[id].data_type;
            v.rm_value = out;
            values.list.push_back(v);
        } catch (const std::exception& e) {
            nimba::ErrorPtr err(RMMapExceptionToError(e));
            response->error(id, err.get());
        }
    }
    // The values go out in one call, and are freed when the list goes out of scope on return.
    if (!values.list.empty())
        response->values(values.list.data(), static_cast<uint32_t>(values.list.size()));
    response->done();
}

TableClass::TableClass(const char* className, AuditRmcp* rmcp, RMBaseTable* table,
                       const RMPersAttrDefs* attrs, uint32_t attrCount)
    : RMRccp(className, 0, rmcp), rmcp_(rmcp), table_(table), attrs_(attrs), attrCount_(attrCount) {
    for (uint32_t i = 0; i < attrCount; ++i)
        if (strcmp(attrs[i].name, "ResourceHandle") == 0) keyColumn_ = static_cast<int32_t>(i);
    setResourceTable(table);
}

// Kept out of the constructor because makeResource() is virtual: during construction the call
// would not reach the subclass, and logs would get plain TableResource objects.
void TableClass::loadResources() {
    for (const qz_resource_handle_t& h : selectHandles(rmcp_->tree(), table_, nullptr))
        makeResource(h);
}

bool TableClass::readComputed(const qz_resource_handle_t&, int32_t, rm_attribute_value_t*) {
    return false;
}

TableResource* TableClass::makeResource(const qz_resource_handle_t& handle) {
    return new TableResource(handle, this);
}

void TableClass::resourceRemoved(const qz_resource_handle_t&) {}

// A failure is answered with error() alone; done() follows only a complete list.
void TableClass::enumerateSelectResources(RMEnumResourcesResponse* response, const char* select) {
    if (nimba::ErrorPtr err = rmcp_->gate()) {
        response->error(err.get());
        return;
    }
    try {
        // The whole selection is read before the first handle is added, so a select that fails is
        // answered with an error and no handles.
        for (const qz_resource_handle_t& h : selectHandles(rmcp_->tree(), table_, select))
            response->addHandle(h);
        response->done();
    } catch (const std::exception& e) {
        nimba::ErrorPtr err(RMMapExceptionToError(e));
        response->error(err.get());
    }
}

void TableClass::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                         const qz_resource_handle_t* handles, uint32_t count) {
    if (nimba::ErrorPtr err = rmcp_->gate()) {
        for (uint32_t i = 0; i < count; ++i) response->result(&handles[i], err.get());
        response->done();
        return;
    }
    // Only the gate is added here; the framework's own check does the rest.
    RMRccp::validateResourceHandles(response, handles, count);
}

// Validates all values, then builds the row, then adds it under the lock. Each path gives exactly
// one result: the new handle or an error.
void TableClass::defineResource(RMDefineResourceResponse* response, const qz_structured_data_t*,
                                const rm_attribute_value_t* values, uint32_t count) {
    if (nimba::ErrorPtr err = rmcp_->gate()) {
        response->result(nullptr, err.get());
        return;
    }
    // Marks the attributes seen so far. It catches an id given twice, where the second one is
    // refused as a bad attribute id, and afterwards shows which required ones are missing.
    std::vector<bool> given(attrCount_, false);
    for (uint32_t i = 0; i < count; ++i) {
        int32_t id = values[i].rm_attribute_id;
        // The range tests must stay first, since the later ones use id as an index.
        if (id < 0 || static_cast<uint32_t>(id) >= attrCount_ ||
            (attrs_[id].properties & RM_ATTR_NOT_AT_DEFINE) != 0 || given[id]) {
            response->result(nullptr, commonError(RM_COMMON_ERR_BAD_ATTR_ID).get());
            return;
        }
        if (values[i].rm_data_type != attrs_[id].data_type) {
            response->result(nullptr, commonError(RM_COMMON_ERR_DATA_TYPE).get());
            return;
        }
        given[id] = true;
    }
    for (uint32_t i = 0; i < attrCount_; ++i) {
        if ((attrs_[i].properties & RM_ATTR_DEFINE_REQUIRED) != 0 && !given[i]) {
            std::string text = std::string("the attribute ") + attrs_[i].name + " is required";
            response->result(nullptr, makeError(kErrMissingRequired, text.c_str()).get());
            return;
        }
    }

    std::vector<const char*> names;
    std::vector<const qz_value_t*> ptrs;
    std::vector<qz_data_type_t> types;
    // The handle is made here and added as a column of its own, so a definition with two values
    // writes three columns.
    qz_resource_handle_t handle = makeResourceHandles(0, 1, 1);
    qz_value_t handleValue{};
    handleValue.ptr_rsrc_handle = &handle;
    names.push_back("ResourceHandle");
    ptrs.push_back(&handleValue);
    types.push_back(QZ_RSRC_HANDLE_PTR);
    for (uint32_t i = 0; i < count; ++i) {
        names.push_back(attrs_[values[i].rm_attribute_id].name);
        // These are pointers to the caller's values and to handleValue, not copies, so both must
        // stay in place until addRow() returns.
        ptrs.push_back(&values[i].rm_value);
        types.push_back(values[i].rm_data_type);
    }
    try {
        // Held from the key check until the control point is made. Without it two definitions of
        // the same key could both find no match and both add a row.
        nimba::MutexLock lock(defineMutex_);
        std::string key = keySelect(values, count);
        // An empty key means there is nothing to compare, and the duplicates switch turns the
        // check off; the table is queried only if neither applies.
        if (!key.empty() && !rmcp_->faults().get().duplicates &&
            !selectHandles(rmcp_->tree(), table_, key.c_str()).empty()) {
            response->result(nullptr,
                             makeError(kErrDuplicate, "a resource with that key exists").get());
            return;
        }
        table_->addRow(static_cast<uint32_t>(names.size()), names.data(), ptrs.data(),
                       types.data());
        // Made after the row, so that a failed addRow() leaves no control point without one.
        makeResource(handle);
    } catch (const std::exception& e) {
        nimba::ErrorPtr err(RMMapExceptionToError(e));
        response->result(nullptr, err.get());
        return;
    }
    response->result(&handle, nullptr);
}

// Handles are treated one by one with a result each, so a failure on one does not stop the rest.
void TableClass::undefineResources(RMUndefineResourcesResponse* response,
                                   const qz_structured_data_t*, const qz_resource_handle_t* handles,
                                   uint32_t count) {
    if (nimba::ErrorPtr err = rmcp_->gate()) {
        for (uint32_t i = 0; i < count; ++i) response->result(&handles[i], err.get());
        response->done();
        return;
    }
    std::vector<qz_resource_handle_t> removed;
    for (uint32_t i = 0; i < count; ++i) {
        // The reservation must last until unreserve() below, which is called on success and
        // failure alike, because rcp is still used after deleteRcp().
        RMRcp* rcp = findAndReserveRcp(&handles[i]);
        if (rcp == nullptr) {
            response->result(&handles[i], commonError(RM_COMMON_ERR_BAD_HANDLE).get());
            continue;
        }
        try {
            table_->deleteRows("ResourceHandle == $RH", &handles[i]);
            resourceRemoved(handles[i]);
            rcp->deleteRcp();
            // Reached only when the row, the subclass's data and the control point have all been
            // dealt with, so a handle that failed is not announced as removed.
            removed.push_back(handles[i]);
            response->result(&handles[i], nullptr);
        } catch (const std::exception& e) {
            nimba::ErrorPtr err(RMMapExceptionToError(e));
            response->result(&handles[i], err.get());
        }
        rcp->unreserve();
    }
    response->done();
    // Sent once for the whole request, after the answer is complete. Of three handles with one
    // unknown, the notification names the two removed; if none was removed, it is not sent.
    if (!removed.empty())
        notifyResourcesUndefined(removed.data(), static_cast<uint32_t>(removed.size()));
}

}  // namespace auditrm
