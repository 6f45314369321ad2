// XELO.AuditLog (see audit_log_class.h).
#include "audit_log_class.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "audit_attrs.h"
#include "audit_rm.h"
#include "qz/select.h"
#include "qz/values.h"
#include "rm/rm.h"
#include "template_class.h"

namespace auditrm {

using namespace ostrel_rmf;

namespace {

// Keeps the records of each audit log and answers the actions on it. A record is checked against
// the field types of its template, given a sequence number and added as one row to the manager's
// records table; reading selects a log's rows and sorts them by that number. The class also holds
// record counts per log in memory, shared between requests under countsMutex_. They are filled
// from the table at start, raised after each added row and dropped with the log, so RecordCount is
// answered without a query.
struct SdFree {
    void operator()(qz_structured_data_t* sd) const noexcept { qz_sd_free(sd); }
};
using SdPtr = std::unique_ptr<qz_structured_data_t, SdFree>;

// The log's Name, or "" when its row cannot be read.
std::string logName(RMBaseTable* table, const qz_resource_handle_t& handle) {
    const char* column = "Name";
    qz_value_t key{};
    // The value's pointer member is not const, hence the cast; the handle serves here as the
    // lookup key.
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&handle);
    qz_value_t name{};
    table->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &column, &name);
    std::string out = name.ptr_char != nullptr ? name.ptr_char : "";
    // The string above already holds its own copy, so the text from the row can be released.
    free(name.ptr_char);
    return out;
}

// Why a record does not fit its template, or "" when it does.
std::string recordProblem(const qz_structured_data_t* in,
                          const std::vector<qz_data_type_t>& fields) {
    const qz_data_type_t fixed[kRecordFixedElements] = {QZ_INT64, QZ_UINT32, QZ_UINT32, QZ_UINT32};
    // The count is compared first because the loop below indexes fields by element number. With
    // four fixed elements and two template fields the record must have six, and element 5 is
    // checked against fields[1].
    if (in->element_count != kRecordFixedElements + fields.size())
        return "the record has " + std::to_string(in->element_count) + " elements, its template " +
               std::to_string(kRecordFixedElements + fields.size());
    for (uint32_t i = 0; i < in->element_count; ++i) {
        qz_data_type_t want =
            i < kRecordFixedElements ? fixed[i] : fields[i - kRecordFixedElements];
        if (in->elements[i].data_type != want)
            return "element " + std::to_string(i) + " has data type " +
                   std::to_string(in->elements[i].data_type) + ", its template " +
                   std::to_string(want);
    }
    return "";
}

}  // namespace

// The class pointer is kept a second time with its derived type, because cls_ is a TableClass
// pointer and has no countRecord().
AuditLogResource::AuditLogResource(const qz_resource_handle_t& handle, AuditLogClass* cls)
    : TableResource(handle, cls), logClass_(cls) {}

void AuditLogResource::invokeAction(RMActionResponse* response, int32_t index,
                                    const qz_structured_data_t* input) {
    // The gate may sleep or end the process before it returns; a non-null error means the request
    // is refused without looking at the action.
    if (nimba::ErrorPtr err = cls_->auditRmcp()->gate()) {
        response->error(index, err.get());
        response->done();
        return;
    }
    // Registry failures in either action surface as exceptions. They become an error on this
    // action, so that the done() at the end still closes the response; addRecord() and
    // getRecords() therefore never call done() themselves.
    try {
        if (index == kAddRecord) {
            addRecord(response, input);
        } else if (index == kGetRecords) {
            getRecords(response, input);
        } else {
            response->error(index, commonError(RM_COMMON_ERR_ACTION_INDEX).get());
        }
    } catch (const std::exception& e) {
        nimba::ErrorPtr err(RMMapExceptionToError(e));
        response->error(index, err.get());
    }
    response->done();
}

