// The resource control point operations of the request-handler family (see family_rcp.h).
#include "frame/family/family_rcp.h"

#include <exception>
#include <memory>

#include "frame/daemon_helpers.h"
#include "frame/family/family_bits.h"
#include "frame/tolmrm_ids.h"
#include "rmf/exceptions.h"
#include "rmf/registry.h"

namespace tolmrm {

using ostrel_rmf::RMAttributeIdResponse;
using ostrel_rmf::RMAttributeValueResponse;

// rccp must not be NULL, since its params size both bitmaps here, and it must outlive this object,
// which reaches the resource table through it on every read and write.
FamilyRcp::FamilyRcp(const qz_resource_handle_t& handle, FamilyRccp* rccp, uint32_t variety)
    : ostrel_rmf::RMRcp(handle, rccp, variety),
      rccp_(rccp),
      notified_(rccp->familyParams().persResAttrCount),
      monitored_(rccp->familyParams().dynResAttrCount) {}

FamilyRcp::~FamilyRcp() = default;

std::string FamilyRcp::logName(const char* operation) const {
    return familyLogName(familyParams().rcpLogName, operation);
}

// False also for an id outside the bitmap. As in the class half, the bit may change as soon as the
// call has returned.
bool FamilyRcp::isResourceAttrNotified(int32_t id) const { return notified_.test(id); }

bool FamilyRcp::isResourceAttrMonitored(int32_t id) const { return monitored_.test(id); }

// Finds the row by this resource's handle, not by an index, so rows added or deleted elsewhere do
// not matter. values[k] receives the column names[k], so both arrays need n entries. Callers pass
// the values they read to freeAnsweredValue after use.
void FamilyRcp::readOwnRow(uint32_t n, const char* const names[], qz_value_t values[],
                           int stored[]) {
    ostrel_rmf::RMBaseTable* table = rccp_->getResourceTable();
    if (table == nullptr) throw ostrel_rmf::RMOperError(__func__, __LINE__, __FILE__, "no table");
    qz_value_t key{};
    // The cast is needed because the value union holds a non-const pointer. The key only borrows
    // the control point's handle and must not be freed.
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
    table->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, n, names, values, stored);
}

// The counterpart of readOwnRow: names, values and types are parallel arrays of n entries, and the
// values stay the caller's. A missing table throws before anything is written.
void FamilyRcp::writeOwnRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                            const qz_data_type_t types[]) {
    ostrel_rmf::RMBaseTable* table = rccp_->getResourceTable();
    if (table == nullptr) throw ostrel_rmf::RMOperError(__func__, __LINE__, __FILE__, "no table");
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
    table->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, n, names, values, types);
}

// Id 0 gives the ConfigChanged word, which is 1 only while configChangedPulse runs and 0
// otherwise; every other id gives a zeroed value. *freeAfter tells the caller whether it has to
// free the value, and nothing answered here is allocated.
qz_value_t FamilyRcp::dynamicValue(int32_t id, bool* freeAfter) {
    *freeAfter = false;
    qz_value_t v{};
    if (id == 0) v.val_uint32 = configChanged_.load();
    return v;
}

// ---- M: resource read ---------------------------------------------------------------------

