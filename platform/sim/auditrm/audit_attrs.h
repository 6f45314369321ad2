// Definition tables of the audit-log manager's two classes: attributes (an id is the position
// in its table), actions and their structured data, and the registry tables' column names.
#pragma once

#include "rmf/types.h"

namespace auditrm {

// XELO.AuditLog persistent resource attributes.
enum LogAttr : int32_t {
    kLogName = 0,
    kLogResourceHandle = 1,
    kLogRecordCount = 2,  // computed, never stored
    kLogMessageCatalog = 3,
    kLogMessageSet = 4,
    kLogDescriptionId = 5,
    kLogAttrCount = 6
};
extern const RMPersAttrDefs kLogAttrs[kLogAttrCount];

// XELO.AuditLog actions: resource actions "AddRecord" (0) and "GetRecords" (1), class action
// "SetFaults" (0).
enum LogAction : int32_t { kAddRecord = 0, kGetRecords = 1, kLogActionCount = 2 };
extern const RMActionDefs kLogResActions[kLogActionCount];
enum LogClassAction : int32_t { kSetFaults = 0, kLogClassActionCount = 1 };
extern const RMActionDefs kLogClassActions[kLogClassActionCount];

// XELO.AuditLogTemplate persistent resource attributes.
enum TemplateAttr : int32_t {
    kTplResourceHandle = 0,
    kTplTemplateId = 1,
    kTplSubsystem = 2,
    kTplFieldDefinitions = 3,
    kTplFormatMessageId = 4,
    kTplFormatMessageText = 5,
    kTplAttrCount = 6
};
extern const RMPersAttrDefs kTemplateAttrs[kTplAttrCount];

// The records table: one row per record, keyed by a handle of its own.
extern const RMPersAttrDefs kRecordColumns[4];
inline constexpr const char* kRecordKey = "ResourceHandle";
inline constexpr const char* kRecordLog = "LogHandle";
inline constexpr const char* kRecordSequence = "Sequence";
inline constexpr const char* kRecordData = "Record";

// A record's fixed elements before the template's fields: time, flags, template id, node id.
inline constexpr uint32_t kRecordFixedElements = 4;

}  // namespace auditrm
