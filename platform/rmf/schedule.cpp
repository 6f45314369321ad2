// Schedules and their clocks. Each schedule has one thread that takes the earliest due
// operation, runs it with the schedule's lock released, and waits on the clock until the next
// one is due or the schedule changes. The thread and the schedule object share their state, so
// that a schedule destroyed from inside one of its own operations lets its thread finish that
// operation and end on its own.
#include "rmf/schedule.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rmf/announcements.h"
#include "rmf_trace.h"

namespace ostrel_rmf {

namespace {

// Time is kept as nanoseconds in an int64_t, and toNs() and fromNs() convert at the edges. A
// schedule lends its mutex and condition variable to an RMClock, which does the waiting:
// RMSystemClock waits to a real deadline, RMManualClock until its time is moved. addOperation()
// puts work into State::pending; State::serve(), on the schedule's thread, takes it out, runs it
// and puts repeating work back under the same id. removeOperation() and stop() take pending work
// away, and reach running work through flags that serve() reads once the function has returned.
// Release functions are called without State::mutex held.
int64_t toNs(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

timespec fromNs(int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// Operation ids are unique in the process, not only in their schedule: a handle kept after
// its schedule was destroyed, or given to the wrong schedule, names no other operation.
uint64_t nextOperationId() {
    // Starts at 1 because 0 is taken: it is the null handle, and runningId uses it for "nothing
    // runs". Relaxed order is enough, as the number orders no other memory.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- clocks ------------------------------------------------------------------------------------

RMClock::~RMClock() = default;
// Empty for clocks whose waitUntil() ends at the deadline by itself; RMManualClock overrides both
// so that it can wake its waiters.
void RMClock::attach(nimba::Mutex*, nimba::CondVar*) {}
void RMClock::detach(nimba::Mutex*, nimba::CondVar*) {}
uint64_t RMClock::generation() const { return 0; }

namespace {

constexpr const char* kTimeScaleSetting = "RMF_TIME_SCALE";
constexpr double kMaxTimeScale = 100000.0;

int64_t realNowNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return toNs(t);
}

}  // namespace

// Unset or empty text means 1 and counts as valid. The whole text must be a number: "60" gives 60,
// while "60x", "0", "nan" and "200000" give 1 with *valid false.
double RMSystemClock::parseTimeScale(const char* text, bool* valid) {
    if (valid != nullptr) *valid = true;
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0 ||
        v > kMaxTimeScale) {
        if (valid != nullptr) *valid = false;
        return 1.0;
    }
    return v;
}

double RMSystemClock::timeScaleSetting() { return parseTimeScale(std::getenv(kTimeScaleSetting)); }

RMSystemClock::RMSystemClock() : RMSystemClock(timeScaleSetting()) {}

// originNs_ is where clock time and real time agree; scaled time runs away from it.
RMSystemClock::RMSystemClock(double scale)
    : scale_(std::isfinite(scale) && scale > 0.0 ? scale : 1.0), originNs_(realNowNs()) {}

// With scale 10, 3 real seconds after the origin read as 30. Scale 1 skips the detour through
// double and its rounding.
timespec RMSystemClock::now() const {
    const int64_t real = realNowNs();
    if (scale_ == 1.0) return fromNs(real);
    const double elapsed = static_cast<double>(real - originNs_) * scale_;
    return fromNs(originNs_ + static_cast<int64_t>(elapsed));
}

// The inverse of now(): with scale 10, a deadline 50 s after the origin is reached after 5 real
// seconds. No deadline means waiting for a notification alone.
void RMSystemClock::waitUntil(nimba::Mutex& mu, nimba::CondVar& cv, const timespec* deadline) {
    if (deadline == nullptr) {
        cv.wait(mu);
        return;
    }
    int64_t realDeadline = toNs(*deadline);
    if (scale_ != 1.0) {
        const double ahead = static_cast<double>(realDeadline - originNs_) / scale_;
        realDeadline = originNs_ + static_cast<int64_t>(ahead);
    }
    auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(realDeadline)));
    cv.wait_until(mu, tp);
}

std::shared_ptr<RMClock> RMSystemClock::instance() {
    // Built once, so the setting is read and traced once. Sharing also matters for a scaled clock:
    // two objects with different origins would tell different times.
    static std::shared_ptr<RMClock> clock = [] {
        const char* text = std::getenv(kTimeScaleSetting);
        bool valid = true;
        const double scale = parseTimeScale(text, &valid);
        if (!valid)
            detail::rmfTrace("clock: %s is not a scale above 0 and at most %.0f; time runs at 1",
                             kTimeScaleSetting, kMaxTimeScale);
        else if (scale != 1.0)
            detail::rmfTrace("clock: time runs %g times faster (%s)", scale, kTimeScaleSetting);
        return std::make_shared<RMSystemClock>(scale);
    }();
    return clock;
}

// Time and generation are atomics, so that a schedule may read them under its own lock; the
// listener list has its own lock, taken before a schedule's lock (never the other way round).
struct RMManualClock::Impl {
    std::atomic<int64_t> nowNs{0};
    std::atomic<uint64_t> generation{0};
    nimba::Mutex listenersMutex;
    std::vector<std::pair<nimba::Mutex*, nimba::CondVar*>> listeners GUARDED_BY(listenersMutex);

