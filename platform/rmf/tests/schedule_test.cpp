// Schedules under a manual clock: operations fire at their time and not before, repeating ones
// repeat, an operation may remove itself and add others, stale handles are harmless, one
// schedule's long operation does not hold up another, and destruction drops what is pending
// and waits for what runs. Nothing here waits for wall-clock time.
#include "rmf/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"

namespace {

using ostrel_rmf::RMManualClock;
using ostrel_rmf::RMSchedule;
using ostrel_rmf::RMScheduleHandle;

// Turns an offset from the clock's present into the absolute time that one-shot operations take.
// The sum is made in nanoseconds and then split, so the carry into seconds comes out right: 10.8 s
// plus 500 ms gives 11 s and 300000000 ns. A negative offset gives a time in the past.
timespec at(const RMManualClock& clock, int64_t ms) {
    timespec t = clock.now();
    int64_t ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec + ms * 1000000;
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The argument must point to an atomic int, because the operation runs on a thread of the schedule
// while the test reads the counter.
void count(void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }

TEST(RmfSchedule, OneShotFiresAtItsTimeNotBefore) {
    // The steps are advances of the clock, one after another, and firedAfter holds the total count
    // after each. In the last row 30000 + 29999 = 59999 is still 1 ms short of 60000, and the
    // final 2 passes it.
    struct Case {
        int64_t dueMs;
        int64_t steps[3];
        int firedAfter[3];
    };
    const Case cases[] = {
        {1000, {999, 1, 5000}, {0, 1, 1}},
        {0, {0, 0, 0}, {1, 1, 1}},    // due now: runs at once
        {-50, {0, 0, 0}, {1, 1, 1}},  // in the past: runs at once
        {60000, {30000, 29999, 2}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dueMs);
        auto clock = std::make_shared<RMManualClock>();
        RMSchedule s(clock);
        std::atomic<int> fired{0};
        s.addOperation("op", count, &fired, at(*clock, c.dueMs));
        for (int i = 0; i < 3; ++i) {
            clock->advance(c.steps[i]);
            // Advancing the clock just makes an operation due; waitIdle returns once the due work
            // has run, so the count can be checked without a race.
            s.waitIdle();
            EXPECT_EQ(fired.load(), c.firedAfter[i]) << "after step " << i;
        }
    }
}

TEST(RmfSchedule, OperationsRunInTimeOrder) {
    auto clock = std::make_shared<RMManualClock>();
    RMSchedule s(clock);
    struct Rec {
        nimba::Mutex m;
        std::vector<int> order GUARDED_BY(m);
    } rec;
    struct Arg {
        Rec* rec;
        int n;
    };
    // The operations are added as 3, 1, 2 and due at 300, 100 and 200. A single advance makes all
    // of them due together, so the order 1, 2, 3 can come from nothing but their due times.
    Arg args[] = {{&rec, 3}, {&rec, 1}, {&rec, 2}};
    auto fn = [](void* p) {
        auto* a = static_cast<Arg*>(p);
        nimba::MutexLock l(a->rec->m);
        a->rec->order.push_back(a->n);
    };
    s.addOperation("c", fn, &args[0], at(*clock, 300));
    s.addOperation("a", fn, &args[1], at(*clock, 100));
    s.addOperation("b", fn, &args[2], at(*clock, 200));
    clock->advance(1000);
    s.waitIdle();
    nimba::MutexLock l(rec.m);
    EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3}));
}

TEST(RmfSchedule, RepeatingOperationRepeats) {
    auto clock = std::make_shared<RMManualClock>();
    RMSchedule s(clock);
    std::atomic<int> fired{0};
    // A plain number is a period in milliseconds, whereas a timespec is a one-shot time. The first
    // run comes a full period after the adding, not at once.
    RMScheduleHandle h = s.addOperation("tick", count, &fired, 60000u);
    ASSERT_NE(h, nullptr);
    // The clock reaches 59999, 60000, 119999, 120000 and 180000 ms after the start, so the count
    // moves at the second, fourth and fifth step.
    const int expected[] = {0, 1, 1, 2, 3};
    const int64_t steps[] = {59999, 1, 59999, 1, 60000};
    for (int i = 0; i < 5; ++i) {
        clock->advance(steps[i]);
        s.waitIdle();
        EXPECT_EQ(fired.load(), expected[i]) << "step " << i;
    }
    s.removeOperation(h);
    // Ten further periods pass, which would show any run left over after the removal.
    clock->advance(600000);
    s.waitIdle();
    EXPECT_EQ(fired.load(), 3);
    EXPECT_EQ(s.pendingCount(), 0u);
}

