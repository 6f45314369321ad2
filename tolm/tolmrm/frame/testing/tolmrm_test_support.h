// Shared helpers of the daemon's unit tests: the trace component, the trace file, a readable
// form of response elements and notifications, and sinks that record both in one order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cu/cu.h"
#include "cu/thread_annotations.h"
#include "frame/daemon_frame.h"
#include "rmf/responses.h"
#include "rmf/rmcp.h"

namespace tolmrm_test {

// A daemon profile with the domain daemon's names and registry tree and no classes: a control
// point host for tests of the frame's classes.
const tolmrm::DaemonProfile& testProfile();

// Makes the daemon's trace component (pTrace: "_TLD", or the hardware daemon's "_HCD") once
// per process, with both categories on.
void ensureTrace(const char* component = "_TLD");
// The text of a component's trace file in this test's root ("" when there is none).
std::string traceText(const char* component = "_TLD");

// The formatted message of a record ("" for NULL).
std::string errorText(const cu_error_t* err);

// "3=7", "5=\"/usr/bin/ssh\"", "2=[0x1234]", "0=<handle>", "6=<none>" (a NULL pointer).
std::string valueText(int32_t id, qz_data_type_t type, const qz_value_t& value);

// An error id as the transcripts show it: a common error by its rm/rm.h name without the
// prefix ("BAD_ATTR_ID"), a daemon error by its name without "kErr" ("AttrRepeated"), any
// other id as its number.
std::string errorName(int32_t errorId);

// One element as text: "values 3=1 5=\"x\"", "error 4 BAD_ATTR_ID", "result 2 -",
// "result 2 READ_ONLY", "handle <handle> -", "done", "enum-error INTERNAL".
std::string describe(const ostrel_rmf::RMResponseElement& e);
std::vector<std::string> describeAll(std::vector<ostrel_rmf::RMResponseElement> elements);

// A thread-safe ordered record of what happened.
class SequenceLog {
  public:
    void add(std::string item);
    std::vector<std::string> items() const;
    void clear();

  private:
    mutable nimba::Mutex mutex_;
    std::vector<std::string> items_ GUARDED_BY(mutex_);
};

// Records every response element into a log, prefixed "response ".
class LoggingResponseSink : public ostrel_rmf::RMResponseSink {
  public:
    explicit LoggingResponseSink(std::shared_ptr<SequenceLog> log) : log_(std::move(log)) {}
    void element(ostrel_rmf::RMResponseElement&& e) override;

  private:
    std::shared_ptr<SequenceLog> log_;
};

// Records every notification into a log: "pers-class 0=1", "dyn-class 2=1",
// "pers-res 3=1 6=\"x\"", "dyn-res 0=1", "undefined n".
class RecordingEventSink : public ostrel_rmf::RMEventSink {
  public:
    explicit RecordingEventSink(std::shared_ptr<SequenceLog> log) : log_(std::move(log)) {}
    void persistentClassAttrsModified(ostrel_rmf::RMRccp*, const rm_attribute_value_t* list,
                                      uint32_t count) override;
    void dynamicClassAttrsModified(ostrel_rmf::RMRccp*, const rm_attribute_value_t* list,
                                   uint32_t count) override;
    void persistentResourceAttrsModified(ostrel_rmf::RMRcp*, const rm_attribute_value_t* list,
                                         uint32_t count) override;
    void dynamicResourceAttrsModified(ostrel_rmf::RMRcp*, const rm_attribute_value_t* list,
                                      uint32_t count) override;
    void resourcesUndefined(ostrel_rmf::RMRccp*, const qz_resource_handle_t*,
                            uint32_t count) override;

  private:
    std::shared_ptr<SequenceLog> log_;
};

// Request elements: a QZ_UINT32 and a QZ_CHAR_PTR value (the string is not copied).
rm_attribute_value_t u32(int32_t id, uint32_t value);
rm_attribute_value_t str(int32_t id, const char* value);

std::string listText(const char* prefix, const rm_attribute_value_t* list, uint32_t count);

}  // namespace tolmrm_test