void FamilyRcp::getAttributeValues(RMAttributeValueResponse* response, const int32_t* ids,
                                   uint32_t count) {
    const FamilyClassParams& p = familyParams();
    // slots is indexed by attribute id, while takenOrder, names and values are indexed by read
    // position. A repeated id is no error here, unlike in the class read: for the ids 3, 5, 3 two
    // columns are read and three values are answered, in request order.
    const uint32_t PR = p.persResAttrCount;
    std::vector<rm_attribute_value_t> slots(PR);
    std::vector<bool> taken(PR, false);
    std::vector<int32_t> takenOrder;
    std::vector<const char*> names;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (p.traceResRead >= 0) traceIdValue(TraceInfo, p.traceResRead, static_cast<uint32_t>(id));
        nimba::ErrorPtr err;
        // The variety test indexes the table with id, so it may run only once the id is known to
        // be valid.
        if (!isValidAttrId(p.persResAttrs, PR, id))
            err.reset(pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "getAttributeValues", 0));
        else if (!varietyHas(p.persResAttrs[id].variety_mask, getResourceVariety()))
            err.reset(pkg_common_error(RM_COMMON_ERR_VARIETY, "getAttributeValues", 0));
        if (err) {
            response->error(id, err.get());
            continue;
        }
        if (taken[id]) continue;  // answered again below, read once
        taken[id] = true;
        slots[id].rm_attribute_id = id;
        slots[id].rm_data_type = p.persResAttrs[id].data_type;
        takenOrder.push_back(id);
        names.push_back(p.persResAttrs[id].name);
    }
    // When every id was refused, the row is not read and the request just completes.
    if (!takenOrder.empty()) {
        std::vector<qz_value_t> values(takenOrder.size());
        try {
            readOwnRow(static_cast<uint32_t>(names.size()), names.data(), values.data());
        } catch (const ostrel_base::CErrorException& e) {
            // The resource read always logs what it caught.
            nimba::ErrorPtr err = familyCaughtError(e, logName("getAttributeValues"), true);
            for (int32_t id : takenOrder) response->error(id, err.get());
            response->done();
            return;
        }
        // Moves each value from its read position to the slot of its id: with takenOrder 5, 3,
        // values[0] goes to slots[5] and values[1] to slots[3].
        for (size_t k = 0; k < takenOrder.size(); ++k) slots[takenOrder[k]].rm_value = values[k];
        for (uint32_t i = 0; i < count; ++i) {
            const int32_t id = ids[i];
            // The loop runs over the raw request again, so refused ids come by a second time. The
            // range test keeps a bad id from indexing taken; an id refused for its variety is in
            // range but was never taken.
            if (id >= 0 && static_cast<uint32_t>(id) < PR && taken[id])
                response->values(&slots[id], 1);
        }
        // Freed only after the whole loop, because a repeated id is answered from the same slot.
        // Going through takenOrder frees each value exactly once.
        for (int32_t id : takenOrder) freeAnsweredValue(slots[id].rm_data_type, slots[id].rm_value);
    }
    response->done();
}

// ---- N, O: notification -------------------------------------------------------------------

void FamilyRcp::enablePersResourceAttrsNotification(RMAttributeValueResponse* response,
                                                    const int32_t* ids, uint32_t count) {
    const FamilyClassParams& p = familyParams();
    // An id is accepted only if the attribute exists for this resource's variety. Later reports
    // rely on this: they look at the bit and do not test the variety again.
    enableBits(
        response, ids, count, notified_,
        [this, &p](int32_t id) -> cu_error_t* {
            if (!isValidAttrId(p.persResAttrs, p.persResAttrCount, id))
                return pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID,
                                        "enablePersResourceAttrsNotification", 0);
            if (!varietyHas(p.persResAttrs[id].variety_mask, getResourceVariety()))
                return pkg_common_error(RM_COMMON_ERR_VARIETY,
                                        "enablePersResourceAttrsNotification", 0);
            return nullptr;
        },
        [&](const int32_t* on, uint32_t n) { reportPersAttributeValues(on, n, response); },
        logName("enablePersResourceAttrsNotification"));
}

void FamilyRcp::disablePersResourceAttrsNotification(RMAttributeIdResponse* response,
                                                     const int32_t* ids, uint32_t count) {
    const FamilyClassParams& p = familyParams();
    // Applies the same two checks as enabling, so an id that cannot be enabled for this resource
    // is answered with an error here too, not silently ignored.
    clearBits(response, ids, count, notified_, [this, &p](int32_t id) -> cu_error_t* {
        if (!isValidAttrId(p.persResAttrs, p.persResAttrCount, id))
            return pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID,
                                    "disablePersResourceAttrsNotification", 0);
        if (!varietyHas(p.persResAttrs[id].variety_mask, getResourceVariety()))
            return pkg_common_error(RM_COMMON_ERR_VARIETY, "disablePersResourceAttrsNotification",
                                    0);
        return nullptr;
    });
}

// ---- P, Q: monitoring ---------------------------------------------------------------------

void FamilyRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                             const rm_monitoring_data_t* items, uint32_t count) {
    const FamilyClassParams& p = familyParams();
    // The report callback goes through reportDynAttributeValues, which tests monitored_, so
    // startBits has to set the bits before it calls back. The values come from dynamicValue, not
    // from the resource's row.
    startBits(
        response, items, count, p.dynResAttrCount, monitored_,
        [this, &p](int32_t id) -> cu_error_t* {
            if (!isValidAttrId(p.dynResAttrs, p.dynResAttrCount, id))
                return pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "startMonitoringResourceAttrs",
                                        0);
            if (!varietyHas(p.dynResAttrs[id].variety_mask, getResourceVariety()))
                return pkg_common_error(RM_COMMON_ERR_VARIETY, "startMonitoringResourceAttrs", 0);
            return nullptr;
        },
        [&](const int32_t* on, uint32_t n) { reportDynAttributeValues(on, n, response); });
}

void FamilyRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, const int32_t* ids,
                                            uint32_t count) {
    const FamilyClassParams& p = familyParams();
    // Clearing a bit does not hold back a report that has already tested it; such a report still
    // delivers its value.
    clearBits(response, ids, count, monitored_, [this, &p](int32_t id) -> cu_error_t* {
        if (!isValidAttrId(p.dynResAttrs, p.dynResAttrCount, id))
            return pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, "stopMonitoringResourceAttrs", 0);
        if (!varietyHas(p.dynResAttrs[id].variety_mask, getResourceVariety()))
            return pkg_common_error(RM_COMMON_ERR_VARIETY, "stopMonitoringResourceAttrs", 0);
        return nullptr;
    });
}

// ---- R, S: reports ------------------------------------------------------------------------

void FamilyRcp::reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                         RMAttributeValueResponse* response) {
    const FamilyClassParams& p = familyParams();
    // list and freeAfter grow together, so entry k of one belongs to entry k of the other.
    // Invalid, repeated and unmonitored ids are skipped without an error.
    const uint32_t DR = p.dynResAttrCount;
    std::vector<rm_attribute_value_t> list;
    std::vector<bool> freeAfter;
    std::vector<bool> taken(DR, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (!isValidAttrId(p.dynResAttrs, DR, id) || taken[id] || !isResourceAttrMonitored(id))
            continue;
        taken[id] = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = p.dynResAttrs[id].data_type;
        bool release = false;
        // Fetched after the monitored test, so no value is produced for an attribute that will not
        // be reported.
        v.rm_value = dynamicValue(id, &release);
        list.push_back(v);
        freeAfter.push_back(release);
    }
    if (list.empty()) return;
    if (response != nullptr)
        response->values(list.data(), static_cast<uint32_t>(list.size()));
    else
        notifyDynamicResourceAttrsModified(list.data(), static_cast<uint32_t>(list.size()));
    // Freed only after the response or the notification has used the list, and only where
    // dynamicValue asked for it.
    for (size_t k = 0; k < list.size(); ++k)
        if (freeAfter[k]) freeAnsweredValue(list[k].rm_data_type, list[k].rm_value);
}

// Reads one value without regard to monitoring, so it has to test the variety itself, which the
// reports leave to startMonitoringResourceAttrs. False means that this resource has no such
// attribute, and take is then not called.
bool FamilyRcp::currentDynamicValue(int32_t id, const ostrel_rmf::RMValueTake& take) {
    const FamilyClassParams& p = familyParams();
    if (!isValidAttrId(p.dynResAttrs, p.dynResAttrCount, id) ||
        !varietyHas(p.dynResAttrs[id].variety_mask, getResourceVariety()))
        return false;
    const qz_data_type_t type = p.dynResAttrs[id].data_type;
    bool release = false;
    qz_value_t v = dynamicValue(id, &release);
    // Frees the value also when take throws. It refers to v, which is declared earlier and so is
    // still alive when the destructor runs.
    struct Release {
        qz_data_type_t type;
        qz_value_t& value;
        bool release;
        ~Release() {
            if (release) freeAnsweredValue(type, value);
        }
    } owned{type, v, release};
    take(v);
    return true;
}

void FamilyRcp::reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                          RMAttributeValueResponse* response) {
    const FamilyClassParams& p = familyParams();
    // readPositions links the values read to their places in list, because id 0 gets an entry but
    // no column. For the ids 0, 4, 2, all notified, readPositions is 1, 2: values[0] belongs to id
    // 4 and goes to list[1], values[1] belongs to id 2 and goes to list[2].
    const uint32_t PR = p.persResAttrCount;
    std::vector<rm_attribute_value_t> list;
    std::vector<size_t> readPositions;
    std::vector<const char*> names;
    std::vector<bool> taken(PR, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (!isValidAttrId(p.persResAttrs, PR, id) || taken[id] || !isResourceAttrNotified(id))
            continue;
        taken[id] = true;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = p.persResAttrs[id].data_type;
        if (id == 0) {
            // ResourceHandle: this resource's own handle, neither read nor freed.
            v.rm_value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
        } else {
            readPositions.push_back(list.size());
            names.push_back(p.persResAttrs[id].name);
        }
        list.push_back(v);
    }
    if (list.empty()) return;
    // A report of id 0 alone needs no table access.
    if (!names.empty()) {
        std::vector<qz_value_t> values(names.size());
        readOwnRow(static_cast<uint32_t>(names.size()), names.data(), values.data());
        for (size_t k = 0; k < readPositions.size(); ++k)
            list[readPositions[k]].rm_value = values[k];
    }
    if (response != nullptr)
        response->values(list.data(), static_cast<uint32_t>(list.size()));
    else
        notifyPersistentResourceAttrsModified(list.data(), static_cast<uint32_t>(list.size()));
    // Only the entries that were read are freed. The entry of id 0 points to the control point's
    // own handle, and freeing it would leave this object with a dangling pointer.
    for (size_t pos : readPositions) freeAnsweredValue(list[pos].rm_data_type, list[pos].rm_value);
}

