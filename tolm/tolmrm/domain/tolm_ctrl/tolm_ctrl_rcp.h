// The resource control point of XELO.TolmCtrl's one resource. Its reads, notifications,
// monitoring and reports are the family's; setAttributeValues checks each written value:
//   id not an attribute                          RM_COMMON_ERR_BAD_ATTR_ID
//   id written already in this request           kErrAttrRepeated (2655-002 naming it)
//   attribute not of this resource's variety     RM_COMMON_ERR_VARIETY
//   read-only (ResourceHandle, Variety, NodeIDs) RM_COMMON_ERR_READ_ONLY
//   data type differs from the definition        RM_COMMON_ERR_DATA_TYPE
//   AddUnrecognizedNodes > 1                     kErrDomainFailure (2655-054)
//   RemoteShell none or empty                    kErrDomainFailure (2655-058)
//   SetupRemoteShell > 1                         kErrDomainFailure (2655-059)
//   RegSyncDelay 0 or 60 and more                kErrDomainFailure (2655-065)
// The accepted values are written in one table call; a written AddUnrecognizedNodes goes to
// the class's cached flag in the same step. Then the response is completed, the notification
// of notified attributes goes out, and the ConfigChanged pulse follows.
#pragma once

#include "frame/family/family_rcp.h"

class TolmCtrlRccp;

class TolmCtrlRcp : public tolmrm::FamilyRcp {
  public:
    TolmCtrlRcp(const qz_resource_handle_t& handle, TolmCtrlRccp* rccp, uint32_t variety);
    ~TolmCtrlRcp() override;

    void setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                            const rm_attribute_value_t* values, uint32_t count) override;

  private:
    TolmCtrlRccp* tolmCtrl_;
};
