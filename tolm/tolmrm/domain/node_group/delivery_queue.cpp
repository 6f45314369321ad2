// The node-group class's ordered outbox (see delivery_queue.h).
#include "domain/node_group/delivery_queue.h"

#include <exception>

#include "frame/daemon_helpers.h"

void DeliveryQueue::post(Item item) {
    nimba::MutexLock lock(queueMutex_);
    items_.push_back(std::move(item));
}

void DeliveryQueue::flush() {
    nimba::MutexLock run(runMutex_);
    for (;;) {
        Item item;
        {
            nimba::MutexLock lock(queueMutex_);
            if (items_.empty()) return;
            item = std::move(items_.front());
            items_.pop_front();
        }
        try {
            item();
        } catch (const std::exception& e) {
            // What went out before stays out; the items after this one still go.
            nimba::ErrorPtr err = logCaughtError("NodeGroupRccp::deliver", e);
            traceError("NodeGroupRccp::deliver", __FILE__, __LINE__, err.get());
        }
    }
}
