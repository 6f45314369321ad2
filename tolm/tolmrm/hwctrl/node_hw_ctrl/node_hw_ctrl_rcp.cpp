// One node resource of XELO.NodeHwCtrl: the client's write, the mirror's all-or-nothing update
// that moves the node between control points, the reads the other classes use, and the power
// state. See node_hw_ctrl_rcp.h.
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rcp.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "frame/daemon_helpers.h"
#include "frame/tolmrm_ids.h"
#include "hwctrl/hw_ctrl_point/hw_ctrl_point_rccp.h"
#include "hwctrl/hwctrl_classes.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_attrs.h"
#include "hwctrl/node_hw_ctrl/node_hw_ctrl_rccp.h"
#include "qz/values.h"
#include "rmf/exceptions.h"

using namespace node_hw_ctrl;

namespace {

// A string value that counts: NULL and "" are absent.
bool present(const char* s) { return s != nullptr && *s != '\0'; }
// Overload for the std::string copies of row values, in which a NULL column has already become "".
bool present(const std::string& s) { return !s.empty(); }

// Whether a node with these values belongs to a control point.
bool controlDataComplete(const std::string v[kPersResAttrCount]) {
    // Hostname is not tested here; the update tests it separately before a join. The node is
    // identified either by HWControlNodeId or by all three of LParID, HWModel and HWSerialNum:
    // with a control point and power method set, LParID "2" and model "M1" but no serial give
    // false until HWControlNodeId is set.
    return present(v[HWControlPointId]) && present(v[PowerMethodId]) &&
           (present(v[HWControlNodeIdId]) ||
            (present(v[LParIDId]) && present(v[HWModelId]) && present(v[HWSerialNumId])));
}

// Frees the values a row read handed out.
struct ReadValues {
    // Parallel to types: the destructor frees values[i] as types[i], so types must be filled to at
    // least this length before anything can throw.
    std::vector<qz_value_t> values;
    std::vector<qz_data_type_t> types;
    ~ReadValues() {
        for (size_t i = 0; i < values.size(); ++i) qz_value_free(types[i], values[i]);
    }
};

}  // namespace

// A new node starts as not under hardware control; its status changes through updatePowerStatus,
// for instance when an update moves it to or from a control point.
NodeHwCtrlRcp::NodeHwCtrlRcp(const qz_resource_handle_t& handle, NodeHwCtrlRccp* rccp,
                             uint32_t variety)
    : tolmrm::FamilyRcp(handle, rccp, variety), powerStatus_(kNotUnderHwCtrl) {}

NodeHwCtrlRcp::~NodeHwCtrlRcp() = default;

// Answers PowerStatus from memory, not from the row. The value is a plain number, so there is
// nothing for the caller to free; every other id goes to the base class.
qz_value_t NodeHwCtrlRcp::dynamicValue(int32_t id, bool* freeAfter) {
    if (id == PowerStatusId) {
        *freeAfter = false;
        qz_value_t v{};
        v.val_uint32 = powerStatus_.load();
        return v;
    }
    return tolmrm::FamilyRcp::dynamicValue(id, freeAfter);
}

int NodeHwCtrlRcp::updatePowerStatus(uint32_t status) {
    // The exchange compares and stores in one step, so when two threads bring the same new status
    // only one of them sees a change and reports it.
    if (powerStatus_.exchange(status) == status) return 0;
    const int32_t id = PowerStatusId;
    // Reported after the store, so a dynamicValue call made because of the report already reads
    // the new status.
    reportDynAttributeValues(&id, 1, nullptr);
    return 1;
}

// Returns a malloc'd copy that the caller frees, or NULL while no text has been set. Copying under
// the lock keeps a concurrent setMTMS from changing the string midway.
char* NodeHwCtrlRcp::getMTMS() {
    nimba::MutexLock lock(mtmsMutex_);
    return mtms_.empty() ? nullptr : strdup(mtms_.c_str());
}

void NodeHwCtrlRcp::setMTMS(const char* lparId, const char* model, const char* serial) {
    // A missing part leaves the earlier text in place rather than clearing it. With all three,
    // "2", "M1" and "S9" give "2*M1*S9", the form that nodeExists of the class accepts as an id.
    if (!present(lparId) || !present(model) || !present(serial)) return;
    std::string text = std::string(lparId) + "*" + model + "*" + serial;
    // A longer text could never be a target name of the plug-in's fixed field.
    if (text.size() > kMaxMTMS) return;
    // The text is built before the lock is taken, so the lock covers the move alone.
    nimba::MutexLock lock(mtmsMutex_);
    mtms_ = std::move(text);
}

