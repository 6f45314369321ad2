// What the node table uses of the daemon's frame: the error, log and trace helpers and the
// domain settings class. One include, so that the node table's files name the frame in one
// place.
#pragma once

#include "cu/cu.h"
#include "daemon_helpers.h"
#include "rmf/rmf.h"

// The domain settings class control point, as far as the node table reads it.
class TolmCtrlRccp : public ostrel_rmf::RMRccp {
  public:
    using RMRccp::RMRccp;
    // The delay in seconds before the node table goes to disk (1 when it cannot be read).
    virtual unsigned getRegSyncDelay();
};