    // Called after the new time is stored. Taking each schedule's mutex before notifying means its
    // thread has either not yet read the time or already waits, so the wake-up cannot fall between
    // the two.
    void moved() {
        generation.fetch_add(1);
        nimba::MutexLock lock(listenersMutex);
        for (auto& [m, cv] : listeners) {
            nimba::MutexLock l(*m);
            cv->notify_all();
        }
    }
};

RMManualClock::RMManualClock(timespec start) : impl_(std::make_shared<Impl>()) {
    impl_->nowNs.store(toNs(start));
}

timespec RMManualClock::now() const { return fromNs(impl_->nowNs.load()); }

void RMManualClock::waitUntil(nimba::Mutex& mu, nimba::CondVar& cv, const timespec* /*deadline*/) {
    cv.wait(mu);  // woken by advance()/set() or by the schedule itself
}

void RMManualClock::attach(nimba::Mutex* m, nimba::CondVar* cv) {
    nimba::MutexLock lock(impl_->listenersMutex);
    impl_->listeners.emplace_back(m, cv);
}

// Blocks while moved() walks the list, so a schedule's mutex and condition variable stay in use no
// longer than its entry.
void RMManualClock::detach(nimba::Mutex* m, nimba::CondVar* cv) {
    nimba::MutexLock lock(impl_->listenersMutex);
    auto& l = impl_->listeners;
    l.erase(std::remove(l.begin(), l.end(), std::make_pair(m, cv)), l.end());
}

uint64_t RMManualClock::generation() const { return impl_->generation.load(); }

void RMManualClock::advance(int64_t milliseconds) {
    impl_->nowNs.fetch_add(milliseconds * 1000000);
    impl_->moved();
}

// Time may also go backwards here; operations not yet started then wait until it reaches their due
// time again.
void RMManualClock::set(timespec t) {
    impl_->nowNs.store(toNs(t));
    impl_->moved();
}

// ---- schedules ---------------------------------------------------------------------------------

struct RMSchedule::State {
    struct Operation {
        std::string name;
        void (*function)(void*);
        void* argument;
        int64_t dueNs;
        uint32_t intervalMs;  // 0: once
        void (*release)(void*);

        // The schedule lets go of the operation without running it (again).
        void letGo() const {
            // Exceptions end here because letGo() runs on the schedule's thread and in the
            // destructor, where one escaping would terminate the process.
            if (release == nullptr) return;
            try {
                release(argument);
            } catch (const std::exception& e) {
                detail::rmfTrace("schedule: release of %s threw: %s", name.c_str(), e.what());
            } catch (...) {
                detail::rmfTrace("schedule: release of %s threw an exception of unknown type",
                                 name.c_str());
            }
        }
    };

