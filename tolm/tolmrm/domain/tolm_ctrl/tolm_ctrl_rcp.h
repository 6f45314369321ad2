// The resource control point of XELO.TolmCtrl's one resource. Its reads, notifications,
// monitoring and reports are the family's; setAttributeValues checks each written value:
//   id not an attribute                          65542
//   id written already in this request           98308 (2655-002 naming the attribute)
//   attribute not of this resource's variety     65557
//   read-only (ResourceHandle, Variety, NodeIDs) 65541
//   data type differs from the definition        65556
//   AddUnrecognizedNodes > 1                     267 (2655-054)
//   RemoteShell none or empty                    267 (2655-058)
//   SetupRemoteShell > 1                         267 (2655-059)
//   RegSyncDelay 0 or 60 and more                267 (2655-065)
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
