// The class half of the request-handler family: the class control point operations every
// class of both daemons answers in the same way, written once in terms of the class's
// FamilyClassParams. A class derives from FamilyRccp, answers getClassTable() and opens its
// resource table (setResourceTable), and overrides only what its own definition departs from.
//
//   A getClassAttributeValues     B setClassAttributeValues
//   C enablePersClassAttrsNotification   D disablePersClassAttrsNotification
//   E startMonitoringClassAttrs   F stopMonitoringClassAttrs
//   G reportDynAttributeValues    H reportPersAttributeValues
//   I enumerateResources          J enumerateSelectResources
//   K validateResourceHandles     L refreshConfig, coordinatorElected
//
// Every error is handed to the response and released; an attribute or handle in error does
// not stop the rest of the request. The reports called without a response become the
// framework's notifications, and only for attributes a client asked for.
//
// Threads: handlers of one class may run at the same time; each of the two bitmaps has its own
// mutex (LockedBitmap), never held while the family calls out (registry, response,
// notifications).
#pragma once

#include "frame/family/family_params.h"
#include "rmf/rccp.h"
#include "rmf/registry.h"

namespace tolmrm {

class FamilyRccp : public ostrel_rmf::RMRccp {
  public:
    // Hands the params' tables to the framework; both bitmaps start all zero.
    FamilyRccp(const char* className, rm_object_type objectType, ostrel_rmf::RMRmcp* rmcp,
               const FamilyClassParams& params);
    ~FamilyRccp() override;

    void enumerateResources(ostrel_rmf::RMEnumResourcesResponse* response) override;
    // select is only ever a row filter of this class's resource table: the table's own
    // selection (when it was opened with one) always applies as well.
    void enumerateSelectResources(ostrel_rmf::RMEnumResourcesResponse* response,
                                  const char* select) override;
    void validateResourceHandles(ostrel_rmf::RMValidateResourceHandlesResponse* response,
                                 const qz_resource_handle_t* handles, uint32_t count) override;
    void refreshConfig(ostrel_rmf::RMSimpleResponse* response) override;
    void getClassAttributeValues(ostrel_rmf::RMAttributeValueResponse* response, const int32_t* ids,
                                 uint32_t count) override;
    void setClassAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                                 const rm_attribute_value_t* values, uint32_t count) override;
    void enablePersClassAttrsNotification(ostrel_rmf::RMAttributeValueResponse* response,
                                          const int32_t* ids, uint32_t count) override;
    void disablePersClassAttrsNotification(ostrel_rmf::RMAttributeIdResponse* response,
                                           const int32_t* ids, uint32_t count) override;
    void reportPersAttributeValues(const int32_t* ids, uint32_t count,
                                   ostrel_rmf::RMAttributeValueResponse* response) override;
    void startMonitoringClassAttrs(ostrel_rmf::RMAttributeValueResponse* response,
                                   const rm_monitoring_data_t* items, uint32_t count) override;
    void stopMonitoringClassAttrs(ostrel_rmf::RMAttributeIdResponse* response, const int32_t* ids,
                                  uint32_t count) override;
    void reportDynAttributeValues(const int32_t* ids, uint32_t count,
                                  ostrel_rmf::RMAttributeValueResponse* response) override;
    void coordinatorElected(ostrel_rmf::RMSimpleResponse* response) override;
    // The family lists its resource table's rows and reads every persistent resource attribute
    // from its resource's row as stored, so a read of many resources is one pass of the table
    // (readTableRows); false for a class without a resource table.
    bool readResourceRows(const ostrel_rmf::RMRowRead& read, ostrel_rmf::RMRowSink& sink) override;

    const FamilyClassParams& familyParams() const { return params_; }

    // Reports without a response, as the class Parts use them: ResourceDefined (id 0) after a
    // define, ResourceUndefined (id 1) after an undefine, ConfigChanged after a class write.
    void reportResourceDefined();
    void reportResourceUndefined();
    void reportClassConfigChanged();

    bool isClassAttrNotified(int32_t id) const;
    bool isClassAttrMonitored(int32_t id) const;

  protected:
    // Both bitmaps back to all zero (constructors of derived classes).
    void clearClassBitmaps();

  private:
    std::string logName(const char* operation) const;
    void listRows(ostrel_rmf::RMEnumResourcesResponse* response, ostrel_rmf::RMBaseTable* table);
    // Lists the handles of the rows select matches (NULL: every row) from a snapshot of the
    // resource table; op names the handler in the error it answers.
    void listSelected(ostrel_rmf::RMEnumResourcesResponse* response, const char* select,
                      const char* op);

    const FamilyClassParams& params_;
    LockedBitmap notified_;
    LockedBitmap monitored_;
};

}  // namespace tolmrm
