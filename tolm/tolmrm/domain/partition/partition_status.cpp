// Partition tracking (see partition_status.h): the entry list, partition mode, the refresh
// from the console's three list files and the machine-list consumer.
#include "domain/partition/partition_status.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "cmd_exec.h"
#include "cu/root.h"
#include "frame/daemon_helpers.h"
#include "frame/trusted_file.h"

namespace {

// A refresh runs this program first and, only if it exits with 0, reads the three files below in a
// fixed order: active partitions, all partitions, machines.
const char* const kPollProgram = "/opt/nimba/bin/ptnpoll";
const char* const kActiveListFile = "/tmp/actptnlist.txt";
const char* const kPartitionListFile = "/tmp/ptnlist.txt";
const char* const kCECListFile = "/tmp/ceclist.txt";
const char* const kPackageQuery = "rpm -q XELOplq.cimprovider";

// Runs a command through the daemon's runner; its output is not looked at.
int runCommand(const char* command, char** argv) {
    // Both buffers start null and the status starts at -1, so a throw from Execute still leaves
    // valid arguments for the two frees and reads as a failed run.
    CmdExec exec;
    char* out = nullptr;
    char* err = nullptr;
    int status = -1;
    try {
        status = exec.Execute(command, argv, 1, &out, &err);
    } catch (const std::exception& e) {
        tolmrminfo_trace("PartitionStatus: the command could not be run: %s", e.what());
        status = -1;
    }
    std::free(out);
    std::free(err);
    return status;
}

// Appends s to the list whose head is *head (made when empty); false when memory runs out.
bool appendName(strent** head, strent** tail, const char* s) {
    // The entry is made before either pointer is touched, so on failure the list built so far is
    // intact and still the caller's to free.
    strent* e = createstrent(s);
    if (e == nullptr) return false;
    if (*head == nullptr)
        *head = e;
    else
        (*tail)->next = e;
    *tail = e;
    return true;
}

PartitionEntry* newEntry(const char* host, const char* partition, int status) {
    if (host == nullptr || partition == nullptr) return nullptr;
    auto* e = static_cast<PartitionEntry*>(std::malloc(sizeof(PartitionEntry)));
    if (e == nullptr) return nullptr;
    e->hostName = strdup(host);
    e->partitionName = strdup(partition);
    e->status = status;
    e->next = nullptr;
    // Either strdup may have failed; freePartitionEnt copes with one null string because free
    // ignores null.
    if (e->hostName == nullptr || e->partitionName == nullptr) {
        PartitionStatus::freePartitionEnt(e);
        return nullptr;
    }
    return e;
}

}  // namespace

nimba::Mutex PartitionStatus::partitionListMutex;
PartitionStatus::CECListCB PartitionStatus::cecListCB = nullptr;
void* PartitionStatus::cecListCBArg = nullptr;

char* makePartitionName(const char* lparId, const char* hwModel, const char* hwSerialNum) {
    // All three parts must be present: "7", "M2" and "S2" give "7*M2*S2", while an empty part
    // gives null rather than a name such as "*M2*S2".
    for (const char* part : {lparId, hwModel, hwSerialNum})
        if (part == nullptr || *part == '\0') return nullptr;
    const std::string name = std::string(lparId) + "*" + hwModel + "*" + hwSerialNum;
    return strdup(name.c_str());
}

PartitionStatus::PartitionStatus() = default;

PartitionStatus::~PartitionStatus() { freePartitionEntLst(); }

void PartitionStatus::freePartitionEnt(PartitionEntry* entry) {
    if (entry == nullptr) return;
    std::free(entry->hostName);
    std::free(entry->partitionName);
    std::free(entry);
}

// Takes the mutex itself, so the caller must not hold it. Both ends are reset afterwards, which
// leaves an empty list that can be appended to again.
void PartitionStatus::freePartitionEntLst() {
    nimba::MutexLock lock(partitionListMutex);
    PartitionEntry* e = head_;
    while (e != nullptr) {
        PartitionEntry* next = e->next;
        freePartitionEnt(e);
        e = next;
    }
    head_ = nullptr;
    tail_ = nullptr;
}

int PartitionStatus::runningOnPLQ() {
    // The command line is split on blanks by the runner; "rpm" is found through PATH.
    const int status = runCommand(kPackageQuery, nullptr);
    tolmrminfo_trace("PartitionStatus::runningOnPLQ: the package query answered %d", status);
    return status == 0 ? 1 : 0;
}

