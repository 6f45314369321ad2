// Shared helpers of the daemon's unit tests (see tolmrm_test_support.h).
#include "frame/testing/tolmrm_test_support.h"

#include <fstream>
#include <sstream>

#include "cu/root.h"
#include "frame/daemon_helpers.h"

namespace tolmrm_test {

// Turns what the framework answers and notifies into short texts, so that a test can compare a
// whole exchange as a list of strings. valueText renders one value by its type; describe and
// listText build on it for response elements and attribute lists, and errorName puts names to
// error ids. The two sinks add these texts to the SequenceLog they are given, and sinks that share
// a log put responses and notifications into one order. The profile and the trace helpers supply
// the surroundings that a test's control point needs.
const tolmrm::DaemonProfile& testProfile() {
    static const tolmrm::DaemonProfile profile = {
        .rmName = "XELO.TOLMRM",
        .traceComponent = "_TLD",
        .traceLevels = "*:Errors=255,_RMF:Info=2,_TLD:Info=1",
        .traceSpec = "*:*=255",
        .helperLabel = "Common",
        .startupErrorId = kErrDomainFailure,
        .registryTreePath = "/var/qz/KX/registry/local_tree",
        .traceIds = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
        .resourceClasses = {},
        .creationOrder = {},
        .consoleTestAtStart = false,
        .closeLogAtStop = false,
    };
    return profile;
}

void ensureTrace(const char* component) {
    // The first component made in the process wins: a later call with another name changes
    // nothing.
    if (pTrace != nullptr) return;
    pTrace = ostrel_base::CTraceManager::newComponent(component, traceCategories, 2);
}

std::string traceText(const char* component) {
    std::ifstream in(nimba::rooted(std::string("/var/ct/trace/") + component + ".trc"));
    std::stringstream s;
    // A file that cannot be opened gives no characters, so the result is simply empty.
    s << in.rdbuf();
    return s.str();
}

std::string errorText(const cu_error_t* err) {
    if (err == nullptr) return "";
    char* text = nullptr;
    cu_get_errmsg_1(err, &text);
    std::string s = text ? text : "";
    // The message is released only after its text has been copied into the string.
    cu_rel_errmsg_1(text);
    return s;
}

std::string valueText(int32_t id, qz_data_type_t type, const qz_value_t& v) {
    std::ostringstream s;
    s << id << "=";
    // The type picks the union member to read, so it must be the one the value was stored with.
    switch (type) {
        case QZ_NONE:
        // An attribute without a data type is shown by its integer member: a QZ_NONE attribute 2
        // holding 1 gives "2=1".
        case QZ_INT32:
            s << v.val_int32;
            break;
        case QZ_UINT32:
            s << v.val_uint32;
            break;
        case QZ_UINT64:
            s << v.val_uint64;
            break;
        case QZ_CHAR_PTR:
            if (v.ptr_char == nullptr)
                s << "<none>";
            else
                s << '"' << v.ptr_char << '"';
            break;
        case QZ_RSRC_HANDLE_PTR:
            // Shows presence alone, which lets an expected text be written without knowing the
            // handle.
            s << (v.ptr_rsrc_handle ? "<handle>" : "<none>");
            break;
        case QZ_UINT64_ARRAY:
        case QZ_CHAR_PTR_ARRAY: {
            if (v.ptr_array == nullptr) {
                s << "<none>";
                break;
            }
            s << "[";
            for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) {
                if (i) s << ",";
                // The hex setting sticks to the stream, so it is switched back to decimal after
                // each element.
                if (type == QZ_UINT64_ARRAY)
                    s << std::hex << "0x" << v.ptr_array->elements[i].val_uint64 << std::dec;
                else
                    s << '"' << (v.ptr_array->elements[i].ptr_char ?: "") << '"';
            }
            s << "]";
            break;
        }
        default:
            s << "<type " << type << ">";
    }
    return s.str();
}

std::string listText(const char* prefix, const rm_attribute_value_t* list, uint32_t count) {
    std::string s = prefix;
    // A count of 0 leaves the bare prefix. Two entries give, for example, "pers-res 3=1 6="x"".
    for (uint32_t i = 0; i < count; ++i)
        s += " " + valueText(list[i].rm_attribute_id, list[i].rm_data_type, list[i].rm_value);
    return s;
}