    // Set before the thread starts, then only read.
    std::shared_ptr<RMClock> clock;
    // Makes stop() one step: the thread is joined or detached once.
    nimba::Mutex stopMutex;
    // Started by the constructor, joined or detached by stop().
    std::thread thread GUARDED_BY(stopMutex);
    mutable nimba::Mutex mutex;
    // Wakes the schedule's thread; idle below wakes the callers of waitIdle().
    nimba::CondVar wake;
    mutable nimba::CondVar idle;
    std::map<uint64_t, Operation> pending GUARDED_BY(mutex);
    uint64_t runningId GUARDED_BY(mutex) = 0;
    // Set by removeOperation() for the operation now running, which is no longer in pending; it
    // keeps a repeating one from being put back.
    bool runningRemoved GUARDED_BY(mutex) = false;
    bool stopping GUARDED_BY(mutex) = false;
    bool waiting GUARDED_BY(mutex) = false;
    // The clock's generation when the thread last looked for due work; an older value than the
    // clock's tells waitIdle() that the thread has not seen the latest move.
    uint64_t seenGeneration GUARDED_BY(mutex) = 0;

    // The pending operation due first (earliest time, then the one added first).
    std::map<uint64_t, Operation>::iterator earliest() REQUIRES(mutex) {
        auto best = pending.end();
        // The map is ordered by id and the comparison is strict, so among equal due times the
        // lowest id stays.
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (best == pending.end() || it->second.dueNs < best->second.dueNs) best = it;
        }
        return best;
    }

    bool somethingDue() const REQUIRES(mutex) {
        int64_t now = toNs(clock->now());
        for (auto& [id, op] : pending) {
            if (op.dueNs <= now) return true;
        }
        return false;
    }

    void serve();
};

void RMSchedule::State::serve() {
    nimba::UniqueLock lk(mutex);
    while (!stopping) {
        // Read before the time: if the clock moves in between, the stored generation is the old
        // one and waitIdle() keeps waiting.
        seenGeneration = clock->generation();
        int64_t now = toNs(clock->now());
        auto it = earliest();
        if (it != pending.end() && it->second.dueNs <= now) {
            uint64_t id = it->first;
            // Taken out before the lock is released, so that neither stop() nor removeOperation()
            // can release the argument while the function uses it.
            Operation op = std::move(it->second);
            pending.erase(it);
            runningId = id;
            runningRemoved = false;
            lk.unlock();
            try {
                op.function(op.argument);
            } catch (const std::exception& e) {
                detail::rmfTrace("schedule: operation %s threw: %s", op.name.c_str(), e.what());
            } catch (...) {
                detail::rmfTrace("schedule: operation %s threw an exception of unknown type",
                                 op.name.c_str());
            }
            detail::settleAnnouncements();  // resources the operation made are whole now
            lk.lock();
            // A one-time operation that has run is not released; its function had the argument
            // last.
            if (op.intervalMs != 0) {
                if (!runningRemoved && !stopping) {
                    int64_t step = static_cast<int64_t>(op.intervalMs) * 1000000;
                    int64_t after = toNs(clock->now());
                    // Keeps the rhythm, but skips missed runs. With a 100 ms interval and a due
                    // time of 1000, an end at 1030 gives 1100; an end at 1250 gives 1350.
                    op.dueNs = op.dueNs + step > after ? op.dueNs + step : after + step;
                    pending.emplace(id, std::move(op));
                } else {
                    // A repeating operation that stops here is let go once.
                    lk.unlock();
                    op.letGo();
                    lk.lock();
                }
            }
            // Cleared after the announcements and the release, so waitIdle() covers them too.
            runningId = 0;
            idle.notify_all();
            continue;
        }
        waiting = true;
        idle.notify_all();
        if (it != pending.end()) {
            // A copy, since the entry may be removed while the wait has the mutex released.
            // Whatever ends the wait, the loop looks at everything afresh.
            timespec due = fromNs(it->second.dueNs);
            clock->waitUntil(mutex, wake, &due);
        } else {
            clock->waitUntil(mutex, wake, nullptr);
        }
        waiting = false;
    }
    lk.unlock();
    // Needs the mutex released: the manual clock takes its listener lock before a schedule's.
    clock->detach(&mutex, &wake);
}

