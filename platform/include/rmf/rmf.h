// The resource-manager framework in one include.
#pragma once

#include "rmf/command.h"
#include "rmf/daemon.h"
#include "rmf/exceptions.h"
#include "rmf/rccp.h"
#include "rmf/rcp.h"
#include "rmf/responses.h"
#include "rmf/rmcp.h"
#include "rmf/runnable.h"
#include "rmf/schedule.h"
#include "rmf/types.h"

#if __has_include("rmf/registry.h")
#include "rmf/registry.h"
#endif
