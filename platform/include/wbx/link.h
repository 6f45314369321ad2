// The framework's link to the WBX daemon (libqz_rmf_wbx). A daemon built on the framework calls
// linkToWbx(rmcp) once, before rmcp.start(); from then on:
//   - start() attaches to the local wbxd and registers every class control point of the daemon
//     with its definitions (the daemon's name is also its subsystem name for the subsystem
//     controller's stop request); a class already served by another daemon makes start() throw;
//   - requests from WBX clients are served on the framework's request pool by calling the class
//     and resource control points' handlers with real response objects, whose elements stream
//     back as they are produced;
//   - the notify* calls of the control points become WBX events of the registrations that cover
//     them (evaluated in this process, see platform/rmf_wbx/event_registry.h);
//   - when wbxd goes away the link keeps trying to reach it again and registers anew (the
//     control point's connectionChanged(0) / (1) tell the daemon); registrations end then, and
//     their clients register again;
//   - cleanup() detaches.
// When wbxd is not running at start(), start() does not fail: the link attaches as soon as
// wbxd comes.
#pragma once

#include <memory>

#include "rmf/rmf.h"

namespace nimba::wbx {

class WbxLink;

// Installs the link as rmcp's connector and event sink and returns it.
std::shared_ptr<WbxLink> linkToWbx(ostrel_rmf::RMRmcp& rmcp);

// True once the link is attached to a wbxd (tests and start-up scripts).
bool linkIsAttached(const WbxLink& link);
// Waits until the link's event evaluations queued so far have run.
void linkDrainEvents(WbxLink& link);

}  // namespace nimba::wbx