char* NodeHwCtrlRcp::getHostName() { return getCurStrAttrValue(HostnameId); }

char* NodeHwCtrlRcp::getCurStrAttrValue(int id) {
    // The id is also the index into persResAttrs, hence the range check first; the negative test
    // must precede the unsigned cast. Attributes that are not strings answer NULL.
    if (id < 0 || static_cast<uint32_t>(id) >= kPersResAttrCount ||
        persResAttrs[id].data_type != QZ_CHAR_PTR)
        return nullptr;
    const char* names[] = {persResAttrs[id].name};
    qz_value_t value{};
    try {
        // The string read is handed on to the caller, who frees it. A failed read answers NULL as
        // well, so callers cannot tell it from a NULL column.
        readOwnRow(1, names, &value);
    } catch (const std::exception& e) {
        return nullptr;
    }
    return value.ptr_char;
}

// The client's write judges each attribute by itself: a refused one gets its error in the response
// and the rest are still written. updateAttributeValues, in contrast, refuses the whole list at
// the first bad value.
void NodeHwCtrlRcp::setAttributeValues(ostrel_rmf::RMAttributeIdResponse* response,
                                       const rm_attribute_value_t* values, uint32_t count) {
    std::vector<rm_attribute_value_t> written;
    std::vector<bool> seen(kPersResAttrCount, false);
    for (uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value_t& element = values[i];
        const int32_t id = element.rm_attribute_id;
        traceIdValue(TraceInfo, kTraceWrite, static_cast<uint32_t>(id));
        nimba::ErrorPtr err(checkWrite(seen, element, "setAttributeValues"));
        if (err) {
            response->result(id, err.get());
            continue;
        }
        // Marked only once accepted, so a refused element does not count as seen when the same
        // attribute comes again later in the list.
        seen[id] = true;
        written.push_back(element);
    }
    // Must be taken before the next line, which moves the list away. That call is made even for an
    // empty list, because the response still has to be handled.
    const bool writes = !written.empty();
    writeAndComplete(response, std::move(written));
    // The index reads the row back from the table, so it takes what was really stored and not what
    // the client asked for.
    if (writes) nodeClass()->reindexNode(*getResourceHandle());
}

NodeHwCtrlRccp* NodeHwCtrlRcp::nodeClass() const { return static_cast<NodeHwCtrlRccp*>(getRccp()); }

// Answers one flag per given value, in the same order. The ids index persResAttrs unchecked, so
// the list must have passed checkWrite first.
std::vector<bool> NodeHwCtrlRcp::differsFromRow(const rm_attribute_value_t* values,
                                                uint32_t count) {
    std::vector<const char*> names(count);
    for (uint32_t i = 0; i < count; ++i) names[i] = persResAttrs[values[i].rm_attribute_id].name;
    ReadValues mine;
    mine.values.resize(count);
    mine.types.resize(count);
    for (uint32_t i = 0; i < count; ++i) mine.types[i] = values[i].rm_data_type;
    // Nonzero where the row holds a value, which keeps NULL apart from "": given NULL against an
    // empty column is no difference, while given "" against an empty column is one and gets
    // written.
    std::vector<int> stored(count, 0);
    readOwnRow(count, names.data(), mine.values.data(), stored.data());
    // Starts as true so that a value of a type not compared below is written rather than skipped.
    std::vector<bool> differs(count, true);
    for (uint32_t i = 0; i < count; ++i) {
        const qz_value_t& have = mine.values[i];
        const qz_value_t& given = values[i].rm_value;
        switch (values[i].rm_data_type) {
            case QZ_CHAR_PTR:
                differs[i] = given.ptr_char == nullptr
                                 ? stored[i] != 0
                                 : stored[i] == 0 || have.ptr_char == nullptr ||
                                       strcmp(have.ptr_char, given.ptr_char) != 0;
                break;
            case QZ_RSRC_HANDLE_PTR:
                // Handles are compared byte by byte over the whole structure, with the same
                // treatment of NULL as strings.
                differs[i] = given.ptr_rsrc_handle == nullptr
                                 ? stored[i] != 0
                                 : stored[i] == 0 || have.ptr_rsrc_handle == nullptr ||
                                       memcmp(have.ptr_rsrc_handle, given.ptr_rsrc_handle,
                                              sizeof(qz_resource_handle_t)) != 0;
                break;
            default:
                break;
        }
    }
    return differs;
}

