// The class control point operations of the request-handler family (see family_rccp.h). The
// working lists of a handler hold at most one entry per attribute of the table concerned, and
// every request reads or writes its attributes in one table call.
#include "frame/family/family_rccp.h"

#include <exception>
#include <memory>

#include "frame/daemon_helpers.h"
#include "frame/family/family_bits.h"
#include "rmf/exceptions.h"
#include "rmf/rmcp.h"

namespace tolmrm {

using ostrel_rmf::RMAttributeIdResponse;
using ostrel_rmf::RMAttributeValueResponse;
using ostrel_rmf::RMBaseTable;
using ostrel_rmf::RMEnumResourcesResponse;

namespace {

// A table the family needs and the class did not give: answered as a framework error.
[[noreturn]] void throwNoTable(const char* what) {
    // The exception type matters: getClassAttributeValues catches CErrorException, so a missing
    // table is answered to the client like a failed read. The text in what replaces %1$s in the
    // internal-error message.
    cu_error_t* err = nullptr;
    const rm_common_error_t* internal = rm_get_common_error(RM_COMMON_ERR_INTERNAL);
    cu_pkg_error_1(&err, internal->error_id, nullptr, internal->msg_cat, internal->msg_set,
                   internal->msg_num, "%1$s", what);
    throw ostrel_base::CErrorException(err);
}
}  // namespace

// params is kept by reference, so it must outlive the control point. The bitmaps are sized from
// its counts and rounded up to whole bytes: 10 persistent attributes give 2 bytes, so ids 10 to 15
// pass the bitmap's own range check although no attribute has them. The attribute table, not the
// bitmap, therefore decides whether an id is valid.
FamilyRccp::FamilyRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp,
                       const FamilyClassParams& params)
    : ostrel_rmf::RMRccp(className, objectType, rmcp),
      params_(params),
      notified_(params.persClassAttrCount),
      monitored_(params.dynClassAttrCount) {
    ostrel_rmf::RMClassDefinitions d;
    d.persClassAttrs = params.persClassAttrs;
    d.persClassAttrCount = params.persClassAttrCount;
    d.dynClassAttrs = params.dynClassAttrs;
    d.dynClassAttrCount = params.dynClassAttrCount;
    d.persResAttrs = params.persResAttrs;
    d.persResAttrCount = params.persResAttrCount;
    d.dynResAttrs = params.dynResAttrs;
    d.dynResAttrCount = params.dynResAttrCount;
    setClassDefinitions(d);
}

FamilyRccp::~FamilyRccp() = default;

// With the base name "TolmCtrlRccp" and the operation "enumerateResources" this gives
// "TolmCtrlRccp::enumerateResources"; a NULL base name leaves "::enumerateResources".
std::string FamilyRccp::logName(const char* operation) const {
    return familyLogName(params_.rccpLogName, operation);
}

// Each bitmap is cleared under its own lock, so the two calls are not one atomic step: a handler
// running in between would see notification off and monitoring still on.
void FamilyRccp::clearClassBitmaps() {
    notified_.clearAll();
    monitored_.clearAll();
}

// A negative id or one beyond the bitmap gives false, not an error. The answer is a snapshot,
// since another handler may switch the bit as soon as the lock is released.
bool FamilyRccp::isClassAttrNotified(int32_t id) const { return notified_.test(id); }

bool FamilyRccp::isClassAttrMonitored(int32_t id) const { return monitored_.test(id); }

// ---- A: class read ------------------------------------------------------------------------

