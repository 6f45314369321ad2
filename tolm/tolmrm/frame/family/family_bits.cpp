// Notification and monitoring bits of the request-handler family (see family_bits.h).
#include "frame/family/family_bits.h"

#include <exception>
#include <vector>

#include "frame/daemon_helpers.h"

namespace tolmrm {

// Applies a request's attribute ids to a shared bitmap and answers the client through its response
// object. Each id is first passed to the check callback, and a refused id gets its own error
// without stopping the rest. The enabling and starting functions collect accepted ids and report
// them in one call before completing the response, while clearing reports nothing. Enabling
// reports just the ids for which set answers true, and a report that throws a standard exception
// is traced.
void enableBits(ostrel_rmf::RMAttributeValueResponse* response, const int32_t* ids, uint32_t count,
                LockedBitmap& bits, const IdCheck& check, const BitReport& report,
                const std::string& logName) {
    std::vector<int32_t> enabled;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        nimba::ErrorPtr err(check(id));
        if (err) {
            response->error(id, err.get());
            continue;
        }
        if (bits.set(id)) enabled.push_back(id);
    }
    if (!enabled.empty()) {
        try {
            report(enabled.data(), static_cast<uint32_t>(enabled.size()));
        } catch (const std::exception& e) {
            // The attributes stay enabled; the client still gets its completion.
            tolmrminfo_trace("%s: report failed: %s", logName.c_str(), e.what());
        }
    }
    response->done();
}

void startBits(ostrel_rmf::RMAttributeValueResponse* response, const rm_monitoring_data_t* items,
               uint32_t count, uint32_t attrCount, LockedBitmap& bits, const IdCheck& check,
               const BitReport& report) {
    std::vector<int32_t> started;
    // Marks ids already collected in this request, so items 3, 5, 3 report 3 and 5 once each. It
    // is indexed by id, so check must refuse ids outside 0 to attrCount - 1.
    std::vector<bool> taken(attrCount, false);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = items[i].rm_attribute_id;
        nimba::ErrorPtr err(check(id));
        if (err) {
            response->error(id, err.get());
            continue;
        }
        bits.set(id);
        if (!taken[id]) {
            taken[id] = true;
            started.push_back(id);
        }
    }
    if (!started.empty()) report(started.data(), static_cast<uint32_t>(started.size()));
    response->done();
}

void clearBits(ostrel_rmf::RMAttributeIdResponse* response, const int32_t* ids, uint32_t count,
               LockedBitmap& bits, const IdCheck& check) {
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        nimba::ErrorPtr err(check(id));
        if (!err) bits.clear(id);
        // Every id gets a result, repeated ones included; a null error tells the client that the
        // bit was cleared.
        response->result(id, err.get());
    }
    response->done();
}

}  // namespace tolmrm
