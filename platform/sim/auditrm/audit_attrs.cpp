// The definition tables of XELO.AuditLog and XELO.AuditLogTemplate (see audit_attrs.h).
#include "audit_attrs.h"

namespace auditrm {

namespace {
// Defines the constant tables that describe the two resource classes, their actions and the
// columns of the records table. Action inputs and outputs are built in layers: an element list, a
// definition pairing it with its length, then an action entry pointing to that definition.
// Attributes and actions are identified by position, so rows must keep the order of the
// enumerations in the header.
const uint32_t kRO = RM_ATTR_READ_ONLY | RM_ATTR_NOT_AT_DEFINE;
const uint32_t kReq = RM_ATTR_DEFINE_REQUIRED;
const uint32_t kOpt = RM_ATTR_DEFINE_OPTIONAL;
const uint32_t kV1 = 0x2;  // variety 1

// Four fixed elements, as kRecordFixedElements says, plus two sample fields make the 6 given in
// the definition below. That number is written by hand and must change with the list.
const RMSDElementDef kAddRecordIn[] = {{QZ_INT64, "Time"},        {QZ_UINT32, "Flags"},
                                       {QZ_UINT32, "TemplateId"}, {QZ_UINT32, "NodeId"},
                                       {QZ_CHAR_PTR, "Field1"},   {QZ_CHAR_PTR, "Field2"}};
const RMSDDefs kAddRecordInDef = {6, kAddRecordIn};
const RMSDElementDef kAddRecordOut[] = {{QZ_UINT64, "Sequence"}};
const RMSDDefs kAddRecordOutDef = {1, kAddRecordOut};
// The action with this input answers in the layout of kAddRecordIn, so a change there alters both
// actions.
const RMSDElementDef kGetRecordsIn[] = {{QZ_UINT32, "First"}, {QZ_UINT32, "Count"}};
const RMSDDefs kGetRecordsInDef = {2, kGetRecordsIn};
const RMSDElementDef kSetFaultsIn[] = {{QZ_CHAR_PTR, "Faults"}};
const RMSDDefs kSetFaultsInDef = {1, kSetFaultsIn};
}  // namespace

// Too many rows fail to compile, but a missing one would silently leave a zeroed entry with a null
// name at the end.
const RMPersAttrDefs kLogAttrs[kLogAttrCount] = {
    {"Name", QZ_CHAR_PTR, 0, nullptr, 0, kReq, kV1, 0},
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kRO, kV1, 0},
    {"RecordCount", QZ_UINT32, 0, nullptr, 0, kRO, kV1, 0},
    {"MessageCatalog", QZ_CHAR_PTR, 0, nullptr, 0, kOpt, kV1, 0},
    {"MessageSet", QZ_UINT32, 0, nullptr, 0, kOpt, kV1, 0},
    {"DescriptionId", QZ_UINT32, 0, nullptr, 0, kOpt, kV1, 0},
};

// The input of "AddRecord" is shown with the shape of a two-field template; its real length
// is 4 plus the number of the template's fields.
const RMActionDefs kLogResActions[kLogActionCount] = {
    {"AddRecord", &kAddRecordInDef, &kAddRecordOutDef, 1, kV1, 0},
    {"GetRecords", &kGetRecordsInDef, &kAddRecordInDef, 1, kV1, 0},
};

// The null pointer stands where the other actions name an output layout, as this one declares
// none.
const RMActionDefs kLogClassActions[kLogClassActionCount] = {
    {"SetFaults", &kSetFaultsInDef, nullptr, 1, kV1, 0},
};

// ResourceHandle is at 0 here but at 1 in the log table, so the two enumerations cannot be
// interchanged.
const RMPersAttrDefs kTemplateAttrs[kTplAttrCount] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kRO, kV1, 0},
    {"TemplateId", QZ_UINT32, 0, nullptr, 0, kReq, kV1, 0},
    {"Subsystem", QZ_CHAR_PTR, 0, nullptr, 0, kReq, kV1, 0},
    {"FieldDefinitions", QZ_SD_PTR_ARRAY, 0, nullptr, 0, kReq, kV1, 0},
    {"FormatMessageId", QZ_UINT32, 0, nullptr, 0, kOpt, kV1, 0},
    {"FormatMessageText", QZ_CHAR_PTR, 0, nullptr, 0, kOpt, kV1, 0},
};

const RMPersAttrDefs kRecordColumns[4] = {
    {kRecordKey, QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kRO, kV1, 0},
    {kRecordLog, QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, kRO, kV1, 0},
    {kRecordSequence, QZ_UINT64, 0, nullptr, 0, kRO, kV1, 0},
    {kRecordData, QZ_SD_PTR, 0, nullptr, 0, kRO, kV1, 0},
};

}  // namespace auditrm
