// The hardware control daemon XELO.VESKRMd on the shared frame: its daemon object, its
// resource manager control point, and its profile. It differs from the domain daemon in its
// names and trace ids, its classes, the initial power poll between registration and the
// request loop (DoInitialPoll), the ordered stop of its polls and plug-ins before the classes
// are destroyed, and a logging environment that is never closed.
#pragma once

#include "frame/daemon_frame.h"

// The daemon object of XELO.VESKRMd (trace ids 105 and 106 around its construction).
class VESKRMDaemon : public tolmrm::DaemonObject {
  public:
    VESKRMDaemon(const char* name, unsigned options, unsigned limits, const char* traceLevels,
                 const char* traceSpec);
};

// The resource manager control point of XELO.VESKRMd: the registry tree
// "/var/qz/KX/registry/local_tree" and the class factories (trace ids 107 to 113).
class VESKRMRmcp : public tolmrm::DaemonRmcp {
  public:
    VESKRMRmcp(const char* name, unsigned version);
};

namespace hwctrl {

const tolmrm::DaemonProfile& hwDaemonProfile();

// The hooks of the hardware daemon added to the given ones (the executable passes the WBX
// link): the initial poll after start, the ordered stop before the classes go.
tolmrm::DaemonHooks hwDaemonHooks(tolmrm::DaemonHooks hooks);

// main of XELO.VESKRMd with the given hooks.
int runHwDaemon(const tolmrm::DaemonHooks& hooks);

}  // namespace hwctrl
