// What the rest of the domain daemon calls on the node-group class: the node table tells it
// of each change of its table (after the change is stored and after the node table released
// its own identity lock), and the node table's distributed-information set-up asks it to
// publish its whole table. The node table finds the class by name at each call
// (domain::nodeGroups), so a daemon without the class, or a test with a recording stand-in,
// works the same way.
#pragma once

#include "qz/types.h"

class NodeGroupCallbacks {
  public:
    virtual ~NodeGroupCallbacks() = default;

    // A managed node was defined; node is its resource handle (NULL: not known, every group
    // is recomputed over the whole node table).
    virtual void nodeAddCB(const qz_resource_handle_t* node) = 0;
    // Attributes of a managed node changed (its host name stayed); node as for nodeAddCB.
    virtual void nodeAttrChangeCB(const qz_resource_handle_t* node) = 0;
    // A managed node was removed (newHostname NULL) or its host name changed.
    virtual void nodeDelOrChangeCB(const char* oldHostname, const char* newHostname) = 0;
    // Publishes the whole distributed node-group table: 0, the library's error code, or -1.
    virtual int sendAllNodeGroupsWBXD() = 0;
};