void FamilyRccp::getClassAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                         uint32_t count) {
    // Works in two passes: refused ids are answered at once, the others are queued and read
    // together from row 0 of the class table. readList, names and values run in parallel, so
    // position k is the same attribute in each. For the ids 2, 99, 2 in a table of 10, the errors
    // for 99 and for the second 2 go out first, then the value of the first 2.
    const uint32_t P = params_.persClassAttrCount;
    std::vector<rm_attribute_value_t> readList;
    std::vector<const char*> names;
    std::vector<bool> seen(P, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        // Recorded before the id is checked, so refused ids are traced too; the cast turns an id
        // of -1 into 4294967295.
        if (params_.traceClassRead >= 0)
            traceIdValue(TraceInfo, params_.traceClassRead, static_cast<uint32_t>(id));
        nimba::ErrorPtr err;
        const bool valid = isValidAttrId(params_.persClassAttrs, P, id);
        // The validity test must come first: seen and the attribute table are indexed with id in
        // the next branch.
        if (!valid) {
            err.reset(pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "getClassAttributeValues", 0));
        } else if (seen[id]) {
            err.reset(pkg_error(kErrAttrRepeated, kMsgAttrRepeated, "getClassAttributeValues", 0,
                                params_.persClassAttrs[id].name));
        }
        if (err) {
            response->error(id, err.get());
        } else {
            rm_attribute_value_t entry{};
            entry.rm_attribute_id = id;
            entry.rm_data_type = params_.persClassAttrs[id].data_type;
            readList.push_back(entry);
            names.push_back(params_.persClassAttrs[id].name);
        }
        // Only a valid id may index seen, which has one slot per entry of the table.
        if (valid) seen[id] = true;
    }
    if (!readList.empty()) {
        std::vector<qz_value_t> values(readList.size());
        try {
            RMBaseTable* table = getClassTable();
            if (table == nullptr) throwNoTable("class table");
            table->getFieldsByIndex(0, static_cast<uint32_t>(names.size()), names.data(),
                                    values.data());
        } catch (const ostrel_base::CErrorException& e) {
            nimba::ErrorPtr err = familyCaughtError(e, logName("getClassAttributeValues"),
                                                    params_.logCaughtExceptions);
            // The read is one call for all queued ids, so its failure is the answer for each of
            // them; ids refused in the first pass already have their own error.
            for (const auto& entry : readList) response->error(entry.rm_attribute_id, err.get());
            response->done();
            return;
        }
        // Each value is freed right after its own call, so values() must have finished with a
        // pointer value by the time it returns.
        for (size_t k = 0; k < readList.size(); ++k) {
            readList[k].rm_value = values[k];
            response->values(&readList[k], 1);
            freeAnsweredValue(readList[k].rm_data_type, values[k]);
        }
    }
    response->done();
}

// ---- B: class write -----------------------------------------------------------------------

