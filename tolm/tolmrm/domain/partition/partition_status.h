// Partition tracking: the list of (host, partition, status) entries of the nodes that are
// partitions of the console, refreshed from the console's partition list. Only in partition
// mode (the console's partition provider is installed); the node table asks once at start.
// This file holds the entry points the node table calls.
#pragma once

class PartitionStatus {
  public:
    PartitionStatus() = default;
    PartitionStatus(const PartitionStatus&) = delete;
    PartitionStatus& operator=(const PartitionStatus&) = delete;

    // 1 in partition mode, else 0.
    int runningOnPLQ();
    // Appends (host, partition) with status 1; the list keeps its own copies.
    void addHost(const char* host, const char* partition);
    // Removes every entry of host; NULL does nothing.
    void removeHost(const char* host);
};