std::string errorName(int32_t errorId) {
    static const std::pair<int32_t, const char*> names[] = {
        {RM_COMMON_ERR_INTERNAL, "INTERNAL"},
        {RM_COMMON_ERR_READ_ONLY, "READ_ONLY"},
        {RM_COMMON_ERR_BAD_ATTR_ID, "BAD_ATTR_ID"},
        {RM_COMMON_ERR_BAD_CLASS, "BAD_CLASS"},
        {RM_COMMON_ERR_BAD_HANDLE, "BAD_HANDLE"},
        {RM_COMMON_ERR_NOT_SUPPORTED, "NOT_SUPPORTED"},
        {RM_COMMON_ERR_ACTION_INDEX, "ACTION_INDEX"},
        {RM_COMMON_ERR_DATA_TYPE, "DATA_TYPE"},
        {RM_COMMON_ERR_VARIETY, "VARIETY"},
        {kErrRollbackFailed, "RollbackFailed"},
        {kErrBadActionInput, "BadActionInput"},
        {kErrDomainFailure, "DomainFailure"},
        {kErrTwoNodesMatch, "TwoNodesMatch"},
        {kErrDistributedInfo, "DistributedInfo"},
        {kErrInvalidRequest, "InvalidRequest"},
        {kErrClassInitFailed, "ClassInitFailed"},
        {kErrAttrRepeated, "AttrRepeated"},
        {kErrAttrRequired, "AttrRequired"},
    };
    // An id missing from the table falls through to its decimal number, which is how registry
    // errors such as 131073 appear in transcripts.
    for (const auto& [id, name] : names)
        if (id == errorId) return name;
    return std::to_string(errorId);
}

std::string describe(const ostrel_rmf::RMResponseElement& e) {
    using ostrel_rmf::RMResponseOp;
    auto id = [&](const nimba::ErrorPtr& err) {
        // A result without an error record shows as "-", so "result 0 -" means that attribute 0
        // succeeded.
        return err ? errorName(err->cu_error_id) : std::string("-");
    };
    switch (e.op) {
        case RMResponseOp::Values: {
            std::string s = "values";
            // One element can carry several values, and they stay on one line in their order;
            // separate elements give separate lines.
            for (const auto& v : e.values)
                s += " " + valueText(v.id, v.value.type(), v.value.value());
            return s;
        }
        case RMResponseOp::AttributeError:
            return "error " + std::to_string(e.id) + " " + id(e.error);
        case RMResponseOp::AttributeResult:
            return "result " + std::to_string(e.id) + " " + id(e.error);
        case RMResponseOp::AddHandle:
            return "handle";
        case RMResponseOp::Error:
            return "enum-error " + id(e.error);
        case RMResponseOp::HandleResult:
            return std::string("handle-result ") + id(e.error);
        case RMResponseOp::Done:
            // A plain completion has no "-", unlike the per-attribute and per-handle results.
            return e.error ? "done " + id(e.error) : "done";
        default:
            return "other";
    }
}

std::vector<std::string> describeAll(std::vector<ostrel_rmf::RMResponseElement> elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(describe(e));
    return out;
}

rm_attribute_value_t u32(int32_t id, uint32_t value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QZ_UINT32;
    v.rm_value.val_uint32 = value;
    return v;
}
rm_attribute_value_t str(int32_t id, const char* value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QZ_CHAR_PTR;
    // The cast only satisfies the union's non-const member. The string must outlive the request
    // that carries this pointer.
    v.rm_value.ptr_char = const_cast<char*>(value);
    return v;
}

void SequenceLog::add(std::string item) {
    nimba::MutexLock lock(mutex_);
    items_.push_back(std::move(item));
}
std::vector<std::string> SequenceLog::items() const {
    nimba::MutexLock lock(mutex_);
    // Returns a copy made under the lock, so a caller can compare it while other threads go on
    // adding.
    return items_;
}
void SequenceLog::clear() {
    nimba::MutexLock lock(mutex_);
    items_.clear();
}

void LoggingResponseSink::element(ostrel_rmf::RMResponseElement&& e) {
    // The element is turned into text at once and not kept.
    log_->add("response " + describe(e));
}

void RecordingEventSink::persistentClassAttrsModified(ostrel_rmf::RMRccp*,
                                                      const rm_attribute_value_t* list,
                                                      uint32_t count) {
    // The sending class is not recorded, nor is the resource in the resource variants below, so a
    // test must know the sender from its own calls.
    log_->add(listText("pers-class", list, count));
}
void RecordingEventSink::dynamicClassAttrsModified(ostrel_rmf::RMRccp*,
                                                   const rm_attribute_value_t* list,
                                                   uint32_t count) {
    log_->add(listText("dyn-class", list, count));
}
void RecordingEventSink::persistentResourceAttrsModified(ostrel_rmf::RMRcp*,
                                                         const rm_attribute_value_t* list,
                                                         uint32_t count) {
    log_->add(listText("pers-res", list, count));
}
void RecordingEventSink::dynamicResourceAttrsModified(ostrel_rmf::RMRcp*,
                                                      const rm_attribute_value_t* list,
                                                      uint32_t count) {
    log_->add(listText("dyn-res", list, count));
}
void RecordingEventSink::resourcesUndefined(ostrel_rmf::RMRccp*, const qz_resource_handle_t*,
                                            uint32_t count) {
    log_->add("undefined " + std::to_string(count));
}

}  // namespace tolmrm_test
