// Lock rules the compiler checks. The standard mutexes carry no annotations, so the code of
// the project locks through the small types below: `nimba::Mutex` (a capability), the scoped
// holders `nimba::MutexLock` and `nimba::UniqueLock`, and `nimba::CondVar`, which waits on a
// `Mutex` the caller holds. Fields say which mutex guards them (`GUARDED_BY(mu_)`), helpers
// which mutex their caller must hold (`REQUIRES(mu_)`) or must not hold (`EXCLUDES(mu_)`).
//
// The checks run in the clang build with -Wthread-safety (scripts/test --thread-safety); other
// compilers see empty macros and the same code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define NIMBA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NIMBA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NIMBA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NIMBA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NIMBA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NIMBA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NIMBA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NIMBA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NIMBA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NIMBA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NIMBA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NIMBA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NIMBA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NIMBA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NIMBA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NIMBA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NIMBA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NIMBA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NIMBA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace nimba {

// A mutex the analysis knows. Not recursive.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis that the caller holds the mutex where it cannot see it.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

  private:
    friend class CondVar;
    std::mutex mu_;
};

// A reader/writer mutex the analysis knows.
class CAPABILITY("shared mutex") SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

  private:
    std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mu_;
};

// Holds a Mutex for its scope, and may let it go and take it again inside the scope (to call
// out without it, for example).
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~UniqueLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        mu_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        held_ = false;
        mu_.unlock();
    }
    Mutex& mutex() const RETURN_CAPABILITY(mu_) { return mu_; }

  private:
    Mutex& mu_;
    bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
  public:
    explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~SharedLock() RELEASE() { mu_.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SharedMutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveLock {
  public:
    explicit ExclusiveLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~ExclusiveLock() RELEASE() { mu_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  private:
    SharedMutex& mu_;
};

// A condition variable whose waits take the Mutex the caller holds; it is held again when a
// wait returns.
class CondVar {
  public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();
    }
    template <typename Predicate>
    void wait(Mutex& mu, Predicate pred) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock, pred);
        lock.release();
    }
    // Answers false when the time ran out.
    template <typename Clock, typename Duration>
    bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return notified;
    }
    // Answers the predicate's last value.
    template <typename Clock, typename Duration, typename Predicate>
    bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate pred) REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        bool result = cv_.wait_until(lock, deadline, pred);
        lock.release();
        return result;
    }
    template <typename Rep, typename Period, typename Predicate>
    bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate pred)
        REQUIRES(mu) {
        std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
        bool result = cv_.wait_for(lock, timeout, pred);
        lock.release();
        return result;
    }

  private:
    std::condition_variable cv_;
};

}  // namespace nimba
