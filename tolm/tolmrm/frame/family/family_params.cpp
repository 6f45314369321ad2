// Shared pieces of the request-handler family: the freeing rule of answered values and the
// answer to a caught exception.
#include "frame/family/family_params.h"

#include "frame/daemon_helpers.h"
#include "qz/values.h"
#include "rmf/exceptions.h"

namespace tolmrm {

void freeAnsweredValue(qz_data_type_t type, qz_value_t value) {
    if (type < 0 || type >= QZ_DATA_TYPE_COUNT) return;
    if ((cu_dtc_table_1[type].flags & CU_DTC_PTR) == 0) return;
    qz_value_free(type, value);  // knows the shared empty array
}

std::string familyLogName(const char* base, const char* operation) {
    std::string name = base != nullptr ? base : "";
    name += "::";
    name += operation;
    return name;
}

nimba::ErrorPtr familyCaughtError(const std::exception& e, const std::string& logName, bool log) {
    if (log) return logCaughtError(logName.c_str(), e);
    return nimba::ErrorPtr(ostrel_rmf::RMMapExceptionToError(e));
}

}  // namespace tolmrm
