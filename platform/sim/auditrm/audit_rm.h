// The simulated audit-log resource manager XELO.AuditRM: one resource manager control point
// owning the registry tree of the manager (resources of both classes and the records), the
// two classes XELO.AuditLog and XELO.AuditLogTemplate, and the fault switches.
//
// Everything the manager keeps is in one registry tree ("/var/qz/auditrm/registry" under the
// root): a table per class, one row per resource, and a records table with one row per record
// (the record as it was given, its log's handle and a sequence number). The records table is
// cached: each record is in the database log before "AddRecord" answers, and reaches the disk
// at the latest when the manager stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "audit_faults.h"
#include "rmf/registry.h"
#include "rmf/rmf.h"

namespace auditrm {

class AuditLogClass;
class TemplateClass;

// A selection's sub-table, closed when the guard goes.
class SubTable {
  public:
    SubTable(ostrel_rmf::RMTree* tree, ostrel_rmf::RMBaseTable* table)
        : tree_(tree), table_(table) {}
    ~SubTable() { tree_->closeTable(table_); }
    SubTable(const SubTable&) = delete;
    SubTable& operator=(const SubTable&) = delete;
    ostrel_rmf::RMBaseTable* operator->() const { return table_; }
    ostrel_rmf::RMBaseTable* get() const { return table_; }

  private:
    ostrel_rmf::RMTree* tree_;
    ostrel_rmf::RMBaseTable* table_;
};

class AuditRmcp : public ostrel_rmf::RMRmcp {
  public:
    // Opens (or makes) the tree at treePath and the tables, and makes both classes with a
    // resource control point for every resource stored. Throws on a registry failure.
    explicit AuditRmcp(const char* treePath = "/var/qz/auditrm/registry");
    ~AuditRmcp() override;

    ostrel_rmf::RMTree* getTree() override { return &tree_; }
    ostrel_rmf::RMTree* tree() { return &tree_; }

    Faults& faults() { return faults_; }
    // Applies the fault switches to one request: waits for the delay, ends the process for
    // "die", and answers the error to give for "deny" (NULL: serve the request).
    nimba::ErrorPtr gate();

    ostrel_rmf::RMCachedTable* records() { return records_; }
    uint64_t nextSequence() { return ++sequence_; }

    AuditLogClass* logClass() { return logClass_; }
    TemplateClass* templateClass() { return templateClass_; }

  private:
    ostrel_rmf::RMTree tree_;
    ostrel_rmf::RMCachedTable* logs_ = nullptr;
    ostrel_rmf::RMCachedTable* templates_ = nullptr;
    ostrel_rmf::RMCachedTable* records_ = nullptr;
    std::atomic<uint64_t> sequence_{0};
    Faults faults_;
    // Owned by the framework once made (deleted by cleanup()).
    AuditLogClass* logClass_ = nullptr;
    TemplateClass* templateClass_ = nullptr;
};

}  // namespace auditrm