// The checks run from cheap to costly, and nothing is stored or numbered until all have passed.
void AuditLogResource::addRecord(RMActionResponse* response, const qz_structured_data_t* input) {
    AuditRmcp* rmcp = cls_->auditRmcp();
    // gate() does not look at the error switch, so it is tested here; GetRecords and attribute
    // reads go on working while it is set.
    if (rmcp->faults().get().error) {
        response->error(kAddRecord, makeError(kErrFault, "record refused on request").get());
        return;
    }
    // Element 2, the template id, is read below before the full check is possible, so its presence
    // and type must be settled now. The other types wait for recordProblem(), which needs the
    // template's fields.
    if (input == nullptr || input->element_count < kRecordFixedElements ||
        input->elements[2].data_type != QZ_UINT32) {
        response->error(
            kAddRecord,
            makeError(kErrBadRecord, "a record needs time, flags, template and node").get());
        return;
    }
    // The log's Name doubles as the subsystem in the template lookup, so a template id counts only
    // within that name.
    std::string subsystem = logName(cls_->table(), *getResourceHandle());
    std::vector<qz_data_type_t> fields;
    if (!rmcp->templateClass()->fieldTypes(subsystem, input->elements[2].value.val_uint32,
                                           &fields)) {
        std::string text = "no template " + std::to_string(input->elements[2].value.val_uint32) +
                           " for subsystem " + subsystem;
        response->error(kAddRecord, makeError(kErrNoTemplate, text.c_str()).get());
        return;
    }
    std::string problem = recordProblem(input, fields);
    if (!problem.empty()) {
        response->error(kAddRecord, makeError(kErrBadRecord, problem.c_str()).get());
        return;
    }

    // This handle is just the unique key of the record's row; no resource is made for it.
    qz_resource_handle_t key = logClass_->makeResourceHandles(0, 1, 1);
    // All logs draw on one sequence, so the numbers within one log can have gaps: log A may hold 1
    // and 3 while log B holds 2. Taking the number after the checks means a refused record uses
    // none up.
    uint64_t sequence = rmcp->nextSequence();
    qz_value_t vKey{}, vLog{}, vSeq{}, vRec{};
    vKey.ptr_rsrc_handle = &key;
    vLog.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(getResourceHandle());
    vSeq.val_uint64 = sequence;
    vRec.ptr_sd = const_cast<qz_structured_data_t*>(input);
    const char* names[4] = {kRecordKey, kRecordLog, kRecordSequence, kRecordData};
    // names, values and types run in parallel: entry i of each describes the same column, so a new
    // column needs an entry in all three and a higher count in addRow().
    const qz_value_t* values[4] = {&vKey, &vLog, &vSeq, &vRec};
    const qz_data_type_t types[4] = {QZ_RSRC_HANDLE_PTR, QZ_RSRC_HANDLE_PTR, QZ_UINT64, QZ_SD_PTR};
    rmcp->records()->addRow(4, names, values, types);
    // Counted only once the row is in, so an exception from addRow() leaves the count unchanged.
    logClass_->countRecord(*getResourceHandle());

    SdPtr out(qz_sd_new(1));
    if (!out) throw ostrel_base::CNoMemory();
    out->elements[0].data_type = QZ_UINT64;
    out->elements[0].value.val_uint64 = sequence;
    response->result(kAddRecord, out.get());
}

// Both inputs are optional. One that is missing or not a UINT32 keeps its 0, which means start at
// the first record and, for count, no limit.
void AuditLogResource::getRecords(RMActionResponse* response, const qz_structured_data_t* input) {
    uint32_t first = 0, count = 0;
    if (input != nullptr && input->element_count >= 1 && input->elements[0].data_type == QZ_UINT32)
        first = input->elements[0].value.val_uint32;
    if (input != nullptr && input->element_count >= 2 && input->elements[1].data_type == QZ_UINT32)
        count = input->elements[1].value.val_uint32;

    AuditRmcp* rmcp = cls_->auditRmcp();
    const char* columns[2] = {kRecordSequence, kRecordData};
    SubTable sub(rmcp->tree(),
                 rmcp->records()->select(columns, 2, "LogHandle == $RH", getResourceHandle()));
    std::vector<std::pair<uint64_t, SdPtr>> rows;
    uint32_t n = sub->getRowCount();
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t seq = 0;
        qz_structured_data_t* sd = nullptr;
        sub->getFieldsByIndexV(i, 2, kRecordSequence, &seq, kRecordData, &sd);
        // The guard takes over the structured data at once, so it is freed with rows on return or
        // on an exception.
        rows.emplace_back(seq, SdPtr(sd));
    }
    // The order comes from the sequence number, that is, the order in which records were accepted,
    // not from the time inside the record.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // With first 2 and count 3 this answers rows 2, 3 and 4; a first beyond the end answers none.
    // The sum is made in size_t because in 32 bits a large first plus count could wrap round to a
    // small limit.
    for (size_t i = first; i < rows.size() && (count == 0 || i < size_t(first) + count); ++i)
        response->result(kGetRecords, rows[i].second.get());
}

