// The query of many resources of one class in one request (QueryResources): the resources of a
// handle list, or every resource that the class lists for a selection, each with the named
// attributes, persistent and dynamic alike, answered a batch of rows at a time.
//
// A class that reads many resources at once (RMRccp::readResourceRows) is read in one pass of
// its table, and the dynamic values its resources keep current are taken from them without
// monitoring (RMRcp::currentDynamicValue). Any other class, and a resource the pass cannot
// answer (an attribute its variety lacks, a handle of the list without row), is read through
// its handlers: getAttributeValues for the persistent attributes, and the values it answers
// while monitored for the dynamic ones (EventRegistry::readDynamic). Both answer alike: a
// resource removed between the listing and its reading is left out of a selection's answer; a
// handle of the list that names no resource answers MC_ERSRC_GONE in its row. A class read of
// more than one piece writes the pieces after the first on a few threads kept for it
// (piece_crew.h), several at once, while the request's thread reads the next piece; their rows
// still go in the read's order, through emit from whichever of those threads is in turn, one
// call at a time, all before queryResources returns.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rmf/rmf.h"
#include "wbx/wire.h"

namespace nimba::wbx {

class EventRegistry;

// Runs q (a QueryResources request of rccp's class). Each batch of rows goes to emit as the
// blob of a Rows element (encodeRows), in the listing's order or the list's; the answer's end
// error is returned (errnum 0: every row was emitted). A name that is no resource attribute of
// the class, or a selection the class refuses, answers an error before any row.
ErrorInfo queryResources(ostrel_rmf::RMRccp* rccp, const Request& q, EventRegistry& events,
                         const std::function<void(std::string&&)>& emit);

}  // namespace nimba::wbx
