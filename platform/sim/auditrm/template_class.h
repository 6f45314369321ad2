// XELO.AuditLogTemplate: the record templates of the audit-log manager. A template names a
// subsystem (the audit log's Name), a template id and the fields a record of it carries, each
// field definition being a structured data whose element 1 is the field's data type. At most
// one template per subsystem and id.
#pragma once

#include <string>
#include <vector>

#include "table_class.h"

namespace auditrm {

class TemplateClass : public TableClass {
  public:
    TemplateClass(AuditRmcp* rmcp, ostrel_rmf::RMBaseTable* table);

    // The data types of the fields of the template of subsystem and templateId, in order;
    // false when there is no such template (or its field definitions cannot be read).
    bool fieldTypes(const std::string& subsystem, uint32_t templateId,
                    std::vector<qz_data_type_t>* types);

  protected:
    std::string keySelect(const rm_attribute_value_t* values, uint32_t count) override;
};

}  // namespace auditrm
