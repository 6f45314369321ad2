// Packages the framework's common errors from the common-error table of libqz_rm.
#include "common_error.h"

#include "rm/rm.h"

namespace ostrel_rmf::detail {

// Builds records for the framework's common errors and answers whole requests with them.
// commonError() looks up the message catalogue entry of an id and packages it into a record that
// the returned pointer owns. The notSupported helpers each make one such record, lend it to the
// response for every requested id in the caller's order, and then call done(). A count of 0
// therefore produces done() alone.
nimba::ErrorPtr commonError(int id) {
    const rm_common_error_t* e = rm_get_common_error(id);
    cu_error_t* err = nullptr;
    if (cu_pkg_error_1(&err, id, nullptr, e->msg_cat, e->msg_set, e->msg_num, e->msg_default) !=
        0) {
        return nullptr;
    }
    return nimba::ErrorPtr(err);
}

void notSupportedEach(RMAttributeValueResponse* response, const int32_t* ids, uint32_t count) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    // All ids share the one record. It stays owned here and is released only when the function
    // returns, after done().
    for (uint32_t i = 0; i < count; ++i) response->error(ids[i], err.get());
    response->done();
}

void notSupportedEach(RMAttributeIdResponse* response, const int32_t* ids, uint32_t count) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    for (uint32_t i = 0; i < count; ++i) response->result(ids[i], err.get());
    response->done();
}

void notSupportedEach(RMAttributeIdResponse* response, const rm_attribute_value_t* values,
                      uint32_t count) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    // Only the id of each value is used; the data to be written is not looked at.
    for (uint32_t i = 0; i < count; ++i) response->result(values[i].rm_attribute_id, err.get());
    response->done();
}

void notSupportedEach(RMAttributeValueResponse* response, const rm_monitoring_data_t* items,
                      uint32_t count) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    for (uint32_t i = 0; i < count; ++i) response->error(items[i].rm_attribute_id, err.get());
    response->done();
}

void notSupportedAction(RMActionResponse* response, int32_t index) {
    nimba::ErrorPtr err = commonError(RM_COMMON_ERR_NOT_SUPPORTED);
    response->error(index, err.get());
    response->done();
}

}  // namespace ostrel_rmf::detail
