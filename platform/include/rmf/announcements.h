// Announcements that wait until a thread is done with what it made: the framework's way of
// telling the event sink about a new resource control point only once the object is whole.
//
// A resource control point registers with its class from the base constructor, while the
// derived constructor has still to run; nothing may call into it from another thread then. So
// the base constructor only defers its announcement, and the thread that made the object
// delivers it at its next settle point, which the framework and its registry reach only after
// a constructor has returned:
//   - a registry write (a row added, fields updated, rows deleted), at its end, so the row the
//     maker stores for the new resource is there when the announcement is taken up;
//   - a notification (notify* of a class or resource control point), before it is delivered;
//   - the end of a request on the request pool, of a scheduled operation, of a callback
//     thread's run, and of RMRmcp::start().
// A constructor of a resource control point must therefore neither write the registry nor
// notify. An announcement whose object is deleted, or whose class goes, before it is delivered
// is cancelled.
//
// Part of qz_rmf_base, so that the registry reaches it without depending on qz_rmf. Threads:
// every call is safe from any thread; announcements run on the settling thread with no lock of
// this facility held.
#pragma once

#include <functional>

#include "qz/types.h"

namespace ostrel_rmf::detail {

// Runs `announce` at the calling thread's next settle point, unless cancelled first. owner
// (the class control point) and handle name it for cancelAnnouncements.
void deferAnnouncement(const void* owner, const qz_resource_handle_t& handle,
                       std::function<void()> announce);

// Cancels the pending announcements of owner for handle (every one of owner when handle is
// NULL), whichever thread deferred them.
void cancelAnnouncements(const void* owner, const qz_resource_handle_t* handle);

// A settle point: runs, in the order deferred, the calling thread's pending announcements.
// Cheap when there are none. An announcement must not throw.
void settleAnnouncements();

}  // namespace ostrel_rmf::detail
