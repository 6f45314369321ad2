// Deferred announcements (see rmf/announcements.h). One list for the process, under one mutex,
// since a cancel may come from any thread; each entry remembers the thread that deferred it. A
// thread-local count of what a thread deferred keeps settle points cheap when nothing waits,
// which is nearly always.
#include "rmf/announcements.h"

#include <cstring>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"

namespace ostrel_rmf::detail {

namespace {

struct Pending {
    std::thread::id thread;
    const void* owner;
    qz_resource_handle_t handle;
    std::function<void()> announce;
};

struct PendingList {
    nimba::Mutex mutex;
    std::vector<Pending> list GUARDED_BY(mutex);
};

PendingList& pending() {
    static PendingList p;
    return p;
}

// How many announcements this thread deferred since it last settled (an upper bound: a cancel
// from another thread does not lower it).
thread_local size_t t_deferred = 0;

bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
    return a.header == b.header && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

}  // namespace

void deferAnnouncement(const void* owner, const qz_resource_handle_t& handle,
                       std::function<void()> announce) {
    PendingList& p = pending();
    nimba::MutexLock lock(p.mutex);
    p.list.push_back(Pending{std::this_thread::get_id(), owner, handle, std::move(announce)});
    ++t_deferred;
}

void cancelAnnouncements(const void* owner, const qz_resource_handle_t* handle) {
    PendingList& p = pending();
    nimba::MutexLock lock(p.mutex);
    auto& list = p.list;
    for (auto it = list.begin(); it != list.end();) {
        if (it->owner == owner && (handle == nullptr || sameHandle(it->handle, *handle))) {
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

void settleAnnouncements() {
    if (t_deferred == 0) return;
    t_deferred = 0;
    std::vector<std::function<void()>> mine;
    {
        PendingList& p = pending();
        nimba::MutexLock lock(p.mutex);
        auto& list = p.list;
        const std::thread::id self = std::this_thread::get_id();
        for (auto it = list.begin(); it != list.end();) {
            if (it->thread == self) {
                mine.push_back(std::move(it->announce));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& announce : mine) announce();
}

}  // namespace ostrel_rmf::detail
