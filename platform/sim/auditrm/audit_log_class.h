// XELO.AuditLog: the audit logs of the audit-log manager. A log is named (Name, unique) and
// carries the catalog, set and message number of its description. Its resource action
// "AddRecord" keeps one record: a structured data of the time (INT64), flags, template id and
// node id (UINT32 each) followed by one value per field of the template whose Subsystem is the
// log's Name and whose TemplateId is the record's, each of the field's data type; anything else
// is refused. "GetRecords" (input: first record, count, 0 for all; or none) answers the records
// kept, oldest first, one answer element each. The class action "SetFaults" replaces the fault
// switches. RecordCount (read-only) counts a log's records.
#pragma once

#include "cu/thread_annotations.h"

#include <map>
#include <mutex>
#include <string>

#include "table_class.h"

namespace auditrm {

class AuditLogClass;

class AuditLogResource : public TableResource {
  public:
    AuditLogResource(const qz_resource_handle_t& handle, AuditLogClass* cls);
    void invokeAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                      const qz_structured_data_t* input) override;

  private:
    void addRecord(ostrel_rmf::RMActionResponse* response, const qz_structured_data_t* input);
    void getRecords(ostrel_rmf::RMActionResponse* response, const qz_structured_data_t* input);
    AuditLogClass* logClass_;
};

class AuditLogClass : public TableClass {
  public:
    AuditLogClass(AuditRmcp* rmcp, ostrel_rmf::RMBaseTable* table);

    void invokeClassAction(ostrel_rmf::RMActionResponse* response, int32_t index,
                           const qz_structured_data_t* input) override;
    bool readComputed(const qz_resource_handle_t& handle, int32_t id,
                      rm_attribute_value_t* value) override;

    // Counts the records of a log (loaded from the records table at start).
    void countRecord(const qz_resource_handle_t& log);
    void loadRecordCounts();

  protected:
    std::string keySelect(const rm_attribute_value_t* values, uint32_t count) override;
    TableResource* makeResource(const qz_resource_handle_t& handle) override;
    void resourceRemoved(const qz_resource_handle_t& handle) override;

  private:
    struct HandleLess {
        bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const;
    };
    nimba::Mutex countsMutex_;
    std::map<qz_resource_handle_t, uint32_t, HandleLess> counts_ GUARDED_BY(countsMutex_);
};

}  // namespace auditrm