// The entries are shallow copies whose strings still belong to the caller of the update, so this
// has to run before that caller frees them.
void NodeHwCtrlRcp::notifyWritten(const std::vector<rm_attribute_value_t>& written) {
    // 9. Notifications and the ConfigChanged pulse.
    std::vector<rm_attribute_value_t> notifyList;
    for (const auto& w : written)
        if (isResourceAttrNotified(w.rm_attribute_id)) notifyList.push_back(w);
    if (!notifyList.empty())
        notifyPersistentResourceAttrsModified(notifyList.data(),
                                              static_cast<uint32_t>(notifyList.size()));
    // The pulse depends on the full list, not on notifyList: a write of attributes that are not
    // notified still pulses.
    if (!written.empty()) configChangedPulse();
}

// Reads the stored values, checks the whole list, writes the differences in one go, then moves the
// node between control points; if the move fails, the old values are written back. Returns 0, or
// -1 with *err set, and turns exceptions into *err.
int NodeHwCtrlRcp::updateAttributeValues(const rm_attribute_value_t* values, uint32_t count,
                                         cu_error_t** err) {
    *err = nullptr;
    // Once the row is written, the index follows it, however the update ends.
    struct Reindex {
        NodeHwCtrlRcp* node;
        bool due = false;
        // Being a destructor, this also runs after the roll-back and after an exception, so the
        // index ends up with whatever the row holds at that point.
        ~Reindex() {
            if (due) node->nodeClass()->reindexNode(*node->getResourceHandle());
        }
    } reindex{this};
    try {
        // 1. The stored control attributes (an empty string counts as absent).
        std::string stored[kPersResAttrCount];
        {
            const char* names[8];
            qz_value_t got[8] = {};
            // Relies on the eight ids from HostnameId on being consecutive, since HostnameId + k
            // serves as both attribute id and table index.
            for (int k = 0; k < 8; ++k) names[k] = persResAttrs[HostnameId + k].name;
            readOwnRow(8, names, got);
            for (int k = 0; k < 8; ++k) {
                // A NULL column leaves the string empty, which makes NULL and "" equal in the
                // comparisons below.
                if (got[k].ptr_char != nullptr) stored[HostnameId + k] = got[k].ptr_char;
                qz_value_free(QZ_CHAR_PTR, got[k]);
            }
        }
        // 2. Check everything before anything is written.
        std::vector<bool> seen(kPersResAttrCount, false);
        for (uint32_t i = 0; i < count; ++i) {
            nimba::ErrorPtr e(checkWrite(seen, values[i], "setAttributeValues"));
            if (e) {
                *err = e.release();
                return -1;
            }
            seen[values[i].rm_attribute_id] = true;
        }
        // Every given value counts as written, changed or not (its notification and the
        // ConfigChanged pulse follow), but only what the row does not hold yet goes to the
        // registry: rewriting a value it holds would change nothing but cost a commit.
        const std::vector<bool> differs = differsFromRow(values, count);
        // 3-5. What changed and the effective values.
        std::string effective[kPersResAttrCount];
        // Effective values are the stored ones overlaid with the changes, so a list that gives
        // only a new HWControlPointId is still judged together with the stored power method and
        // node id.
        for (int id = HostnameId; id <= LParIDId; ++id) effective[id] = stored[id];
        bool controlChanged = false, hostChanged = false;
        const char* newHost = nullptr;
        std::vector<const char*> names;
        std::vector<const qz_value_t*> ptrs;
        std::vector<qz_data_type_t> types;
        std::vector<rm_attribute_value_t> written(values, values + count);
        for (uint32_t i = 0; i < count; ++i) {
            if (!differs[i]) continue;
            const rm_attribute_value_t& v = values[i];
            const int32_t id = v.rm_attribute_id;
            if (id >= HostnameId && id <= LParIDId) {
                const std::string now = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                // Narrower than differs: a NULL column given "" is written to the row, but both
                // count as absent, so it does not cause a move.
                if (now != stored[id]) {
                    if (isControlAttr(id)) controlChanged = true;
                    effective[id] = now;
                    if (id == HostnameId) {
                        hostChanged = true;
                        newHost = v.rm_value.ptr_char;
                    }
                }
            }
            names.push_back(persResAttrs[id].name);
            // Points into the caller's array and not at a copy; the array must stay valid until
            // the write below.
            ptrs.push_back(&v.rm_value);
            types.push_back(v.rm_data_type);
        }
        // Declared outside the block because ptrs keeps its address until writeOwnRow has run.
        qz_value_t nameValue{};
        if (hostChanged) {
            nameValue.ptr_char = const_cast<char*>(newHost);
            // Name follows Hostname: a changed Hostname is written to both columns in the same
            // write, and Name joins the list of written values so that it is notified too.
            names.push_back(persResAttrs[NameId].name);
            ptrs.push_back(&nameValue);
            types.push_back(QZ_CHAR_PTR);
            rm_attribute_value_t n{};
            n.rm_attribute_id = NameId;
            n.rm_data_type = QZ_CHAR_PTR;
            n.rm_value = nameValue;
            written.push_back(n);
        }
        // Nothing differs, so there is no commit, no index change and no move, yet the given
        // values are still notified.
        if (names.empty()) {
            notifyWritten(written);
            return 0;
        }
        // 6. The values about to be replaced, for the roll-back; then one write.
        ReadValues old;
        old.values.resize(names.size());
        // Set before the read, so that the destructor has a type for each value even if the read
        // throws.
        old.types = types;
        readOwnRow(static_cast<uint32_t>(names.size()), names.data(), old.values.data());
        // Set before the write, so a write that throws is followed by a reindex as well.
        reindex.due = true;
        writeOwnRow(static_cast<uint32_t>(names.size()), names.data(), ptrs.data(), types.data());
        // The moves below may poll the node: it is found under its new values.
        nodeClass()->reindexNode(*getResourceHandle());

        // 8. Move the node between control points.
        if (controlChanged) {
            HwCtrlPointRccp* points = hwctrl::hwCtrlPoints(getRmcp());
            const bool oldComplete = controlDataComplete(stored);
            if (present(effective[HWModelId]) && present(effective[HWSerialNumId]) &&
                present(effective[LParIDId]))
                setMTMS(effective[LParIDId].c_str(), effective[HWModelId].c_str(),
                        effective[HWSerialNumId].c_str());
            const bool newComplete =
                present(effective[HostnameId]) && controlDataComplete(effective);
            int rc = 0;
            nimba::ErrorPtr moveErr;
            // Without the control point class the update fails only if the node would have to
            // leave or join a control point.
            if (points == nullptr && (oldComplete || newComplete)) {
                rc = -1;
                moveErr.reset(pkg_common_error(RM_COMMON_ERR_INTERNAL, "setAttributeValues",
                                               nullptr, kNoControlPointClass));
            } else {
                if (oldComplete) {
                    moveErr.reset();
                    // The node leaves under its stored values, since those are what it joined
                    // with, and joins under the effective ones. Going from point A to B it leaves
                    // A, then joins B; if HWControlPointId becomes "", it only leaves and stays
                    // kNotUnderHwCtrl.
                    rc = points->removeNodeFromHwCtrlPoint(
                        stored[HWControlPointId].c_str(), stored[PowerMethodId].c_str(),
                        stored[HostnameId].c_str(), nimba::ErrorOut(moveErr));
                    updatePowerStatus(kNotUnderHwCtrl);
                }
                if (newComplete) {
                    // Set before the join because the join may poll the node; setting it
                    // afterwards could overwrite the status just polled.
                    updatePowerStatus(kPowerUnknown);
                    // Cleared so that the test below sees the join's own error; when both calls
                    // run, rc and moveErr tell of the join.
                    moveErr.reset();
                    rc = points->createOrUpdateHwCtrlPointRsrc(
                        effective[HWControlPointId].c_str(), effective[PowerMethodId].c_str(),
                        effective[HostnameId].c_str(), nimba::ErrorOut(moveErr));
                }
            }
            // Either sign of failure is enough. The old values were read in the order of names, so
            // the same names and types serve to write them back, Name included.
            if (rc != 0 || moveErr) {
                std::vector<const qz_value_t*> oldPtrs;
                for (auto& v : old.values) oldPtrs.push_back(&v);
                writeOwnRow(static_cast<uint32_t>(names.size()), names.data(), oldPtrs.data(),
                            types.data());
                *err = moveErr ? moveErr.release()
                               : pkg_common_error(RM_COMMON_ERR_INTERNAL, "setAttributeValues",
                                                  nullptr, kNodeNotJoined);
                return -1;
            }
        }
        // Reached only after the move succeeded, so clients are not notified of values that were
        // rolled back.
        notifyWritten(written);
        return 0;
    } catch (const std::exception& e) {
        *err = ostrel_rmf::RMMapExceptionToError(e);
        return -1;
    }
}
