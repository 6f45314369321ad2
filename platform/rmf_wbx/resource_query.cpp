// The query of many resources in one request (see resource_query.h).
#include "resource_query.h"

#include <cstring>
#include <map>
#include <set>

#include "event_registry.h"
#include "handler_calls.h"
#include "mc/mc.h"
#include "qz/values.h"
#include "rm/rm.h"

namespace nimba::wbx {

using namespace ostrel_rmf;

namespace {

// Rows are handed on in batches of about this many encoded bytes, or of this many rows.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchRows = 2048;

// One named attribute of the request: a persistent or a dynamic resource attribute.
struct Column {
    std::string name;
    bool dynamic = false;
    int32_t id = -1;
};

int32_t indexOf(const RMPersAttrDefs* d, uint32_t n, const std::string& name) {
    for (uint32_t i = 0; i < n; ++i) {
        if (d[i].name != nullptr && name == d[i].name) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t indexOf(const RMDynAttrDefs* d, uint32_t n, const std::string& name) {
    for (uint32_t i = 0; i < n; ++i) {
        if (d[i].name != nullptr && name == d[i].name) return static_cast<int32_t>(i);
    }
    return -1;
}

// A rough size of a row on the wire, for batching.
size_t rowBytes(const Row& row) {
    size_t n = 32;
    for (const auto& a : row.attrs) {
        n += a.name.size() + 16;
        if (a.value.type() == QZ_CHAR_PTR && a.value.value().ptr_char != nullptr) {
            n += std::strlen(a.value.value().ptr_char);
        } else if (qz_type_is_array(a.value.type()) || a.value.type() == QZ_SD_PTR) {
            n += 256;
        }
    }
    return n;
}

// The handles the class's own listing answers for the request's selection (every resource
// without one), or the listing's error.
ErrorInfo listed(RMRccp* rccp, const Request& q, std::vector<qz_resource_handle_t>* out) {
    auto els = collect<RMEnumResourcesResponse>([&](RMEnumResourcesResponse* r) {
        if (q.select && !q.select->empty()) {
            rccp->enumerateSelectResources(r, q.select->c_str());
        } else {
            rccp->enumerateResources(r);
        }
    });
    if (!els) {
        return errorOf(MC_ENOT_RESPONDING,
                       "The class " + q.className + " did not list its " + "resources in time.");
    }
    for (auto& e : *els) {
        if (e.op == RMResponseOp::AddHandle && e.hasHandle) {
            out->push_back(e.handle);
        } else if (e.error) {
            return fromRecord(e.error.get());
        }
    }
    return {};
}

}  // namespace

ErrorInfo queryResources(RMRccp* rccp, const Request& q, EventRegistry& events,
                         const std::function<void(std::vector<Row>&&)>& emit) {
    const RMClassDefinitions& d = rccp->getClassDefinitions();
    std::vector<Column> columns;
    std::vector<int32_t> persIds, dynIds;
    std::set<int32_t> persSeen, dynSeen;
    for (const auto& n : q.names) {
        Column c;
        c.name = n;
        c.id = indexOf(d.persResAttrs, d.persResAttrCount, n);
        if (c.id < 0) {
            c.dynamic = true;
            c.id = indexOf(d.dynResAttrs, d.dynResAttrCount, n);
        }
        if (c.id < 0) {
            return errorOf(
                RM_COMMON_ERR_BAD_ATTR_ID,
                "The attribute " + n + " is not defined for the class " + q.className + ".");
        }
        if (c.dynamic ? dynSeen.insert(c.id).second : persSeen.insert(c.id).second) {
            (c.dynamic ? dynIds : persIds).push_back(c.id);
        }
        columns.push_back(std::move(c));
    }

    const bool byList = !q.handles.empty();
    std::vector<qz_resource_handle_t> handles;
    if (byList) {
        handles = q.handles;
    } else if (ErrorInfo e = listed(rccp, q, &handles); e.errnum != 0) {
        return e;
    }

    std::vector<Row> batch;
    size_t batchBytes = 0;
    for (const auto& h : handles) {
        Row row;
        row.handle = h;
        RMRcp* rcp = rccp->findAndReserveRcp(&h);
        if (rcp == nullptr) {
            // Gone since the listing: it is not listed. A handle asked for by name is answered.
            if (!byList) continue;
            row.error = errorOf(MC_ERSRC_GONE, "The resource is not defined.");
        } else {
            std::map<int32_t, OwnedValue> pers, dyn;
            try {
                if (!persIds.empty()) {
                    auto els = collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
                        rcp->getAttributeValues(r, persIds.data(),
                                                static_cast<uint32_t>(persIds.size()));
                    });
                    if (!els) {
                        row.error = errorOf(MC_ENOT_RESPONDING,
                                            "The resource did not answer its attributes in time.");
                    } else {
                        for (auto& e : *els) {
                            if (e.op == RMResponseOp::Values) {
                                for (auto& v : e.values) {
                                    qz_data_type_t t = v.value.type();
                                    pers[v.id] = OwnedValue::adopt(t, v.value.release());
                                }
                            } else if (e.error && !row.error) {
                                row.error = fromRecord(e.error.get());
                            }
                        }
                    }
                }
                dyn = events.readDynamic(rcp, dynIds);
            } catch (const std::exception& ex) {
                cu_error_t* err = RMMapExceptionToError(ex);
                if (!row.error) row.error = err ? fromRecord(err) : errorOf(65537, ex.what());
                cu_rel_error_1(err);
            }
            const bool gone = rcp->isDeleted();
            rcp->unreserve();
            // Removed while it was read: as if removed before.
            if (gone && !byList) continue;
            for (const auto& c : columns) {
                auto& from = c.dynamic ? dyn : pers;
                auto it = from.find(c.id);
                if (it == from.end()) continue;
                Attr a;
                a.name = c.name;
                a.id = c.id;
                a.value = OwnedValue::copyOf(it->second.type(), it->second.value());
                row.attrs.push_back(std::move(a));
            }
        }
        batchBytes += rowBytes(row);
        batch.push_back(std::move(row));
        if (batchBytes >= kBatchBytes || batch.size() >= kBatchRows) {
            emit(std::move(batch));
            batch.clear();
            batchBytes = 0;
        }
    }
    if (!batch.empty()) emit(std::move(batch));
    return {};
}

}  // namespace nimba::wbx
