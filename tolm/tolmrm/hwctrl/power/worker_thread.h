// The threads the daemon calls plug-ins on. Registration, unregistration and clean-up run on a
// worker: a joinable thread with default attributes, created with one attempt and, while
// creation fails, up to three more one second apart; the creating thread always waits for it.
// Poll threads are created with one attempt (startPollThread).
//
// Thread creation and the pause between attempts go through a ThreadStarter, so that tests
// can make creation fail and need not wait for the pauses.
#pragma once

#include <pthread.h>

namespace hwctrl {

class ThreadStarter {
  public:
    virtual ~ThreadStarter();
    // As pthread_create.
    virtual int create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                       void* arg);
    // The pause between two attempts of a worker (one second).
    virtual void pauseBetweenAttempts();
};

// The system's threads (pthread_create, a one-second sleep).
ThreadStarter& systemThreads();

// Attempts of a worker: one, then up to three more.
inline constexpr int kWorkerAttempts = 4;

// Runs start(arg) on a worker as above and waits for it. Answers 0, or the last creation
// result when every attempt failed (start did not run then).
int runWorker(ThreadStarter& threads, void* (*start)(void*), void* arg);

}  // namespace hwctrl
