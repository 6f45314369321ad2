// XELO.AuditLogTemplate (see template_class.h).
#include "template_class.h"

#include "audit_attrs.h"
#include "audit_rm.h"
#include "qz/select.h"
#include "qz/values.h"

namespace auditrm {

using namespace ostrel_rmf;

namespace {

// Finds record templates by subsystem and template id. The framework's key selection and the
// field-type query build their selection text through one helper, so both address a template in
// the same way. keySelect derives that text from the attributes of a definition, while fieldTypes
// runs it on the registry table and reduces the field definitions to their data types.
std::string templateKey(const std::string& subsystem, uint32_t templateId) {
    return "Subsystem==" + qz::select::quote(subsystem) +
           " && TemplateId==" + std::to_string(templateId);
}

}  // namespace

TemplateClass::TemplateClass(AuditRmcp* rmcp, RMBaseTable* table)
    : TableClass("XELO.AuditLogTemplate", rmcp, table, kTemplateAttrs, kTplAttrCount) {
    RMClassDefinitions d;
    d.persResAttrs = kTemplateAttrs;
    d.persResAttrCount = kTplAttrCount;
    setClassDefinitions(d);
}

std::string TemplateClass::keySelect(const rm_attribute_value_t* values, uint32_t count) {
    const char* subsystem = nullptr;
    uint32_t id = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (values[i].rm_attribute_id == kTplSubsystem) subsystem = values[i].rm_value.ptr_char;
        if (values[i].rm_attribute_id == kTplTemplateId) id = values[i].rm_value.val_uint32;
    }
    // A missing id stays 0, so a subsystem "JOTL" given alone selects its template 0. Without a
    // subsystem there is no key and the text is empty.
    return subsystem != nullptr ? templateKey(subsystem, id) : std::string();
}

bool TemplateClass::fieldTypes(const std::string& subsystem, uint32_t templateId,
                               std::vector<qz_data_type_t>* types) {
    // Asked for every record: the snapshot holds only the column read.
    const char* const kColumns[1] = {"FieldDefinitions"};
    SubTable sub(auditRmcp()->tree(),
                 table()->select(kColumns, 1, templateKey(subsystem, templateId).c_str()));
    if (sub->getRowCount() == 0) return false;
    qz_array_t* fds = nullptr;
    sub->getFieldsByIndexV(0, 1, "FieldDefinitions", &fds);
    if (fds == nullptr) return false;
    bool ok = true;
    types->clear();
    for (uint32_t i = 0; i < fds->element_count; ++i) {
        const qz_structured_data_t* fd = fds->elements[i].ptr_sd;
        // Count and type are checked before element 1 is read. A bad definition leaves the loop
        // instead of returning, so the array is still freed; types then holds just the fields
        // before it.
        if (fd == nullptr || fd->element_count < 2 || fd->elements[1].data_type != QZ_UINT32) {
            ok = false;
            break;
        }
        types->push_back(static_cast<qz_data_type_t>(fd->elements[1].value.val_uint32));
    }
    qz_array_free(QZ_SD_PTR_ARRAY, fds);
    return ok;
}

}  // namespace auditrm
