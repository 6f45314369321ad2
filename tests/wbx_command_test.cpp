// The wbx command against wbxd and the test resource manager: every command in its plain and
// JSON forms, and clear errors with their exit statuses.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wbx_harness.h"

using namespace wbxtest;

namespace {

const char* kClass = "Nimba.TestNode";

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

TEST(WbxCommand, EveryCommand) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();

    CommandRun help = wbx({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "usage: wbx"));

    CommandRun classes = wbx({"--json", "classes"});
    EXPECT_EQ(classes.status, 0);
    EXPECT_TRUE(contains(classes.out, "{\"class\": \"Nimba.TestNode\", \"rm\": \"Nimba.TestRM\"}"))
        << classes.out;

    CommandRun show = wbx({"show", kClass});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_TRUE(contains(show.out, "Hostname"));
    EXPECT_TRUE(contains(show.out, "SetPower"));
    EXPECT_TRUE(contains(show.out, "default 7"));

    CommandRun def = wbx({"define", kClass, "Name=a", "Hostname=h1", "Value=9"});
    ASSERT_EQ(def.status, 0) << def.err;
    ASSERT_EQ(def.out.rfind("defined ", 0), 0u) << def.out;
    std::string handle = def.out.substr(8, 41);

    CommandRun list = wbx({"--json", "list", kClass, "-a", "Name,Hostname,Value"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "{\"handle\": \"" + handle +
                  "\", \"attrs\": {\"Name\": \"a\", \"Hostname\": \"h1\", \"Value\": 9}}\n");

    CommandRun change = wbx({"change", kClass, "-s", "Name == \"a\"", "Hostname=h2"});
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(change.out, "changed " + handle + "\n");
    CommandRun selected = wbx({"list", kClass, "-s", "Hostname == \"h2\""});
    EXPECT_EQ(selected.out, handle + "\n");

    CommandRun power = wbx({"invoke", kClass, "SetPower", "Name=a", "PowerStatus=4"});
    EXPECT_EQ(power.status, 0) << power.err;
    EXPECT_EQ(power.out, "[0]\n");
    CommandRun echo = wbx({"--json", "invoke", kClass, "Echo", "-r", handle, "u32:5", "str:x"});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.out, "{\"action\": \"Echo\", \"result\": [5, \"x\"]}\n");

    // watch: runs until one event arrived; the change is repeated until it is seen.
    CommandRun watched;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        watched = wbx({"--json", "watch", kClass, "ChangedAttributes not in {\"\"}", "-a",
                       "Hostname", "-n", "1"});
        done = true;
    });
    Session s;
    auto h = [&] {
        qz_resource_handle_t out{};
        out.header = static_cast<uint32_t>(std::stoul(handle.substr(0, 8), nullptr, 16));
        for (int i = 0; i < 16; ++i) {
            out.id[i] =
                static_cast<unsigned char>(std::stoul(handle.substr(9 + 2 * i, 2), nullptr, 16));
        }
        return out;
    }();
    int n = 0;
    EXPECT_TRUE(waitUntil([&] {
        setHostname(s.get(), h, "h" + std::to_string(++n));
        return done.load();
    }));
    watcher.join();
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_TRUE(contains(watched.out,
                         "\"attrs\": {\"ChangedAttributes\": [\"Hostname\"], "
                         "\"Hostname\": \"h"))
        << watched.out;

    CommandRun removed = wbx({"remove", kClass, "-r", handle});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed " + handle + "\n");
    EXPECT_EQ(wbx({"list", kClass}).out, "");
}

TEST(WbxCommand, Errors) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stderrPart;
    };
    const Case cases[] = {
        {{"list", "XELO.NoSuch"}, 1, "0x4000a"},
        {{"define", kClass, "Bogus=1"}, 1, "has no attribute Bogus"},
        {{"define", kClass, "Name=a", "Value=many"}, 1, "not a value of type uint32"},
        {{"define", kClass, "Hostname=h"}, 1, "Name is required"},
        {{"list", kClass, "-s", "Name =="}, 1, "cannot be read at offset 7: "},
        {{"list", kClass, "-s", "Name =="}, 1, "(error 0x40006)"},
        {{"invoke", kClass, "SetPower", "Name=a"}, 1, "PowerStatus of SetPower is missing"},
        {{"invoke", kClass, "SetPower", "Name=nobody", "PowerStatus=1"}, 1, "error 0x"},
        {{"remove", kClass, "-r", "nothex"}, 2, "not a resource handle"},
        {{"change", kClass, "Hostname=x"}, 2, "needs -r, -s or -c"},
        {{"frobnicate"}, 2, "unknown command"},
        {{}, 2, "no command"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        CommandRun r = wbx(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.stderrPart)) << r.err;
    }
    wbxd->stop();
    CommandRun r = wbx({"classes"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "no session with WBX"));
}