void FamilyRccp::setClassAttributeValues(RMAttributeIdResponse* response,
                                         const rm_attribute_value_t* values, uint32_t count) {
    // Accepted elements are collected in parallel lists and written by one update of row 0. This
    // method gives an explicit result to a refused element, or to every accepted one when the
    // update fails.
    const uint32_t P = params_.persClassAttrCount;
    std::vector<const char*> names;
    std::vector<const qz_value_t*> valuePtrs;
    std::vector<qz_data_type_t> types;
    std::vector<int32_t> writtenIds;
    std::vector<rm_attribute_value_t> notifyList;
    std::vector<bool> seen(P, false);
    for (uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value_t& element = values[i];
        const int32_t id = element.rm_attribute_id;
        if (params_.traceClassWrite >= 0)
            traceIdValue(TraceInfo, params_.traceClassWrite, static_cast<uint32_t>(id));
        nimba::ErrorPtr err;
        // The first test that fails picks the error, so a read-only attribute sent with a wrong
        // data type is answered as read-only. The table test has to lead because the later ones
        // index with id.
        if (!isValidAttrId(params_.persClassAttrs, P, id)) {
            err.reset(pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "setClassAttributeValues", 0));
        } else if (seen[id]) {
            err.reset(pkg_error(kErrAttrRepeated, kMsgAttrRepeated, "setClassAttributeValues", 0,
                                params_.persClassAttrs[id].name));
        } else if ((params_.persClassAttrs[id].properties & RM_ATTR_READ_ONLY) != 0) {
            err.reset(pkg_common_error(RM_COMMON_ERR_READ_ONLY, "setClassAttributeValues", 0));
        } else if (element.rm_data_type != params_.persClassAttrs[id].data_type) {
            err.reset(pkg_common_error(RM_COMMON_ERR_DATA_TYPE, "setClassAttributeValues", 0));
        }
        if (err) {
            response->result(id, err.get());
            continue;
        }
        // Only accepted elements count as seen: after an element refused for its data type, a
        // later one for the same id with the right type is still written.
        seen[id] = true;
        names.push_back(params_.persClassAttrs[id].name);
        // Points into the caller's array without copying, so values must stay unchanged until
        // updateFieldsByIndex has returned.
        valuePtrs.push_back(&element.rm_value);
        types.push_back(element.rm_data_type);
        writtenIds.push_back(id);
        // Decided before the write, so a client that enables notification while the update runs is
        // not served from this list. The copied element shares any pointer value with the request,
        // which is why nothing in notifyList is freed here.
        if (isClassAttrNotified(id)) notifyList.push_back(element);
    }
    if (!names.empty()) {
        try {
            RMBaseTable* table = getClassTable();
            if (table == nullptr) throwNoTable("class table");
            table->updateFieldsByIndex(0, static_cast<uint32_t>(names.size()), names.data(),
                                       valuePtrs.data(), types.data());
        } catch (const std::exception& e) {
            nimba::ErrorPtr err = familyCaughtError(e, logName("setClassAttributeValues"),
                                                    params_.logCaughtExceptions);
            for (int32_t id : writtenIds) response->result(id, err.get());
            // The emptied lists also serve as the failure flag: without them the code after done()
            // would announce values that were not stored and report a ConfigChanged.
            names.clear();
            notifyList.clear();
        }
    }
    // The request is completed first, so the client's answer does not wait for the notifications.
    response->done();
    if (!notifyList.empty())
        notifyPersistentClassAttrsModified(notifyList.data(),
                                           static_cast<uint32_t>(notifyList.size()));
    // names is still filled only when at least one element was accepted and the update succeeded.
    if (!names.empty()) reportClassConfigChanged();
}

// ---- C, D: notification -------------------------------------------------------------------

void FamilyRccp::enablePersClassAttrsNotification(RMAttributeValueResponse* response,
                                                  const int32_t* ids, uint32_t count) {
    // reportPersAttributeValues tests notified_ again and drops ids whose bit is clear, so this
    // works only because enableBits sets the bits before it calls the report. The report captures
    // response by reference and must therefore run before this method returns.
    enableBits(
        response, ids, count, notified_,
        [this](int32_t id) -> cu_error_t* {
            return isValidAttrId(params_.persClassAttrs, params_.persClassAttrCount, id)
                       ? nullptr
                       : pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID,
                                          "enablePersClassAttrsNotification", 0);
        },
        [&](const int32_t* on, uint32_t n) { reportPersAttributeValues(on, n, response); },
        logName("enablePersClassAttrsNotification"));
}

void FamilyRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* response,
                                                   const int32_t* ids, uint32_t count) {
    // The check looks at the table alone, so disabling an attribute whose notification is already
    // off is accepted and changes nothing.
    clearBits(response, ids, count, notified_, [this](int32_t id) -> cu_error_t* {
        return isValidAttrId(params_.persClassAttrs, params_.persClassAttrCount, id)
                   ? nullptr
                   : pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID,
                                      "disablePersClassAttrsNotification", 0);
    });
}

// ---- E, F: monitoring ---------------------------------------------------------------------

void FamilyRccp::startMonitoringClassAttrs(RMAttributeValueResponse* response,
                                           const rm_monitoring_data_t* items, uint32_t count) {
    // As with notification, the bits have to be set before the report runs, because
    // reportDynAttributeValues skips ids that are not monitored.
    startBits(
        response, items, count, params_.dynClassAttrCount, monitored_,
        [this](int32_t id) -> cu_error_t* {
            return isValidAttrId(params_.dynClassAttrs, params_.dynClassAttrCount, id)
                       ? nullptr
                       : pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "startMonitoringClassAttrs",
                                          0);
        },
        [&](const int32_t* on, uint32_t n) { reportDynAttributeValues(on, n, response); });
}

void FamilyRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                          uint32_t count) {
    clearBits(response, ids, count, monitored_, [this](int32_t id) -> cu_error_t* {
        return isValidAttrId(params_.dynClassAttrs, params_.dynClassAttrCount, id)
                   ? nullptr
                   : pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "stopMonitoringClassAttrs", 0);
    });
}

// ---- G, H: reports ------------------------------------------------------------------------

void FamilyRccp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                          RMAttributeValueResponse* response) {
    // Ids that are invalid, repeated or not monitored are skipped without an error: for the ids 0,
    // 0, 1 with only 0 monitored, the list gets one entry. Each entry carries the fixed value 1,
    // so no table is read and nothing needs freeing.
    const uint32_t D = params_.dynClassAttrCount;
    std::vector<rm_attribute_value_t> list;
    std::vector<bool> taken(D, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (!isValidAttrId(params_.dynClassAttrs, D, id) || taken[id] || !isClassAttrMonitored(id))
            continue;
        taken[id] = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = params_.dynClassAttrs[id].data_type;
        v.rm_value.val_int32 = 1;
        list.push_back(v);
    }
    // With nothing to report the response is left untouched; completing it is the caller's task in
    // either case.
    if (list.empty()) return;
    if (response != nullptr)
        response->values(list.data(), static_cast<uint32_t>(list.size()));
    else
        notifyDynamicClassAttrsModified(list.data(), static_cast<uint32_t>(list.size()));
}

void FamilyRccp::reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                           RMAttributeValueResponse* response) {
    // Filters like reportDynAttributeValues, but against notified_, and then reads the current
    // values from row 0 of the class table in one call.
    const uint32_t P = params_.persClassAttrCount;
    std::vector<rm_attribute_value_t> list;
    std::vector<const char*> names;
    std::vector<bool> taken(P, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (!isValidAttrId(params_.persClassAttrs, P, id) || taken[id] || !isClassAttrNotified(id))
            continue;
        taken[id] = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = params_.persClassAttrs[id].data_type;
        list.push_back(v);
        names.push_back(params_.persClassAttrs[id].name);
    }
    if (list.empty()) return;
    std::vector<qz_value_t> values(list.size());
    // Nothing is caught here. On the enable path enableBits traces the exception and still
    // completes the response; any other caller has to expect it.
    RMBaseTable* table = getClassTable();
    if (table == nullptr) throwNoTable("class table");
    table->getFieldsByIndex(0, static_cast<uint32_t>(names.size()), names.data(), values.data());
    for (size_t k = 0; k < list.size(); ++k) list[k].rm_value = values[k];
    if (response != nullptr)
        response->values(list.data(), static_cast<uint32_t>(list.size()));
    else
        notifyPersistentClassAttrsModified(list.data(), static_cast<uint32_t>(list.size()));
    // The entries hold the same pointers the table read returned, so they may be freed only after
    // the response or the notification has used them.
    for (const auto& v : list) freeAnsweredValue(v.rm_data_type, v.rm_value);
}

// The NULL response turns the report into a notification, and the filter in
// reportDynAttributeValues keeps it silent while no client monitors id 0.
void FamilyRccp::reportResourceDefined() {
    const int32_t id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
}

void FamilyRccp::reportResourceUndefined() {
    const int32_t id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
}

void FamilyRccp::reportClassConfigChanged() {
    const int32_t id = params_.classConfigChangedId;
    // This test only saves work; reportDynAttributeValues repeats it, so monitoring that stops in
    // between simply yields no notification.
    if (isClassAttrMonitored(id)) reportDynAttributeValues(&id, 1, nullptr);
}

// ---- I, J, K: listing and validation -------------------------------------------------------