struct SelfRemoving {
    RMSchedule* schedule = nullptr;
    RMScheduleHandle handle = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> followUps{0};
    int removeAfter = 0;
};

void removeSelf(void* p) {
    auto* s = static_cast<SelfRemoving*>(p);
    // Testing for equality makes the removal and the follow-up happen on one run only, even if a
    // later run slipped through.
    if (++s->runs == s->removeAfter) {
        // The operation is running here, so this call cancels its next repeat and not the present
        // run.
        s->schedule->removeOperation(s->handle);
        // An operation may also add to its own schedule.
        s->schedule->addOperation("follow-up", count, &s->followUps, timespec{0, 0});
    }
}

TEST(RmfSchedule, RepeatingOperationRemovesItselfAndAddsAnother) {
    auto clock = std::make_shared<RMManualClock>();
    RMSchedule s(clock);
    SelfRemoving sr;
    sr.schedule = &s;
    sr.removeAfter = 2;
    // The handle is stored after the operation was added. That is early enough because the clock
    // stands still until the loop, so no run can read the handle before it is set.
    sr.handle = s.addOperation("pushKeyTry", removeSelf, &sr, 1000u);
    for (int i = 0; i < 5; ++i) {
        clock->advance(1000);
        s.waitIdle();
    }
    // Five periods pass, but the runs stop at the second, where removeAfter is 2. The follow-up
    // has the time zero, long past, so it runs without a further advance.
    EXPECT_EQ(sr.runs.load(), 2);
    EXPECT_EQ(sr.followUps.load(), 1);
    EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(RmfSchedule, StaleAndUnknownHandlesAreHarmless) {
    auto clock = std::make_shared<RMManualClock>();
    RMSchedule s(clock);
    std::atomic<int> a{0}, b{0};
    RMScheduleHandle ran = s.addOperation("a", count, &a, at(*clock, 10));
    RMScheduleHandle later = s.addOperation("b", count, &b, at(*clock, 5000));
    clock->advance(10);
    s.waitIdle();
    ASSERT_EQ(a.load(), 1);
    s.removeOperation(ran);  // already ran
    s.removeOperation(ran);  // twice
    s.removeOperation(nullptr);
    // The number was never given out as a handle. A schedule has to look a handle up among its own
    // operations and must not follow it as a pointer.
    s.removeOperation(reinterpret_cast<RMScheduleHandle>(uintptr_t{123456}));
    // Operation b is still queued after four removals that matched nothing, and it runs at its
    // time below.
    EXPECT_EQ(s.pendingCount(), 1u);
    clock->advance(5000);
    s.waitIdle();
    EXPECT_EQ(b.load(), 1);
    s.removeOperation(later);
}

TEST(RmfSchedule, HandleOfAnotherScheduleRemovesNothing) {
    auto clock = std::make_shared<RMManualClock>();
    std::atomic<int> mine{0}, theirs{0};
    RMSchedule s(clock);
    RMScheduleHandle gone;
    {
        // The handle outlives the schedule that gave it. Each schedule here adds just one
        // operation, so handles numbered from the same start in every schedule would be equal, and
        // the removals below would wrongly hit "mine".
        RMSchedule old(clock);  // a schedule of earlier, whose handle someone kept
        gone = old.addOperation("old", count, &theirs, at(*clock, 10));
    }
    RMSchedule other(clock);
    RMScheduleHandle foreign = other.addOperation("theirs", count, &theirs, at(*clock, 10));
    s.addOperation("mine", count, &mine, at(*clock, 10));
    s.removeOperation(gone);
    s.removeOperation(foreign);
    EXPECT_EQ(s.pendingCount(), 1u);
    clock->advance(10);
    s.waitIdle();
    other.waitIdle();
    EXPECT_EQ(mine.load(), 1);
    // The one run belongs to the operation of other, whose handle removed nothing in s; the
    // operation of old was dropped with its schedule.
    EXPECT_EQ(theirs.load(), 1);
}

// An operation that blocks until released.
struct Gate {
    nimba::Mutex m;
    nimba::CondVar cv;
    bool entered GUARDED_BY(m) = false;
    bool open GUARDED_BY(m) = false;
    // Atomic, unlike the two flags above, so that the test can read it without taking the mutex.
    std::atomic<bool> finished{false};
    void waitEntered() {
        nimba::MutexLock l(m);
        // The condition is tested again on each wake-up, so it doesn't matter whether the
        // operation entered before or after this call.
        cv.wait(m, [&]() REQUIRES(m) { return entered; });
    }
    void release() {
        {
            nimba::MutexLock l(m);
            open = true;
        }
        cv.notify_all();
    }
};

// Announces that it has entered, then blocks. Waiting gives up the mutex, which lets release() set
// the flag, and finished is set once the wait is over, so it stays false as long as the gate is
// shut.
void blockOnGate(void* p) {
    auto* g = static_cast<Gate*>(p);
    nimba::MutexLock l(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(g->m, [&]() REQUIRES(g->m) { return g->open; });
    g->finished = true;
}

TEST(RmfSchedule, LongOperationDoesNotBlockAnotherSchedule) {
    auto clock = std::make_shared<RMManualClock>();
    RMSchedule slow(clock), fast(clock);
    Gate gate;
    std::atomic<int> fired{0};
    slow.addOperation("query", blockOnGate, &gate, at(*clock, 100));
    fast.addOperation("poll", count, &fired, at(*clock, 200));
    clock->advance(100);
    // The slow operation must be inside the gate before the clock moves on; otherwise the fast one
    // might run first and prove nothing.
    gate.waitEntered();
    clock->advance(100);
    fast.waitIdle();
    EXPECT_EQ(fired.load(), 1);
    // Still unfinished after the other schedule has run, so the two did overlap. The gate must be
    // opened before waiting for slow, which could never become idle with its operation blocked.
    EXPECT_FALSE(gate.finished.load());
    gate.release();
    slow.waitIdle();
    EXPECT_TRUE(gate.finished.load());
}

// Runs until the schedule it belongs to is being destroyed: a schedule that is stopping
// refuses new operations, and only a destructor makes it stop. The schedule object stays
// valid meanwhile only because its destructor waits for this operation.
struct OutlivesDestructor {
    RMSchedule* schedule = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> destroyerStarted{false};
    std::atomic<bool> destructorReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    std::atomic<bool> finished{false};
    std::atomic<int> dropped{0};
};

void runUntilDestroyed(void* p) {
    auto* o = static_cast<OutlivesDestructor*>(p);
    o->entered = true;
    while (!o->destroyerStarted.load()) std::this_thread::yield();
    // Each probe is due an hour ahead on a clock that stands still, so an accepted one stays
    // pending until the destructor drops it. A null handle means that the destructor has begun.
    while (o->schedule->addOperation("probe", count, &o->dropped, 3600000u) != nullptr) {
        std::this_thread::yield();
    }
    // Sampled while the operation is still running: a destructor that didn't wait for it could
    // already have set the flag.
    o->returnedWhileRunning = o->destructorReturned.load();
    o->finished = true;
}

TEST(RmfSchedule, DestructionDropsPendingAndWaitsForRunning) {
    auto clock = std::make_shared<RMManualClock>();
    OutlivesDestructor o;
    auto s = std::make_unique<RMSchedule>(clock);
    o.schedule = s.get();
    s->addOperation("pending", count, &o.dropped, at(*clock, 1000));
    // Due at the present time, so it starts without an advance. The loop below waits for it to
    // enter, because an operation not yet started could be dropped as pending.
    s->addOperation("running", runUntilDestroyed, &o, at(*clock, 0));
    while (!o.entered.load()) std::this_thread::yield();
    std::thread destroyer([&] {
        // Set before the destruction starts, as the operation holds back its probes until it sees
        // this flag.
        o.destroyerStarted = true;
        s.reset();
        o.destructorReturned = true;
    });
    destroyer.join();
    EXPECT_TRUE(o.finished.load());
    EXPECT_FALSE(o.returnedWhileRunning.load());
    // Two hours go past the pending operation's second and the hour of the probes, so a survivor
    // would be counted.
    clock->advance(3600000 * 2);
    EXPECT_EQ(o.dropped.load(), 0);
}

struct Owner {
    RMSchedule* schedule = nullptr;
    std::promise<void> done;
};

// Deletes the schedule that is running this very operation, so the destructor must not wait for it
// as it would from another thread. The promise belongs to the test, not to the schedule, and can
// still be set after the delete returns.
void destroyFromInside(void* p) {
    auto* o = static_cast<Owner*>(p);
    delete o->schedule;
    o->done.set_value();
}

TEST(RmfSchedule, DestroyedFromInsideItsOwnOperation) {
    auto clock = std::make_shared<RMManualClock>();
    Owner o;
    o.schedule = new RMSchedule(clock);
    std::atomic<int> dropped{0};
    // Due at 10 while the deletion happens at 5, so it is still pending then and must be dropped.
    // The later advance of 100 would otherwise run it.
    o.schedule->addOperation("other", count, &dropped, at(*clock, 10));
    o.schedule->addOperation("self", destroyFromInside, &o, at(*clock, 5));
    std::future<void> f = o.done.get_future();
    clock->advance(5);
    f.wait();
    clock->advance(100);
    EXPECT_EQ(dropped.load(), 0);
}

// Every operation that carries a release function is accounted for exactly once: it runs
// (one-shot), or it is released (removed, dropped by the destructor, a repeating one stopped).
struct Tally {
    // The counts tell how the argument was given up: a one-shot ends in either a run or a release,
    // while a repeating operation is released once when it ends, however often it ran.
    std::atomic<int> runs{0};
    std::atomic<int> releases{0};
    RMSchedule* schedule = nullptr;
    RMScheduleHandle self = nullptr;
};
void tallyRun(void* p) { static_cast<Tally*>(p)->runs.fetch_add(1); }
void tallyRelease(void* p) { static_cast<Tally*>(p)->releases.fetch_add(1); }
void tallyRunRemovingSelf(void* p) {
    auto* t = static_cast<Tally*>(p);
    t->runs.fetch_add(1);
    // False says that nothing pending was taken out, but the call still ends the repetition: the
    // release function is called once and no further run follows.
    EXPECT_FALSE(t->schedule->removeOperation(t->self));  // running: not pending
}

TEST(RmfSchedule, ReleaseAccountsForEveryOperationOnce) {
    enum class Way {
        Run,
        RemovePending,
        RemoveAfterRun,
        Destroy,
        RepeatRemovePending,
        RepeatRemoveItself,
        RepeatDestroy,
        Stop
    };
    struct Case {
        const char* name;
        Way way;
        int runs;
        int releases;
        bool removed;  // what removeOperation answers, where the case calls it
    };
    const Case cases[] = {
        {"one-shot runs", Way::Run, 1, 0, false},
        {"one-shot removed while pending", Way::RemovePending, 0, 1, true},
        {"one-shot removed after it ran", Way::RemoveAfterRun, 1, 0, false},
        {"one-shot dropped by the destructor", Way::Destroy, 0, 1, false},
        {"repeating removed while pending", Way::RepeatRemovePending, 1, 1, true},
        {"repeating removes itself while running", Way::RepeatRemoveItself, 1, 1, false},
        {"repeating dropped by the destructor", Way::RepeatDestroy, 1, 1, false},
        {"one-shot dropped by stop", Way::Stop, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<RMManualClock>();
        // Declared outside the block of the schedule, so the counters are still there when the
        // destructor releases what is pending.
        Tally t;
        bool removed = false;
        {
            RMSchedule s(clock);
            t.schedule = &s;
            RMScheduleHandle h = nullptr;
            switch (c.way) {
                case Way::Run:
                case Way::RemovePending:
                case Way::RemoveAfterRun:
                case Way::Destroy:
                case Way::Stop:
                    h = s.addOperation("once", tallyRun, &t, at(*clock, 100), tallyRelease);
                    break;
                case Way::RepeatRemoveItself:
                    h = s.addOperation("repeat", tallyRunRemovingSelf, &t, 100u, tallyRelease);
                    // Must be set before the clock moves, because the run reads it to remove
                    // itself.
                    t.self = h;
                    break;
                default:
                    h = s.addOperation("repeat", tallyRun, &t, 100u, tallyRelease);
            }
            ASSERT_NE(h, nullptr);
            if (c.way == Way::Stop) {
                // Stopping twice must be harmless: the pending operation is released by the first
                // call and not again by the second or by the destructor.
                s.stop();
                s.stop();
                // A stopped schedule queues nothing and runs nothing when time moves.
                EXPECT_EQ(s.addOperation("late", tallyRun, &t, at(*clock, 0), tallyRelease),
                          nullptr);
                clock->advance(1000);
            } else if (c.way != Way::RemovePending && c.way != Way::Destroy) {
                // Exactly one period: the one-shot runs, and a repeating operation runs once and
                // is pending again for 200, where it can be removed or dropped.
                clock->advance(100);
                s.waitIdle();
            }
            if (c.way == Way::RemovePending || c.way == Way::RemoveAfterRun ||
                c.way == Way::RepeatRemovePending) {
                removed = s.removeOperation(h);
                // A second removal finds nothing and releases nothing more.
                EXPECT_FALSE(s.removeOperation(h));
            }
            s.waitIdle();
        }
        // Read after the schedule is gone, since in the destructor cases the release happens at
        // the closing brace. A repeating operation dropped there shows one run and one release.
        EXPECT_EQ(t.runs.load(), c.runs);
        EXPECT_EQ(t.releases.load(), c.releases);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST(RmfSchedule, SystemClockRunsDueOperation) {
    RMSchedule s;  // the real clock: an operation due in the past runs at once
    std::atomic<int> fired{0};
    s.addOperation("now", count, &fired, timespec{0, 0});
    // An operation that is due but not yet started must count as work here, or the wait could
    // return before the run.
    s.waitIdle();
    EXPECT_EQ(fired.load(), 1);
}

TEST(RmfSchedule, TimeScaleSetting) {
    struct Case {
        const char* text;
        double scale;
        bool valid;
    };
    // An unset or empty text is valid and means 1.0. A bad text also gives 1.0 but is reported as
    // invalid: trailing characters as in "60x", zero, negatives, values that aren't finite, and a
    // number as large as 1e9.
    const Case cases[] = {
        {nullptr, 1.0, true}, {"", 1.0, true},     {"60", 60.0, true},  {"2.5", 2.5, true},
        {"1", 1.0, true},     {"0", 1.0, false},   {"-3", 1.0, false},  {"60x", 1.0, false},
        {"nan", 1.0, false},  {"inf", 1.0, false}, {"1e9", 1.0, false}, {"fast", 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        // Starts as the opposite of the expected answer, so a parser that forgot to write it would
        // fail the check.
        bool valid = !c.valid;
        EXPECT_EQ(ostrel_rmf::RMSystemClock::parseTimeScale(c.text, &valid), c.scale);
        EXPECT_EQ(valid, c.valid);
    }
    // The constructor falls back to 1.0 as well, so a zero or negative scale can't stop the clock
    // or run it backwards.
    EXPECT_EQ(ostrel_rmf::RMSystemClock(0.0).scale(), 1.0);
    EXPECT_EQ(ostrel_rmf::RMSystemClock(-1.0).scale(), 1.0);
}

TEST(RmfSchedule, ScaledSystemClockRunsDelaysFaster) {
    // At 10000 times, an operation an hour ahead on the clock is due in 0.36 real seconds; it
    // runs, and the clock reads at least the hour by then. Nothing fails on a slow machine:
    // the test only waits longer.
    auto clock = std::make_shared<ostrel_rmf::RMSystemClock>(10000.0);
    RMSchedule s(clock);
    const timespec start = clock->now();
    timespec due = start;
    due.tv_sec += 3600;
    std::promise<void> ran;
    s.addOperation(
        "hour", [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ran, due);
    ran.get_future().wait();
    const timespec after = clock->now();
    // Whole seconds are enough: due keeps the nanoseconds of start, and a clock at or past due
    // can't show a smaller second.
    EXPECT_GE(after.tv_sec, due.tv_sec);
    // Repeating operations follow the same scale: ten runs a minute apart.
    std::atomic<int> fired{0};
    // Ten runs a minute apart take 600 s on the clock, which is 0.06 real seconds at this scale.
    // The uint32_t type selects the repeating form.
    s.addOperation("minute", count, &fired, uint32_t{60000});
    while (fired.load() < 10) std::this_thread::yield();
}

}  // namespace
