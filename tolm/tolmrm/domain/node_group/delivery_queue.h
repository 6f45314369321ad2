// What the node-group class sends out (responses, reports, notifications, distributed-table
// publications), kept in the order of the changes that caused it and sent after the class lock
// is released. A writer posts each item while it holds the class lock, so the queue's order is
// the order of the changes; flush() runs the items one runner at a time, in that order, and
// returns once every item posted before the call has run (by this thread or by the runner it
// waited for). No item may take the class lock.
//
// Lock order: runMutex_ (never under the class lock), then what an item takes; queueMutex_ is
// a leaf.
#pragma once

#include <deque>
#include <functional>

#include "cu/thread_annotations.h"

class DeliveryQueue {
  public:
    using Item = std::function<void()>;

    // Appends an item (any thread, any lock held).
    void post(Item item);
    // Runs every pending item in order. An item that throws is logged under its own label
    // and the next one runs.
    void flush();

    // Flushes the queue at the end of a scope: declared before the class lock's holder, it
    // runs after the lock was released.
    class FlushAtEnd {
      public:
        explicit FlushAtEnd(DeliveryQueue& q) : q_(q) {}
        ~FlushAtEnd() { q_.flush(); }
        FlushAtEnd(const FlushAtEnd&) = delete;
        FlushAtEnd& operator=(const FlushAtEnd&) = delete;

      private:
        DeliveryQueue& q_;
    };

  private:
    nimba::Mutex runMutex_;
    nimba::Mutex queueMutex_;
    std::deque<Item> items_ GUARDED_BY(queueMutex_);
};
