// The access-control refresh against a stand-in of the subsystem controller's request call
// that records what it was given (this test program defines vorlsrqt itself).
#include "refresh_wbx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorl/vorl.h"

namespace {

// Replaces the controller's request call with one that records its arguments and returns a preset
// result. The test clears the record, sets the result, calls refreshwbx and then compares the
// single recorded call field by field. The arguments are copied because the buffers belong to the
// caller and may be gone once the call returns.
struct Call {
    std::string host;  // the whole buffer
    std::string subsystem;
    int pid;
    std::string request;  // the 38 bytes
    int replyLength;
    int startFlag;
    int continuation;
};
std::vector<Call> calls;
int nextResult = 0;

}  // namespace

extern "C" int vorlsrqt(char* host, char* subsystem, int pid, struct vorl_request* request,
                        int* reply_len, char* reply, int start_flag, int* continuation) {
    Call c;
    // The explicit length keeps NUL bytes, so the padding after the name is compared as well.
    c.host.assign(host, VORL_HOST_LEN);
    c.subsystem.assign(subsystem, VORL_SUBSYS_LEN);
    c.pid = pid;
    c.request.assign(reinterpret_cast<const char*>(request), sizeof *request);
    c.replyLength = *reply_len;
    c.startFlag = start_flag;
    c.continuation = *continuation;
    memset(reply, 'x', static_cast<size_t>(*reply_len));  // the whole buffer is writable
    calls.push_back(c);
    return nextResult;
}

namespace {

TEST(RefreshWbx, SendsOneRefreshRequestToQzwbx) {
    struct Case {
        int controllerResult;
        int expected;
    };
    // Any result other than 0, positive or negative, must come back as -1.
    const Case cases[] = {{0, 0}, {1, -1}, {-1, -1}, {17, -1}};
    for (const Case& c : cases) {
        calls.clear();
        nextResult = c.controllerResult;
        EXPECT_EQ(c.expected, refreshwbx()) << c.controllerResult;
        ASSERT_EQ(1u, calls.size());
        const Call& call = calls[0];
        EXPECT_EQ(std::string(VORL_HOST_LEN, '\0'), call.host);
        EXPECT_EQ(std::string("qzwbx") + std::string(VORL_SUBSYS_LEN - 5, '\0'), call.subsystem);
        EXPECT_EQ(0, call.pid);
        // Zeroed first because the comparison is by bytes: fields not set below must be zero in
        // the request too.
        vorl_request expected;
        memset(&expected, 0, sizeof expected);
        expected.object = 17;
        expected.action = 5;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&expected), 38), call.request);
        EXPECT_EQ(474, call.replyLength);
        EXPECT_EQ(0, call.startFlag);
        EXPECT_EQ(3, call.continuation);
    }
}

}  // namespace
