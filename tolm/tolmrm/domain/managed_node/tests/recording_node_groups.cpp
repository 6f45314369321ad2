// The node-group callbacks of the node table's unit tests (see recording_node_groups.h).
#include "domain/managed_node/tests/recording_node_groups.h"

#include "rmf/exceptions.h"

namespace recording_node_groups {

void Recorder::add(std::string call) {
    nimba::MutexLock lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> Recorder::take() {
    nimba::MutexLock lock(mutex_);
    // Moving into the returned vector leaves calls_ empty, so each call is handed out once; the
    // lock is held until the result is built.
    return std::move(calls_);
}

void Recorder::reset() {
    // Discarding the result empties the log.
    take();
    throwOnAdd = false;
    throwOnChange = false;
}

Recorder& recorder() {
    // Built on first use and shared by all the callbacks.
    static Recorder r;
    return r;
}

void RecordingNodeGroups::nodeAddCB(const qz_resource_handle_t* node) {
    (void)node;
    // Logged before the throw, so a refused call still shows up in take().
    recorder().add("add");
    if (recorder().throwOnAdd)
        throw ostrel_rmf::RMOperError("nodeAddCB", __LINE__, __FILE__, "refused");
}

void RecordingNodeGroups::nodeAttrChangeCB(const qz_resource_handle_t* node) {
    (void)node;
    recorder().add("attr");
    if (recorder().throwOnChange)
        throw ostrel_rmf::RMOperError("nodeAttrChangeCB", __LINE__, __FILE__, "refused");
}

void RecordingNodeGroups::nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) {
    // Null names become text, since appending a null pointer to a string is undefined: ("a",
    // nullptr) records "delOrChange a (null)".
    recorder().add(std::string("delOrChange ") + (oldHostname ? oldHostname : "(null)") + " " +
                   (newHostname ? newHostname : "(null)"));
    // Same flag as nodeAttrChangeCB, so setting it makes both refuse.
    if (recorder().throwOnChange)
        throw ostrel_rmf::RMOperError("nodeDelOrChangeCB", __LINE__, __FILE__, "refused");
}

int RecordingNodeGroups::sendAllNodeGroupsWBXD() {
    recorder().add("sendAll");
    return 0;
}

}  // namespace recording_node_groups