void FamilyRccp::listRows(RMEnumResourcesResponse* response, RMBaseTable* table) {
    // The row count is taken once, which holds because listSelected passes its own snapshot and
    // not the live table.
    std::unique_ptr<ostrel_rmf::RMRowSelection> rows(table->getMetadata());
    const uint32_t n = rows->getCount();
    for (uint32_t i = 0; i < n; ++i) {
        qz_resource_handle_t* handle = nullptr;
        table->getFieldsByIndexV(i, 1, "ResourceHandle", &handle);
        // The copy is freed also when the response cannot take it.
        struct HandleCopy {
            qz_resource_handle_t* handle;
            ~HandleCopy() {
                qz_value_t v{};
                v.ptr_rsrc_handle = handle;
                freeAnsweredValue(QZ_RSRC_HANDLE_PTR, v);
            }
        } copy{handle};
        response->addHandle(handle);
    }
}

void FamilyRccp::enumerateResources(RMEnumResourcesResponse* response) {
    listSelected(response, nullptr, "enumerateResources");
}

void FamilyRccp::enumerateSelectResources(RMEnumResourcesResponse* response, const char* select) {
    listSelected(response, select, "enumerateSelectResources");
}

void FamilyRccp::listSelected(RMEnumResourcesResponse* response, const char* select,
                              const char* op) {
    // Declared outside the try block so that the handler below can close a snapshot that was
    // opened before the failure.
    RMBaseTable* sub = nullptr;
    ostrel_rmf::RMTree* tree = nullptr;
    try {
        RMBaseTable* table = getResourceTable();
        if (table == nullptr) throwNoTable("resource table");
        // Fetched and checked before the snapshot is opened: whenever sub is not NULL, tree can be
        // used to close it.
        tree = getRmcp()->getTree();
        if (tree == nullptr) throwNoTable("registry tree");
        // The handles come from a snapshot: rows that other requests delete meanwhile do not
        // shift the rows still to be read. A selection works over the table's view: rows
        // outside the table's own selection are never seen, whatever the client's string says.
        const char* columns[] = {"ResourceHandle"};
        // One column is enough, as listRows reads nothing but the handle.
        sub = table->select(columns, 1, select);
        listRows(response, sub);
        tree->closeTable(sub);
        // Marks the snapshot as closed, so the catch block does not close it again.
        sub = nullptr;
    } catch (const std::exception& e) {
        if (sub != nullptr) tree->closeTable(sub);
        nimba::ErrorPtr err = familyCaughtError(e, logName(op), params_.logCaughtExceptions);
        // Handles added before the failure are not withdrawn; error() takes the place of done() as
        // the last call on the response.
        response->error(err.get());
        return;
    }
    response->done();
}

bool FamilyRccp::readResourceRows(const ostrel_rmf::RMRowRead& read, ostrel_rmf::RMRowSink& sink) {
    return readTableRows(read, sink);
}

void FamilyRccp::validateResourceHandles(ostrel_rmf::RMValidateResourceHandlesResponse* response,
                                         const qz_resource_handle_t* handles, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        nimba::ErrorPtr err;
        // A handle counts as valid when a control point is found for it. In that case err stays
        // empty and the result carries a NULL error, so every handle gets one result, in request
        // order.
        if (findRcpByHandle(&handles[i]) == nullptr)
            err.reset(pkg_common_error(RM_COMMON_ERR_BAD_HANDLE, "validateResourceHandles", 0));
        response->result(&handles[i], err.get());
    }
    response->done();
}

// ---- L ------------------------------------------------------------------------------------

void FamilyRccp::refreshConfig(ostrel_rmf::RMSimpleResponse* response) { response->done(nullptr); }

// There is nothing to do on an election, so the request is completed at once, with NULL for no
// error.
void FamilyRccp::coordinatorElected(ostrel_rmf::RMSimpleResponse* response) {
    response->done(nullptr);
}

}  // namespace tolmrm