void PartitionStatus::setStatusChangeCB(StatusChangeCB callback, void* argument) {
    statusChangeCB_ = callback;
    statusChangeArg_ = argument;
}

void PartitionStatus::setDeleteCB(DeleteCB callback, void* argument) {
    deleteCB_ = callback;
    deleteArg_ = argument;
}

void PartitionStatus::_append(PartitionEntry* entry) {
    // A null tail_ stands for an empty list, so head_ and tail_ must become null together. The
    // entry's next must already be null, as newEntry leaves it.
    if (tail_ == nullptr)
        head_ = entry;
    else
        tail_->next = entry;
    tail_ = entry;
}

void PartitionStatus::addInitialHosts(const PartitionEntry* list) {
    // The lock is taken anew for each entry, so another thread can see the list partly loaded.
    // Hosts already tracked are not looked for, and a repeated host gets a second entry.
    for (const PartitionEntry* e = list; e != nullptr; e = e->next)
        addPartitionEntry(e->hostName, e->partitionName, e->status);
}

void PartitionStatus::addHost(const char* host, const char* partition) {
    addPartitionEntry(host, partition, kActive);
}

void PartitionStatus::addPartitionEntry(const char* host, const char* partition, int status) {
    // Allocation and copying happen before the lock is taken, so the mutex is held just for the
    // linking.
    PartitionEntry* e = newEntry(host, partition, status);
    if (e == nullptr) {
        tolmrminfo_trace("PartitionStatus::addPartitionEntry: no entry added for %s",
                         host != nullptr ? host : "(null)");
        return;
    }
    nimba::MutexLock lock(partitionListMutex);
    _append(e);
}

void PartitionStatus::removeHost(const char* host) {
    if (host == nullptr) return;
    nimba::MutexLock lock(partitionListMutex);
    PartitionEntry* prev = nullptr;
    PartitionEntry* e = head_;
    while (e != nullptr) {
        // The successor is saved first because e may be freed below. prev stays put after a
        // removal, so neighbouring matches unlink correctly: removing d from d, other, d moves
        // head_ to other, then clears other's next.
        PartitionEntry* next = e->next;
        if (std::strcmp(e->hostName, host) == 0) {
            if (prev == nullptr)
                head_ = next;
            else
                prev->next = next;
            // When the last entry goes, the tail steps back to its predecessor; if it was the sole
            // entry, prev is null and _append sees an empty list.
            if (tail_ == e) tail_ = prev;
            freePartitionEnt(e);
        } else {
            prev = e;
        }
        e = next;
    }
}

int PartitionStatus::getHostStatus(const char* host) {
    if (host == nullptr) return kUnknown;
    nimba::MutexLock lock(partitionListMutex);
    for (PartitionEntry* e = head_; e != nullptr; e = e->next)
        if (std::strcmp(e->hostName, host) == 0) return e->status;
    return kUnknown;
}

int PartitionStatus::count() {
    nimba::MutexLock lock(partitionListMutex);
    int n = 0;
    for (PartitionEntry* e = head_; e != nullptr; e = e->next) ++n;
    return n;
}

void PartitionStatus::registerForCECList(CECListCB callback, void* argument) {
    // Callback and argument change under one lock, so a refresh never pairs a new callback with an
    // old argument. A later registration replaces the earlier one, and null turns delivery off.
    nimba::MutexLock lock(partitionListMutex);
    cecListCB = callback;
    cecListCBArg = argument;
}

int PartitionStatus::getStatusFromList(const strent* list, const char* name) {
    return checkstrinlist(name, list);
}

int PartitionStatus::isInList(const strent* list, const char* name) {
    return checkstrinlist(name, list);
}

int PartitionStatus::readListFile(const char* systemPath, strent** out) {
    *out = nullptr;
    std::string text;
    const tolmrm::TrustedRead read = tolmrm::readTrustedFile(systemPath, &text);
    // The result stays null on this path, and -1 is what tells an unusable file from an empty one,
    // which returns 0 with a null list.
    if (read != tolmrm::TrustedRead::Read) {
        // Half a list, or one anybody could have written, would say that partitions are gone:
        // none is better.
        tolmrminfo_trace("PartitionStatus: %s %s", systemPath, tolmrm::trustedReadText(read));
        return -1;
    }
    strent* head = nullptr;
    strent* tail = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        // A last line without a newline ends at the end of the text. For "a\r\nb" the first pass
        // finds end 2, strips to "a" and moves to 3; the second takes "b" up to 4 and leaves pos
        // at 5, ending the loop.
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        size_t last = end;
        while (last > pos && text[last - 1] == '\r') --last;
        const std::string name = text.substr(pos, last - pos);
        pos = end + 1;
        if (name.empty()) continue;
        if (!appendName(&head, &tail, name.c_str())) {
            tolmrminfo_trace("PartitionStatus: %s could not be read whole", systemPath);
            freestrlst(head);
            return -1;
        }
    }
    *out = head;
    return 0;
}

