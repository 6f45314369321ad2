// The test plug-ins in a test's root, and their controls. installTestPlugins() links every
// test plug-in (libtestpower_power.so with events, libtestpoll_power.so without,
// libinitfail_power.so, libnocleanup_power.so) into the root's plug-in directory, so that the
// daemon loads them by power method through its real loader. TestPower reaches the controls
// of one loaded test plug-in (plugins/test_power_control.h).
#pragma once

#include <string>

namespace hwctrl_test {

void installTestPlugins();

class TestPower {
  public:
    // The plug-in of method ("testpower", "testpoll"), loaded by the caller or not: it is
    // loaded here too (one more reference, never unloaded), so its controls can be reached.
    explicit TestPower(const char* method);

    void reset() const { reset_(); }
    void setAnswer(const char* target, const char* text, bool error = false) const {
        setAnswer_(target, text, error ? 1 : 0);
    }
    void setRegisterResult(const char* target, int result) const {
        setRegisterResult_(target, result);
    }
    void holdQueries(bool hold) const { holdQueries_(hold ? 1 : 0); }
    int heldQueries() const { return heldQueries_(); }
    // The call log (one line per call).
    std::string log() const;
    void clearLog() const { clearLog_(); }
    int initCount() const { return initCount_(); }
    bool powerEvent(const char* cp, const char* target, const char* state) const {
        return powerEvent_(cp, target, state) != 0;
    }
    bool connectionLost(const char* cp) const { return connectionLost_(cp) != 0; }
    bool reconnect(const char* cp) const { return reconnect_(cp) != 0; }

  private:
    void (*reset_)();
    void (*setAnswer_)(const char*, const char*, int);
    void (*setRegisterResult_)(const char*, int);
    void (*holdQueries_)(int);
    int (*heldQueries_)();
    char* (*log_)();
    void (*clearLog_)();
    int (*initCount_)();
    int (*powerEvent_)(const char*, const char*, const char*);
    int (*connectionLost_)(const char*);
    int (*reconnect_)(const char*);
};

}  // namespace hwctrl_test
