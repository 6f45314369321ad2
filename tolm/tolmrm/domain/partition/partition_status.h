// Partition tracking: in partition mode (the console's partition provider package is
// installed on this server) the managed nodes are partitions of the machines the hardware
// console manages, and their power status comes from the console. PartitionStatus keeps one
// entry (host, partition name "LParID*HWModel*HWSerialNum", status 1 active / 0 not active /
// 127 unknown) per tracked node and refreshes it from the console: "/opt/nimba/bin/ptnpoll"
// writes three list files under "/tmp" (active partitions, all partitions, the console's
// machines), one name a line. A refresh reports the hosts whose status changed (status-change
// callback), removes the nodes whose partition turned inactive or is gone (delete callback), and
// hands the list of machines to the one class-wide consumer (registerForCECList).
//
// What a refresh trusts:
//   - a poll that fails (non-zero status, or it cannot be run) changes nothing: the lists of an
//     earlier run are not read again;
//   - a list file counts only when it is a regular file owned by this process's user and
//     writable by no one else, opened without following a link; any other is taken as missing;
//   - lines are read whole (no name is cut), a trailing "\r" is stripped, an empty line adds
//     nothing.
//
// Threads: one class-wide mutex (partitionListMutex) guards the entry lists of every object.
// No callback is called while it is held, so callbacks may call the list operations (the delete
// callback's node removal calls removeHost). The consumer and its argument are guarded by it
// too, and copied out before the consumer is called.
#pragma once

#include "cu/thread_annotations.h"
#include "strent.h"

// One tracked node; malloc'ed, owned by the list that holds it.
struct PartitionEntry {
    char* hostName;        // the node's Hostname
    char* partitionName;   // "LParID*HWModel*HWSerialNum", at full length
    int status;            // 1 active, 0 not active, 127 unknown
    PartitionEntry* next;  // NULL at the tail
};

class PartitionStatus {
  public:
    using StatusChangeCB = void (*)(void* argument, strent* hosts);
    using DeleteCB = void (*)(void* argument, char* host);
    using CECListCB = void (*)(void* argument, strent* cecs);

    // Status values.
    static constexpr int kActive = 1;
    static constexpr int kInactive = 0;
    static constexpr int kUnknown = 127;

    // Empty list, no callbacks.
    PartitionStatus();
    // Frees the list.
    ~PartitionStatus();
    PartitionStatus(const PartitionStatus&) = delete;
    PartitionStatus& operator=(const PartitionStatus&) = delete;

    // 1 in partition mode ("rpm -q XELOplq.cimprovider" answers status 0), else 0; a query
    // that cannot be run is not partition mode.
    int runningOnPLQ();

    // The callbacks (set once, before the first refresh).
    void setStatusChangeCB(StatusChangeCB callback, void* argument);
    void setDeleteCB(DeleteCB callback, void* argument);

    // Appends a copy of every entry of list (host, partition and status kept); list stays the
    // caller's. Entries with a NULL host or partition are skipped.
    void addInitialHosts(const PartitionEntry* list);
    // addPartitionEntry(host, partition, 1).
    void addHost(const char* host, const char* partition);
    // Appends (host, partition, status) with copies of both strings; NULL strings or no memory:
    // nothing is added.
    void addPartitionEntry(const char* host, const char* partition, int status);
    // Removes every entry of host; NULL does nothing.
    void removeHost(const char* host);
    // The status of the first entry of host; 127 when there is none.
    int getHostStatus(const char* host);
    // The number of entries (tests and traces).
    int count();

    // One refresh: the poll, then status changes, deletions and the machine list.
    void updateStatus();

    // The class-wide consumer of the console's machine list.
    static void registerForCECList(CECListCB callback, void* argument);

    // 1 when name equals (exactly) an element of list, else 0.
    static int getStatusFromList(const strent* list, const char* name);
    static int isInList(const strent* list, const char* name);

    // Reads a list file: 0 and the list of its names (NULL when it holds none; the caller frees
    // it), or -1 when it is missing or not trusted (traced). Exposed for the tests.
    static int readListFile(const char* systemPath, strent** out);

    // Entries and frees (under partitionListMutex for the list).
    static void freePartitionEnt(PartitionEntry* entry);
    void freePartitionEntLst();

  private:
    void updateForStatusChange();
    void updateForDeletions();
    void updateForCECListChange();
    // Appends entry (taken over) at the tail.
    void _append(PartitionEntry* entry) REQUIRES(partitionListMutex);

    static nimba::Mutex partitionListMutex;
    static CECListCB cecListCB GUARDED_BY(partitionListMutex);
    static void* cecListCBArg GUARDED_BY(partitionListMutex);

    // Fields in the order the class keeps them.
    PartitionEntry* head_ GUARDED_BY(partitionListMutex) = nullptr;
    PartitionEntry* tail_ GUARDED_BY(partitionListMutex) = nullptr;
    StatusChangeCB statusChangeCB_ = nullptr;
    DeleteCB deleteCB_ = nullptr;
    void* statusChangeArg_ = nullptr;
    void* deleteArg_ = nullptr;
};

// The partition name of a node: "LParID*HWModel*HWSerialNum" at full length, or NULL when any
// of the three is NULL or empty (the node is no partition and is not tracked). malloc'ed; the
// caller frees it.
char* makePartitionName(const char* lparId, const char* hwModel, const char* hwSerialNum);