RMSchedule::RMSchedule(std::shared_ptr<RMClock> clock) : state_(std::make_shared<State>()) {
    state_->clock = clock ? std::move(clock) : RMSystemClock::instance();
    // Attached before the thread exists, so no move of the clock goes unheard. The thread's own
    // shared_ptr keeps the state alive after the schedule is gone.
    state_->clock->attach(&state_->mutex, &state_->wake);
    std::shared_ptr<State> s = state_;
    nimba::MutexLock once(state_->stopMutex);
    state_->thread = std::thread([s] { s->serve(); });
}

RMSchedule::~RMSchedule() { stop(); }

void RMSchedule::stop() {
    nimba::MutexLock once(state_->stopMutex);
    bool fromInside;
    std::map<uint64_t, State::Operation> dropped;
    {
        nimba::MutexLock lock(state_->mutex);
        state_->stopping = true;
        // Emptied under the lock, so each operation is released by one party: pending ones below,
        // a running repeating one by serve().
        dropped.swap(state_->pending);
        fromInside = state_->thread.get_id() == std::this_thread::get_id();
    }
    state_->wake.notify_all();
    state_->idle.notify_all();
    for (auto& [id, op] : dropped) op.letGo();
    if (!state_->thread.joinable()) return;
    // A thread cannot join itself, so a stop from within an operation detaches. A later stop()
    // finds nothing joinable and returns.
    if (fromInside) {
        state_->thread.detach();  // the thread ends after the running operation returns
    } else {
        state_->thread.join();
    }
}

RMScheduleHandle RMSchedule::addOperation(const char* name, void (*function)(void*), void* argument,
                                          const timespec& when, void (*release)(void*)) {
    uint64_t id;
    {
        nimba::MutexLock lock(state_->mutex);
        if (state_->stopping || function == nullptr) return nullptr;
        id = nextOperationId();
        state_->pending.emplace(
            id, State::Operation{name ? name : "", function, argument, toNs(when), 0, release});
    }
    state_->wake.notify_all();
    return reinterpret_cast<RMScheduleHandle>(static_cast<uintptr_t>(id));
}

RMScheduleHandle RMSchedule::addOperation(const char* name, void (*function)(void*), void* argument,
                                          uint32_t intervalMs, void (*release)(void*)) {
    // An interval of 0 would mark the operation as a one-time one.
    if (intervalMs == 0) intervalMs = 1;
    uint64_t id;
    {
        nimba::MutexLock lock(state_->mutex);
        if (state_->stopping || function == nullptr) return nullptr;
        id = nextOperationId();
        int64_t due = toNs(state_->clock->now()) + static_cast<int64_t>(intervalMs) * 1000000;
        state_->pending.emplace(
            id, State::Operation{name ? name : "", function, argument, due, intervalMs, release});
    }
    state_->wake.notify_all();
    return reinterpret_cast<RMScheduleHandle>(static_cast<uintptr_t>(id));
}

// Returns true if a pending operation was dropped. For a running one the answer is false, though a
// repeating one will not run again.
bool RMSchedule::removeOperation(RMScheduleHandle handle) {
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    if (id == 0) return false;
    nimba::UniqueLock lock(state_->mutex);
    if (state_->runningId == id) state_->runningRemoved = true;
    auto it = state_->pending.find(id);
    if (it == state_->pending.end()) return false;
    State::Operation op = std::move(it->second);
    state_->pending.erase(it);
    lock.unlock();
    // Dropping an operation that was due can be what makes the schedule idle.
    state_->idle.notify_all();
    op.letGo();
    return true;
}

size_t RMSchedule::pendingCount() const {
    nimba::MutexLock lock(state_->mutex);
    return state_->pending.size();
}

// Returns once the thread waits, has seen the clock's latest move and nothing is due, or once the
// schedule stops. Called from an operation of the same schedule it would wait for itself, as
// runningId is set.
void RMSchedule::waitIdle() const {
    State& s = *state_;
    nimba::MutexLock lock(s.mutex);
    s.idle.wait(s.mutex, [&s]() REQUIRES(s.mutex) {
        return s.stopping || (s.waiting && s.runningId == 0 &&
                              s.seenGeneration == s.clock->generation() && !s.somethingDue());
    });
}

}  // namespace ostrel_rmf
