// The simulated audit-log resource manager's control point (see audit_rm.h).
#include "audit_rm.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "audit_attrs.h"
#include "audit_log_class.h"
#include "mc/mc.h"
#include "template_class.h"

namespace auditrm {

using namespace ostrel_rmf;

// Brings the manager up from its registry tree and applies the fault switches to requests. The
// constructor reads the switches, opens the three tables, finds the last sequence number, then
// makes both classes and loads their resources and record counts. The order matters, as each step
// uses what the one before it set up.
AuditRmcp::AuditRmcp(const char* treePath)
    : RMRmcp("XELO.AuditRM", 1, nullptr, 0, 1), tree_(treePath) {
    FaultSwitches f;
    const char* env = getenv("AUDITRM_FAULTS");
    // Checked before the tree is mounted, so a bad setting stops the start before any table is
    // opened.
    if (env != nullptr && !parseFaults(env, &f))
        throw RMOperError("AuditRmcp", __LINE__, __FILE__, "AUDITRM_FAULTS cannot be read");
    faults_.set(f);

    tree_.mountTree();
    logs_ = RMCreateResourceTable(&tree_, "/XELO/AuditLog/Resources", kLogAttrs, kLogAttrCount,
                                  "ResourceHandle", nullptr, 1);
    templates_ = RMCreateResourceTable(&tree_, "/XELO/AuditLogTemplate/Resources", kTemplateAttrs,
                                       kTplAttrCount, "ResourceHandle", nullptr, 1);
    records_ = RMCreateResourceTable(&tree_, "/XELO/AuditLog/Records", kRecordColumns, 4,
                                     kRecordKey, nullptr, 1);
    records_->setSyncMode(1);
    tree_.unmountTree();

    // The next sequence number follows the highest kept.
    const char* columns[1] = {kRecordSequence};
    {
        // Kept numbers 3, 7 and 5 give 7, so the next record gets 8; an empty table gives 0 and
        // the first record gets 1.
        SubTable sub(&tree_, records_->select(columns, 1, nullptr));
        uint64_t highest = 0;
        for (uint32_t i = 0, n = sub->getRowCount(); i < n; ++i) {
            uint64_t seq = 0;
            sub->getFieldsByIndexV(i, 1, kRecordSequence, &seq);
            if (seq > highest) highest = seq;
        }
        sequence_ = highest;
    }

    templateClass_ = new TemplateClass(this, templates_);
    logClass_ = new AuditLogClass(this, logs_);
    templateClass_->loadResources();
    logClass_->loadResources();
    logClass_->loadRecordCounts();
}

AuditRmcp::~AuditRmcp() {
    // The classes hold pointers to the tables, so they must go before the tables are closed.
    cleanup();
    tree_.closeTable(records_);
    tree_.closeTable(templates_);
    tree_.closeTable(logs_);
}

// Works on one snapshot of the switches, so a change during the delay does not affect this
// request. The delay comes first and so also holds back a die or deny.
nimba::ErrorPtr AuditRmcp::gate() {
    FaultSwitches f = faults_.get();
    if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
    // _exit() runs no destructors or exit handlers, so the process ends abruptly, as in a crash.
    if (f.die) _exit(3);
    if (f.deny) return makeError(MC_EPERM, "permission denied (fault switch)");
    return nullptr;
}

}  // namespace auditrm