void PartitionStatus::updateStatus() {
    // This string must outlive the run, since argv points into its buffer.
    const std::string rooted = nimba::rooted(kPollProgram);
    char* argv[] = {const_cast<char*>(rooted.c_str()), nullptr};
    const int status = runCommand(rooted.c_str(), argv);
    if (status != 0) {
        // The lists of an earlier run are not read again: they may say anything by now.
        tolmrminfo_trace(
            "PartitionStatus::updateStatus: ptnpoll failed with status %d; "
            "nothing is changed",
            status);
        return;
    }
    // Status changes go first so that a vanished partition is reported as changed before it is
    // deleted. Once the delete callback has removed the host, the deletion pass no longer finds it
    // and does not report it twice.
    updateForStatusChange();
    updateForDeletions();
    updateForCECListChange();
}

void PartitionStatus::updateForStatusChange() {
    strent* active = nullptr;
    const bool present = readListFile(kActiveListFile, &active) == 0;
    strent *changed = nullptr, *changedTail = nullptr;
    strent *inactive = nullptr, *inactiveTail = nullptr;
    {
        nimba::MutexLock lock(partitionListMutex);
        for (PartitionEntry* e = head_; e != nullptr; e = e->next) {
            // Without a usable active list every entry becomes unknown. With one, a listed
            // partition is active and an unlisted one inactive: an entry at 127 that is listed
            // becomes 1 and is reported, and one already at 1 is skipped.
            int status = kUnknown;
            if (present) status = getStatusFromList(active, e->partitionName) ? kActive : kInactive;
            if (status == e->status) continue;
            e->status = status;
            appendName(&changed, &changedTail, e->hostName);
            // Only a change to inactive leads to deletion here; a change to unknown is reported
            // but removes nothing.
            if (status == kInactive) appendName(&inactive, &inactiveTail, e->hostName);
        }
    }
    // The callbacks run after the lock is released because removeHost, which they may call, takes
    // the same mutex. The host list is freed right after the call, so a callback must copy what it
    // keeps.
    if (changed != nullptr && statusChangeCB_ != nullptr)
        statusChangeCB_(statusChangeArg_, changed);
    freestrlst(changed);
    if (deleteCB_ != nullptr)
        for (strent* h = inactive; h != nullptr; h = h->next) deleteCB_(deleteArg_, h->name);
    freestrlst(inactive);
    freestrlst(active);
}

void PartitionStatus::updateForDeletions() {
    strent* all = nullptr;
    // An unreadable list ends the pass with no deletions, whereas a readable but empty one yields
    // null and marks every tracked host as gone.
    if (readListFile(kPartitionListFile, &all) != 0) return;
    strent *gone = nullptr, *goneTail = nullptr;
    {
        nimba::MutexLock lock(partitionListMutex);
        // Hosts are collected first and deleted after the walk, since a delete callback may unlink
        // entries from this very list.
        for (PartitionEntry* e = head_; e != nullptr; e = e->next)
            if (all == nullptr || !isInList(all, e->partitionName))
                appendName(&gone, &goneTail, e->hostName);
    }
    if (deleteCB_ != nullptr)
        for (strent* h = gone; h != nullptr; h = h->next) deleteCB_(deleteArg_, h->name);
    freestrlst(gone);
    freestrlst(all);
}

void PartitionStatus::updateForCECListChange() {
    strent* cecs = nullptr;
    if (readListFile(kCECListFile, &cecs) != 0) return;
    CECListCB consumer;
    void* argument;
    {
        nimba::MutexLock lock(partitionListMutex);
        consumer = cecListCB;
        argument = cecListCBArg;
    }
    // An empty machine list is not passed on, so the consumer keeps whatever it was last given.
    // The list is freed on return and must not be retained.
    if (consumer != nullptr && cecs != nullptr) consumer(argument, cecs);
    freestrlst(cecs);
}
