// What the node table uses of the daemon's frame: the error, log and trace helpers and the
// domain settings class. One include, so that the node table's files name the frame in one
// place.
#pragma once

#include <exception>

#include "cu/cu.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/daemon_helpers.h"
#include "rmf/rmf.h"

// Runs a step that follows a change already stored in the node table (telling the node groups,
// partition tracking). The change stands whatever the step does: a failure of the step is
// traced and logged under label and goes no further, so the change is still answered and
// reported as done.
template <typename Step>
void followStoredChange(const char* label, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        nimba::ErrorPtr err = logCaughtError(label, e);
        traceError(label, __FILE__, __LINE__, err.get());
    }
}