// Raises the ConfigChanged word to 1, reports it and lets it fall back to 0. The mutex serializes
// pulses of the same resource; without it, one pulse could reset the word before another had read
// it, and that one would report 0.
void FamilyRcp::configChangedPulse() {
    if (!isResourceAttrMonitored(0)) return;
    nimba::MutexLock lock(pulseMutex_);
    // Resets the word also when the report throws. It is declared after the lock and so destroyed
    // before it, which means the word is 0 again before the next pulse can start.
    struct WordReset {
        std::atomic<uint32_t>& word;
        ~WordReset() { word.store(0); }
    } reset{configChanged_};
    // Must come before the report, which picks up the word through dynamicValue(0).
    configChanged_.store(1);
    const int32_t id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
}

// ---- writes of persistent attributes ------------------------------------------------------

cu_error_t* FamilyRcp::checkWrite(const std::vector<bool>& seen, const rm_attribute_value_t& e,
                                  const char* fn) const {
    // Returns the error for one element of a write request, or NULL when it may be written. The
    // first failing test decides: a repeated id is reported as repeated even if the attribute is
    // read-only as well.
    const FamilyClassParams& p = familyParams();
    const int32_t id = e.rm_attribute_id;
    if (!isValidAttrId(p.persResAttrs, p.persResAttrCount, id))
        return pkg_common_error(RM_COMMON_ERR_BAD_ATTR_ID, fn, 0);
    const RMPersAttrDefs& def = p.persResAttrs[id];
    // The caller keeps seen and marks the ids in it; this method only reads it. An id beyond its
    // size counts as not seen.
    if (static_cast<size_t>(id) < seen.size() && seen[id])
        return pkg_error(kErrAttrRepeated, kMsgAttrRepeated, fn, 0, def.name);
    if (!varietyHas(def.variety_mask, getResourceVariety()))
        return pkg_common_error(RM_COMMON_ERR_VARIETY, fn, 0);
    if ((def.properties & RM_ATTR_READ_ONLY) != 0)
        return pkg_common_error(RM_COMMON_ERR_READ_ONLY, fn, 0);
    if (e.rm_data_type != def.data_type) return pkg_common_error(RM_COMMON_ERR_DATA_TYPE, fn, 0);
    return nullptr;
}

void FamilyRcp::writeAndComplete(RMAttributeIdResponse* response,
                                 std::vector<rm_attribute_value_t> written) {
    // Expects elements that have passed checkWrite, since their ids index the attribute table
    // unchecked. The list is taken by value, so clearing it below does not affect the caller's
    // copy.
    const FamilyClassParams& p = familyParams();
    std::vector<rm_attribute_value_t> notifyList;
    if (!written.empty()) {
        std::vector<const char*> names;
        std::vector<const qz_value_t*> valuePtrs;
        std::vector<qz_data_type_t> types;
        for (const auto& e : written) {
            names.push_back(p.persResAttrs[e.rm_attribute_id].name);
            // Points into written, which must not grow or be cleared before writeOwnRow has
            // returned.
            valuePtrs.push_back(&e.rm_value);
            types.push_back(e.rm_data_type);
        }
        try {
            writeOwnRow(static_cast<uint32_t>(names.size()), names.data(), valuePtrs.data(),
                        types.data());
            // Collected only after the write has succeeded, so a failed write notifies nobody.
            for (const auto& e : written)
                if (isResourceAttrNotified(e.rm_attribute_id)) notifyList.push_back(e);
        } catch (const std::exception& e) {
            nimba::ErrorPtr err(ostrel_rmf::RMMapExceptionToError(e));
            // All elements went into one update, so each gets the same error. Clearing written
            // afterwards also suppresses the ConfigChanged pulse below.
            for (const auto& w : written) response->result(w.rm_attribute_id, err.get());
            written.clear();
        }
    }
    response->done();
    if (!notifyList.empty())
        notifyPersistentResourceAttrsModified(notifyList.data(),
                                              static_cast<uint32_t>(notifyList.size()));
    // One pulse for the whole request, however many attributes were written, and none if nothing
    // was accepted or the write failed.
    if (!written.empty()) configChangedPulse();
}

}  // namespace tolmrm
