// The domain management daemon XELO.TOLMRMd on the shared frame: its daemon object, its
// resource manager control point and its profile. Its classes, their table and creation order
// are in domain_classes.h.
#pragma once

#include "frame/daemon_frame.h"

// The daemon object of XELO.TOLMRMd (trace ids 2 and 3 around its construction).
class TOLMRMDaemon : public tolmrm::DaemonObject {
  public:
    TOLMRMDaemon(const char* name, unsigned options, unsigned limits, const char* traceLevels,
                 const char* traceSpec);
};

// The resource manager control point of XELO.TOLMRMd: the registry tree
// "/var/qz/KX/registry/local_tree" and the class factories (trace ids 4 to 9).
class TOLMRMRmcp : public tolmrm::DaemonRmcp {
  public:
    TOLMRMRmcp(const char* name, unsigned version);
};

namespace tolmrm {

// The domain daemon's profile (names, trace ids, classes).
const DaemonProfile& domainDaemonProfile();

// main of XELO.TOLMRMd with the given hooks (the executable passes the WBX link).
int runDomainDaemon(const DaemonHooks& hooks);

}  // namespace tolmrm
