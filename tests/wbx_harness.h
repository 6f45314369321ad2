// What the WBX end-to-end tests share: starting and stopping the platform's processes (wbxd,
// the test resource manager, the wbx command) under the test's fresh root, waiting for them by
// asking (a ping, the class list), sessions, and a recorder of events that a dispatch thread
// fills.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attributes.h"
#include "cu/thread_annotations.h"
#include "mc/mc.h"
#include "process.h"

namespace wbxtest {

using nimba::testing::CommandRun;
using nimba::testing::Launch;
using nimba::testing::Process;
using nimba::testing::runCommand;
using nimba::testing::strAttr;
using nimba::testing::u32Attr;
using nimba::testing::u64Attr;
using nimba::testing::waitUntil;

std::string wbxdPath();
std::string testRmPath();
std::string wbxCliPath();

// Picks a free TCP port for this test process's wbxd and exports WBX_PORT.
void useFreePort();

// True when WBX_PORT=0 was set on purpose (wbxd then listens on no TCP port); the harness
// picks a free port only when WBX_PORT is unset.
bool tcpDisabled();
// True under CI (CI=true), where a test that needs TCP fails instead of skipping.
bool underCi();
// The TCP port of this test's wbxd (WBX_PORT).
uint16_t tcpPort();

// The first statement of a test that needs wbxd's TCP listener: skipped, with the reason,
// when TCP is off on purpose; failed instead under CI, so that CI never passes without them.
#define WBX_NEED_TCP()                                                                \
    do {                                                                              \
        if (::wbxtest::tcpDisabled()) {                                               \
            if (::wbxtest::underCi()) FAIL() << "WBX_PORT=0 under CI: TCP is needed"; \
            GTEST_SKIP() << "WBX_PORT=0: wbxd has no TCP listener";                   \
        }                                                                             \
    } while (0)

// Starts wbxd and waits until it answers a ping.
std::unique_ptr<Process> startWbxd(std::vector<std::string> env = {}, const Launch& launch = {});
// Starts the test resource manager and waits until its class is listed.
std::unique_ptr<Process> startTestRm(const std::string& rm = "Nimba.TestRM",
                                     const std::string& cls = "Nimba.TestNode",
                                     std::vector<std::string> env = {});
inline bool classServed(const std::string& cls) { return nimba::testing::wbxClassServed(cls); }

class Session {
  public:
    Session();  // a local session; fails the test when none opens
    ~Session();
    mc_sess_hndl_t get() const { return h_; }
    void release() { h_ = nullptr; }

  private:
    mc_sess_hndl_t h_ = nullptr;
};

std::string handleText(const qz_resource_handle_t& h);

// One event, copied out of the mc_event_2_t.
struct Event {
    uint32_t reg = 0;
    int32_t errnum = 0;
    uint32_t flags = 0;
    qz_resource_handle_t handle{};
    std::vector<std::string> names;
    std::vector<std::string> values;  // as text: numbers, strings, {a,b} for string arrays,
                                      // (x;y) for structured data
    uint32_t count = 0;
    std::string node;
};

// Runs mc_dispatch_1 on its own thread and keeps every event.
class EventRecorder {
  public:
    explicit EventRecorder(mc_sess_hndl_t session);
    ~EventRecorder();
    static void callback(mc_sess_hndl_t, mc_event_2_t* ev, void* arg);
    // Waits until n events arrived (false when they do not).
    bool waitFor(size_t n);
    std::vector<Event> events();
    // Waits for dispatch to return; its result.
    int dispatchResult();

  private:
    mc_sess_hndl_t session_;
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::vector<Event> events_ GUARDED_BY(mutex_);
    bool returned_ GUARDED_BY(mutex_) = false;
    int result_ GUARDED_BY(mutex_) = -1;
    std::thread thread_;
};

// Helpers over the client library (each fails the test on an unexpected result).
// Registers rec's callback for events of cls: expression, the attributes asked for, options.
void watch(mc_sess_hndl_t s, EventRecorder& rec, const std::string& cls,
           const std::string& expression, std::vector<const char*> names,
           mc_reg_opts_t options = MC_REG_OPTS_IMMED_EVAL);
qz_resource_handle_t define(mc_sess_hndl_t s, const std::string& cls, const std::string& name,
                            const std::string& host);
int32_t setHostname(mc_sess_hndl_t s, const qz_resource_handle_t& h, const std::string& host);
int32_t setPower(mc_sess_hndl_t s, const std::string& cls, const std::string& name, uint32_t power);
// The error number of an enumeration of class cls (0: it was allowed and answered).
int32_t enumerateError(mc_sess_hndl_t s, const std::string& cls);
// A session to host by its name (this host proving itself when its key files can be read): the
// identity the other end gives it, "" when none opened. With cls, *classError gets the error
// number of an enumeration of cls on it.
std::string namedSessionIdentity(const std::string& host, const std::string& cls = "",
                                 int32_t* classError = nullptr);

}  // namespace wbxtest
