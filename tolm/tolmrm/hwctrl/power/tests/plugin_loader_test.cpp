// The plug-in loader on real shared libraries: every named result (a name that is not plain,
// a missing library, a missing entry point, a failing hc_init, a bound plug-in with and
// without events), the default plug-in of the stage, and libraries that stay mapped and
// construct once however often they are loaded. Also the worker launcher's attempts and the
// freeing rule of requests.
#include "hwctrl/power/plugin_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cu/root.h"
#include "hwctrl/power/hc_request.h"
#include "hwctrl/power/worker_thread.h"
#include "test_plugins.h"

namespace {

using hwctrl::PluginLoad;
using hwctrl::PowerPlugin;

TEST(HwctrlPluginLoader, EveryWayABindingEndsHasItsResult) {
    hwctrl_test::installTestPlugins();
    const std::string longest(64, 'a'), tooLong(65, 'a');
    struct Case {
        std::string method;
        PluginLoad result;
        int events;
    };
    const Case cases[] = {
        {"", PluginLoad::NotPlainName, 0},
        {"a/b", PluginLoad::NotPlainName, 0},
        {"..", PluginLoad::NotPlainName, 0},
        {".", PluginLoad::NotPlainName, 0},
        {"../../tmp/x", PluginLoad::NotPlainName, 0},
        {"a b", PluginLoad::NotPlainName, 0},
        {"x\"y", PluginLoad::NotPlainName, 0},
        {tooLong, PluginLoad::NotPlainName, 0},  // refused, never cut to 64
        {longest, PluginLoad::NoLibrary, 0},
        {"missing", PluginLoad::NoLibrary, 0},
        {"nocleanup", PluginLoad::MissingSymbol, 0},
        {"initfail", PluginLoad::InitFailed, 0},
        {"testpoll", PluginLoad::Bound, 0},
        {"testpower", PluginLoad::Bound, 1},
        {"quenta", PluginLoad::Bound, 0},  // the stage's default plug-in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::unique_ptr<PowerPlugin> p;
        int initResult = -1;
        const PluginLoad r = PowerPlugin::loadMethod(c.method.c_str(), {}, &p, &initResult);
        EXPECT_EQ(r, c.result) << hwctrl::pluginLoadText(r);
        const bool handedOut = r == PluginLoad::Bound || r == PluginLoad::InitFailed;
        EXPECT_EQ(p != nullptr, handedOut);
        if (!handedOut) continue;
        EXPECT_EQ(initResult, r == PluginLoad::InitFailed ? 1 : 0);
        EXPECT_EQ(p->events(), c.events);
        EXPECT_EQ(p->path(), nimba::rooted("/opt/nimba/lib/lib" + c.method + "_power.so"));
        p->cleanup();
    }
}

TEST(HwctrlPluginLoader, TheDefaultPluginNeedsOnlyHcInit) {
    hwctrl_test::installTestPlugins();
    // Without requireAll a library lacking hc_cleanup binds; hc_init is called once.
    std::unique_ptr<PowerPlugin> p;
    int rc = -1;
    EXPECT_EQ(PowerPlugin::load(hwctrl::pluginPathOf("nocleanup"), {.requireAll = false}, &p, &rc),
              PluginLoad::Bound);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(p->hasCleanup());
    // Without callInit, hc_init is not called.
    hwctrl_test::TestPower tp("testpoll");
    const int before = tp.initCount();
    EXPECT_EQ(PowerPlugin::loadMethod("testpoll", {.callInit = false}, &p), PluginLoad::Bound);
    EXPECT_EQ(tp.initCount(), before);
}

TEST(HwctrlPluginLoader, LoadsShareOneLibraryThatStaysMapped) {
    hwctrl_test::installTestPlugins();
    const std::string path = hwctrl::pluginPathOf("testpower");
    {
        std::unique_ptr<PowerPlugin> a, b;
        ASSERT_EQ(PowerPlugin::loadMethod("testpower", {}, &a), PluginLoad::Bound);
        ASSERT_EQ(PowerPlugin::loadMethod("testpower", {}, &b), PluginLoad::Bound);
        hwctrl_test::TestPower tp("testpower");
        EXPECT_EQ(tp.initCount(), 2);  // one state: the library's constructors ran once
        b->cleanup();
        a->cleanup();
        EXPECT_EQ(tp.initCount(), 0);
    }
    // Every PowerPlugin closed its handle; the library is still mapped.
    void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr);
    if (still != nullptr) dlclose(still);
}

// Thread creation that fails a given number of times, and counts the pauses.
class FlakyThreads : public hwctrl::ThreadStarter {
  public:
    explicit FlakyThreads(int failures) : failures_(failures) {}
    int create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) override {
        ++attempts;
        if (failures_-- > 0) return EAGAIN;
        return ThreadStarter::create(t, a, f, arg);
    }
    void pauseBetweenAttempts() override { ++pauses; }
    int attempts = 0;
    int pauses = 0;

  private:
    int failures_;
};

void* markRun(void* p) {
    ++*static_cast<int*>(p);
    return nullptr;
}

TEST(HwctrlWorkerThread, OneAttemptAndUpToThreeMoreOneSecondApartAlwaysAwaited) {
    struct Case {
        int failures;
        int rc;
        int attempts;
        int pauses;
        int runs;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 1},      {2, 0, 3, 2, 1},      {3, 0, 4, 3, 1},
        {4, EAGAIN, 4, 3, 0}, {9, EAGAIN, 4, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        FlakyThreads threads(c.failures);
        int runs = 0;
        EXPECT_EQ(hwctrl::runWorker(threads, markRun, &runs), c.rc);
        EXPECT_EQ(runs, c.runs);  // awaited: the count is final when runWorker returns
        EXPECT_EQ(threads.attempts, c.attempts);
        EXPECT_EQ(threads.pauses, c.pauses);
    }
}

TEST(HwctrlRequest, StatesAndTheFreeingRule) {
    struct Case {
        const char* text;
        uint32_t state;
    };
    const Case cases[] = {{"on", 1}, {"off", 0},   {"On", 127},    {"OFF", 127},
                          {"", 127}, {"on ", 127}, {nullptr, 127}, {"standby", 127}};
    for (const Case& c : cases) EXPECT_EQ(hwctrl::powerStateOf(c.text), c.state) << c.text;

    // A request with answers in every command, freed as a whole (the sanitizer builds see a
    // leak or a double free).
    hwc* request = hwctrl::newRequest("SP1");
    ASSERT_NE(request, nullptr);
    for (const char* host : {"n1", "n2", "n3"}) {
        cmd_t* cmd = hwctrl::newCommand(host, nullptr);
        ASSERT_NE(cmd, nullptr);
        cmd->action_info = strdup("on");
        cu_pkg_error_1(&cmd->error, 1, nullptr, "x.cat", 1, 1, "failed %1$s", host);
        hwctrl::appendCommand(request, cmd);
    }
    EXPECT_EQ(hwctrl::commandCount(request), 3);
    EXPECT_STREQ(request->cmd_list->cmd_next->hostname, "n2");
    EXPECT_EQ(hwctrl::messageOf(request->cmd_list->error), "failed n1");
    EXPECT_EQ(hwctrl::messageOf(nullptr), "");
    hwctrl::releaseAllAnswers(request);
    EXPECT_EQ(request->cmd_list->error, nullptr);
    EXPECT_EQ(request->cmd_list->action_info, nullptr);
    request->cmd_list->action_info = strdup("off");
    hwctrl::freeRequest(request);
    hwctrl::freeRequest(nullptr);
}

}  // namespace
