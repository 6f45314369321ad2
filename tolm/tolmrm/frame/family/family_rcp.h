// The resource half of the request-handler family: the resource control point operations
// every class of both daemons answers in the same way, in terms of its class's
// FamilyClassParams. Every read and write goes to the resource's row of the class's resource
// table, found by its ResourceHandle; nothing is cached.
//
//   M getAttributeValues                      N enablePersResourceAttrsNotification
//   O disablePersResourceAttrsNotification    P startMonitoringResourceAttrs
//   Q stopMonitoringResourceAttrs             R reportDynAttributeValues
//   S reportPersAttributeValues
//
// setAttributeValues is the class's own; it keeps the family's order: the response is
// completed, then the notification of the written attributes goes out, then the ConfigChanged
// pulse (configChangedPulse()).
//
// The values of dynamic attributes come from dynamicValue(), which a class overrides; the
// default answers the ConfigChanged word for id 0. dynamicValue answers the current value
// whether the attribute is monitored or not: a read of many resources takes it without
// starting monitoring (currentDynamicValue).
//
// Threads: each of the two bitmaps has its own mutex (LockedBitmap), never held while calling
// out. The ConfigChanged pulse is one step under its own mutex (word 1, report, word 0).
#pragma once

#include <atomic>
#include <vector>

#include "frame/family/family_params.h"
#include "frame/family/family_rccp.h"
#include "rmf/rcp.h"

namespace tolmrm {

class FamilyRcp : public ostrel_rmf::RMRcp {
  public:
    // Registers with rccp; both bitmaps start all zero, the ConfigChanged word 0.
    FamilyRcp(const qz_resource_handle_t& handle, FamilyRccp* rccp, uint32_t variety);
    ~FamilyRcp() override;

    void getAttributeValues(ostrel_rmf::RMAttributeValueResponse* response, const int32_t* ids,
                            uint32_t count) override;
    void enablePersResourceAttrsNotification(ostrel_rmf::RMAttributeValueResponse* response,
                                             const int32_t* ids, uint32_t count) override;
    void disablePersResourceAttrsNotification(ostrel_rmf::RMAttributeIdResponse* response,
                                              const int32_t* ids, uint32_t count) override;
    void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                   ostrel_rmf::RMAttributeValueResponse* response) override;
    void startMonitoringResourceAttrs(ostrel_rmf::RMAttributeValueResponse* response,
                                      const rm_monitoring_data_t* items, uint32_t count) override;
    void stopMonitoringResourceAttrs(ostrel_rmf::RMAttributeIdResponse* response,
                                     const int32_t* ids, uint32_t count) override;
    void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                  ostrel_rmf::RMAttributeValueResponse* response) override;
    // Every dynamic value of the family is kept current in the object (dynamicValue answers
    // it whether monitored or not), so it is read without monitoring; false for an id outside
    // the table or of another variety, whose monitoring would answer no value either.
    bool currentDynamicValue(int32_t id, const ostrel_rmf::RMValueTake& take) override;

    // The resource's configuration changed: while ConfigChanged (id 0) is monitored, the word
    // becomes 1, ConfigChanged is reported without a response, and the word goes back to 0.
    void configChangedPulse();
    uint32_t configChangedWord() const { return configChanged_.load(); }

    bool isResourceAttrNotified(int32_t id) const;
    bool isResourceAttrMonitored(int32_t id) const;

    FamilyRccp* familyRccp() const { return rccp_; }
    const FamilyClassParams& familyParams() const { return rccp_->familyParams(); }

  protected:
    // The value of dynamic attribute id for a report. *freeAfter: the value is freed after it
    // was answered (a copy made for the report); false for values the resource keeps. The
    // default answers the ConfigChanged word for id 0 and 0 otherwise.
    virtual qz_value_t dynamicValue(int32_t id, bool* freeAfter);

    // Reads n columns of this resource's row (by its handle) into values; stored (optional)
    // gets 1 for each cell that was written, 0 for one that reads as its default or as not
    // stored. Throws as the registry does.
    void readOwnRow(uint32_t n, const char* const names[], qz_value_t values[],
                    int stored[] = nullptr);
    // Writes n columns of this resource's row in one change; throws as the registry does.
    void writeOwnRow(uint32_t n, const char* const names[], const qz_value_t* const values[],
                     const qz_data_type_t types[]);

    std::string logName(const char* operation) const;

    // The checks of one element of a write of persistent attributes, in their order: the id
    // (RM_COMMON_ERR_BAD_ATTR_ID), given twice (seen; 2655-002), the variety
    // (RM_COMMON_ERR_VARIETY), read-only (RM_COMMON_ERR_READ_ONLY), the data type
    // (RM_COMMON_ERR_DATA_TYPE). NULL when it may be written.
    cu_error_t* checkWrite(const std::vector<bool>& seen, const rm_attribute_value_t& element,
                           const char* functionName) const;
    // Writes the checked elements in one change of the row, completes the response, notifies
    // the written attributes whose notification is on, and pulses ConfigChanged. A failed
    // write answers its error for every element.
    void writeAndComplete(ostrel_rmf::RMAttributeIdResponse* response,
                          std::vector<rm_attribute_value_t> written);

  private:
    FamilyRccp* rccp_;
    LockedBitmap notified_;
    LockedBitmap monitored_;
    nimba::Mutex pulseMutex_;  // makes one ConfigChanged pulse one step
    std::atomic<uint32_t> configChanged_{0};
};

}  // namespace tolmrm
