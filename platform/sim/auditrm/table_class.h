// A resource class whose resources are rows of one registry table: the common part of the
// audit-log manager's two classes. The class answers selections over the table, definitions
// (required and optional attributes checked against the definition table, a unique key per
// class unless the "duplicates" fault is on), removals and attribute reads; each resource is a
// TableResource holding only its handle, every value living in the table's row.
//
// Every request first passes the manager's fault gate (delay, die, deny). Definitions of one
// class run one at a time (defineMutex_), so that two clients defining the same key at once
// get one resource and one refusal.
#pragma once

#include "cu/thread_annotations.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "rmf/registry.h"
#include "rmf/rmf.h"

namespace auditrm {

class AuditRmcp;

// Error ids of the audit-log manager's own refusals.
enum : int32_t {
    kErrDuplicate = 0x50001,        // a resource with that key exists
    kErrMissingRequired = 0x50002,  // a required attribute is missing
    kErrNoTemplate = 0x50003,       // no template for the record
    kErrBadRecord = 0x50004,        // a record that does not fit its template
    kErrFault = 0x50005,            // refused on request (fault switch)
    kErrBadFaults = 0x50006,        // a fault switch string that cannot be read
};

// A caller-owned error record (release with cu_rel_error_1).
nimba::ErrorPtr makeError(int32_t id, const char* text);
nimba::ErrorPtr commonError(int32_t id);

class TableClass;

class TableResource : public ostrel_rmf::RMRcp {
  public:
    TableResource(const qz_resource_handle_t& handle, TableClass* cls);

    void getAttributeValues(ostrel_rmf::RMAttributeValueResponse* response, const int32_t* ids,
                            uint32_t count) override;

  protected:
    TableClass* cls_;
};

class TableClass : public ostrel_rmf::RMRccp {
  public:
    // table: the class's resource table (owned by the tree); one resource control point is made
    // for each row that exists.
    TableClass(const char* className, AuditRmcp* rmcp, ostrel_rmf::RMBaseTable* table,
               const RMPersAttrDefs* attrs, uint32_t attrCount);

    void enumerateSelectResources(ostrel_rmf::RMEnumResourcesResponse* response,
                                  const char* select) override;
    void validateResourceHandles(ostrel_rmf::RMValidateResourceHandlesResponse* response,
                                 const qz_resource_handle_t* handles, uint32_t count) override;
    void defineResource(ostrel_rmf::RMDefineResourceResponse* response,
                        const qz_structured_data_t* options, const rm_attribute_value_t* values,
                        uint32_t count) override;
    void undefineResources(ostrel_rmf::RMUndefineResourcesResponse* response,
                           const qz_structured_data_t* options, const qz_resource_handle_t* handles,
                           uint32_t count) override;

    ostrel_rmf::RMBaseTable* table() const { return table_; }
    AuditRmcp* auditRmcp() const { return rmcp_; }
    const RMPersAttrDefs* attrs() const { return attrs_; }
    uint32_t attrCount() const { return attrCount_; }

    // The value of one attribute of a resource (a caller-owned copy) into *value; false when
    // the attribute is computed (the class answers it) or the resource has no row.
    virtual bool readComputed(const qz_resource_handle_t& handle, int32_t id,
                              rm_attribute_value_t* value);

  protected:
    // The select string that finds the resources holding the same key as a definition's values
    // (quoted with qz_select_quote), or "" when the class has no key.
    virtual std::string keySelect(const rm_attribute_value_t* values, uint32_t count) = 0;
    // A new resource control point for a row.
    virtual TableResource* makeResource(const qz_resource_handle_t& handle);
    // Called after a resource was removed (rows of its own elsewhere).
    virtual void resourceRemoved(const qz_resource_handle_t& handle);

  private:
    AuditRmcp* rmcp_;
    ostrel_rmf::RMBaseTable* table_;
    const RMPersAttrDefs* attrs_;
    uint32_t attrCount_;
    int32_t keyColumn_ = -1;  // the ResourceHandle column
    nimba::Mutex defineMutex_;  // serialises key check and row addition

  public:
    // Makes the resource control points of the rows that exist (call once, after construction).
    void loadResources();
};

}  // namespace auditrm
