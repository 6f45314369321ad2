// Partition tracking entry points. Partition mode is not detected yet, so the daemon always
// runs outside it and the list stays empty.
#include "domain/partition/partition_status.h"

int PartitionStatus::runningOnPLQ() { return 0; }

void PartitionStatus::addHost(const char* host, const char* partition) {
    (void)host;
    (void)partition;
}

void PartitionStatus::removeHost(const char* host) { (void)host; }
