// The query of many resources of one class in one request (QueryResources): the resources of a
// handle list, or every resource that the class's own listing finds for a selection, each with
// the named attributes, persistent and dynamic alike, answered a batch of rows at a time.
//
// Persistent attributes are read with the resource's getAttributeValues; dynamic ones are its
// current values as it answers them while monitored (EventRegistry::readDynamic), so the
// resource manager keeps the values and the query only asks. A resource removed between the
// listing and its reading is left out of a selection's answer; a handle of the list that names
// no resource answers MC_ERSRC_GONE in its row. Every call runs on the request's own thread.
#pragma once

#include <functional>
#include <vector>

#include "rmf/rmf.h"
#include "wbx/wire.h"

namespace nimba::wbx {

class EventRegistry;

// Runs q (a QueryResources request of rccp's class). Each batch of rows goes to emit as it is
// ready (in the listing's order, or the list's); the answer's end error is returned (errnum 0:
// every row was emitted). A name that is no resource attribute of the class, or a selection the
// class refuses, answers an error before any row.
ErrorInfo queryResources(ostrel_rmf::RMRccp* rccp, const Request& q, EventRegistry& events,
                         const std::function<void(std::vector<Row>&&)>& emit);

}  // namespace nimba::wbx
