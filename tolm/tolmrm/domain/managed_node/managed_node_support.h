// What the node table uses of the daemon's frame: the error, log and trace helpers and the
// domain settings class. One include, so that the node table's files name the frame in one
// place.
#pragma once

#include "cu/cu.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "frame/daemon_helpers.h"
#include "rmf/rmf.h"
