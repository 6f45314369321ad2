// Worker threads of the daemon (see worker_thread.h).
#include "hwctrl/power/worker_thread.h"

#include <unistd.h>

namespace hwctrl {

ThreadStarter::~ThreadStarter() = default;

int ThreadStarter::create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
    return pthread_create(thread, attr, start, arg);
}

void ThreadStarter::pauseBetweenAttempts() { sleep(1); }

ThreadStarter& systemThreads() {
    // Built on the first call and shared by all callers; it holds no state of its own.
    static ThreadStarter threads;
    return threads;
}

int runWorker(ThreadStarter& threads, void* (*start)(void*), void* arg) {
    int rc = 0;
    for (int attempt = 0; attempt < kWorkerAttempts; ++attempt) {
        // Pauses only before a retry, never after the last failure: four failures mean four
        // attempts and three pauses.
        if (attempt > 0) threads.pauseBetweenAttempts();
        pthread_t t;
        rc = threads.create(&t, nullptr, start, arg);
        if (rc == 0) {
            // Joining before the return lets arg point into the caller's stack. The worker's own
            // return value is dropped.
            pthread_join(t, nullptr);
            return 0;
        }
    }
    return rc;
}

}  // namespace hwctrl