AuditLogClass::AuditLogClass(AuditRmcp* rmcp, RMBaseTable* table)
    : TableClass("XELO.AuditLog", rmcp, table, kLogAttrs, kLogAttrCount) {
    // The same attribute table goes to the framework here and to TableClass above, so an attribute
    // id means the same index in both.
    RMClassDefinitions d;
    d.persResAttrs = kLogAttrs;
    d.persResAttrCount = kLogAttrCount;
    d.resActions = kLogResActions;
    d.resActionCount = kLogActionCount;
    d.classActions = kLogClassActions;
    d.classActionCount = kLogClassActionCount;
    setClassDefinitions(d);
}

// Orders handles by their raw bytes. The order has no meaning beyond giving the map a consistent
// one; two handles are the same key when all their bytes agree.
bool AuditLogClass::HandleLess::operator()(const qz_resource_handle_t& a,
                                           const qz_resource_handle_t& b) const {
    return memcmp(&a, &b, sizeof a) < 0;
}

// A log's key is its Name, quoted so that it stands as a literal in the select string. Without a
// Name the result is "", which makes defineResource() skip the duplicate check.
std::string AuditLogClass::keySelect(const rm_attribute_value_t* values, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (values[i].rm_attribute_id == kLogName && values[i].rm_value.ptr_char != nullptr)
            return "Name == " + qz::select::quote(values[i].rm_value.ptr_char);
    return "";
}

// Overridden so that a log's resources are of the type that answers the record actions.
TableResource* AuditLogClass::makeResource(const qz_resource_handle_t& handle) {
    return new AuditLogResource(handle, this);
}

// Runs from undefineResources() once the log's own row is gone. The lock is taken after the rows
// are deleted, so that registry work does not hold up readers of the counts.
void AuditLogClass::resourceRemoved(const qz_resource_handle_t& handle) {
    auditRmcp()->records()->deleteRows("LogHandle == $RH", &handle);
    nimba::MutexLock lock(countsMutex_);
    counts_.erase(handle);
}

void AuditLogClass::countRecord(const qz_resource_handle_t& log) {
    nimba::MutexLock lock(countsMutex_);
    // A log not yet in the map starts at 0, so its first record makes the count 1.
    ++counts_[log];
}

// Adds to whatever counts_ holds, so it must run once, before requests arrive: a second run would
// turn a count of 3 into 6.
void AuditLogClass::loadRecordCounts() {
    AuditRmcp* rmcp = auditRmcp();
    const char* columns[1] = {kRecordLog};
    SubTable sub(rmcp->tree(), rmcp->records()->select(columns, 1, nullptr));
    uint32_t n = sub->getRowCount();
    for (uint32_t i = 0; i < n; ++i) {
        qz_resource_handle_t* h = nullptr;
        sub->getFieldsByIndexV(i, 1, kRecordLog, &h);
        if (h != nullptr) countRecord(*h);
        free(h);
    }
}

// True tells getAttributeValues() that the value is filled in; false sends it to the table row. A
// log with no map entry has no counted records and reads as 0.
bool AuditLogClass::readComputed(const qz_resource_handle_t& handle, int32_t id,
                                 rm_attribute_value_t* value) {
    if (id != kLogRecordCount) return false;
    nimba::MutexLock lock(countsMutex_);
    auto it = counts_.find(handle);
    value->rm_data_type = QZ_UINT32;
    value->rm_value.val_uint32 = it != counts_.end() ? it->second : 0;
    return true;
}

// gate() is left out here, so a client can still lift a deny or die switch that is in force.
void AuditLogClass::invokeClassAction(RMActionResponse* response, int32_t index,
                                      const qz_structured_data_t* input) {
    // The fault switches never refuse their own change.
    if (index != kSetFaults) {
        response->error(index, commonError(RM_COMMON_ERR_ACTION_INDEX).get());
    } else if (input == nullptr || input->element_count < 1 ||
               input->elements[0].data_type != QZ_CHAR_PTR ||
               input->elements[0].value.ptr_char == nullptr) {
        response->error(index, makeError(kErrBadFaults, "SetFaults takes one text").get());
    } else {
        // Parsing fills a fresh set that replaces the current one whole, so sending only a delay
        // also ends an earlier deny. A text that cannot be parsed leaves the current switches in
        // force.
        FaultSwitches f;
        if (!parseFaults(input->elements[0].value.ptr_char, &f)) {
            response->error(index, makeError(kErrBadFaults, "unknown fault switch").get());
        } else {
            auditRmcp()->faults().set(f);
            response->result(index, nullptr);
        }
    }
    response->done();
}

}  // namespace auditrm
