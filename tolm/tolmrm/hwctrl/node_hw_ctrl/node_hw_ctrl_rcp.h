// One node under hardware control (a resource of XELO.NodeHwCtrl): the hardware data of one
// XELO.ManagedNode, copied by the mirror, and the node's power state. Every attribute but
// PowerStatus is read from and written to the resource's row; PowerStatus lives here (128 until
// the node joins a control point, then what the polls and events of its control point set).
//
// updateAttributeValues is the mirror's write: all or nothing, with Name following Hostname
// and the node moved between control points when one of its eight control attributes
// changed. It writes only the values that differ from the row, so that the events of a node
// whose mirrored values did not change cost no write. A client's setAttributeValues writes
// exactly what it is given.
//
// Threads: the request threads, the mirror's dispatch thread, the polls and the plug-in event
// threads use a node at the same time; PowerStatus is atomic and the MTMS text is guarded by
// its own mutex, which is never held while calling out.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "frame/family/family_rcp.h"
#include "hwctrl/hw_ctrl_point/node_lookup.h"

class NodeHwCtrlRccp;

class NodeHwCtrlRcp : public tolmrm::FamilyRcp, public hwctrl::HwNode {
  public:
    NodeHwCtrlRcp(const qz_resource_handle_t& handle, NodeHwCtrlRccp* rccp, uint32_t variety);
    ~NodeHwCtrlRcp() override;

    void setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                            const rm_attribute_value_t* values, uint32_t count) override;

    // The mirror's write (see above): 0, or -1 with a caller-owned record in *err and nothing
    // written (a failed move writes the old values back). Values the row already holds are
    // not written, notified or pulsed; when it holds them all, nothing is.
    int updateAttributeValues(const rm_attribute_value_t* values, uint32_t count, cu_error_t** err);

    // A malloc'd copy of Hostname, or NULL.
    char* getHostName();
    // A malloc'd copy of string attribute id (0-17), or NULL when it is not stored, not a
    // string, or the read failed.
    char* getCurStrAttrValue(int id) override;
    uint32_t getPowerStatus() const { return powerStatus_.load(); }
    // Stores status; a change is reported to the monitoring clients and answers 1, else 0.
    int updatePowerStatus(uint32_t status) override;
    // Stores status without a report (the value written when a new node joins).
    void setPowerStatusQuietly(uint32_t status) { powerStatus_.store(status); }
    // A malloc'd copy of the MTMS text, or NULL.
    char* getMTMS() override;
    // Replaces the MTMS text with "LParID*HWModel*HWSerialNum" when all three are non-empty
    // and the text fits in 31 characters.
    void setMTMS(const char* lparId, const char* model, const char* serial);
    void release() override { unreserve(); }

  protected:
    qz_value_t dynamicValue(int32_t id, bool* freeAfter) override;

  private:
    NodeHwCtrlRccp* nodeClass() const;
    // For each checked value, whether writing it would change the row: a string or handle
    // differs from a cell holding other bytes or never written, a NULL one from a written
    // cell; values of other types always count as different. Throws as the registry does.
    std::vector<bool> differsFromRow(const rm_attribute_value_t* values, uint32_t count);
    // The notifications of the written values whose notification is enabled, and the
    // ConfigChanged pulse when anything was written.
    void notifyWritten(const std::vector<rm_attribute_value_t>& written);

    std::atomic<uint32_t> powerStatus_;
    mutable nimba::Mutex mtmsMutex_;
    std::string mtms_ GUARDED_BY(mtmsMutex_);
};
