// What the plug-in decides without a virtual machine: its message set and return codes, the
// command table, set_error and its propagation, the address list, the getlist answer, the
// connect retries (with fake steps, so the waits are seen exactly), the test time scale, and
// what the virtual machine is handed (options, key-store password setting, verbose file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "address_list.h"
#include "brannoc_messages.h"
#include "command_errors.h"
#include "command_table.h"
#include "connect_retry.h"
#include "cu/root.h"
#include "error_records.h"
#include "fresh_root.h"
#include "getlist_answer.h"
#include "time_scale.h"
#include "vm_options.h"

namespace fs = std::filesystem;
using namespace brannoc;

namespace {

// A request's commands, freed as the daemon frees them.
class Commands {
  public:
    // Hosts set the number of commands, and targets are matched by position. A nullptr entry, or a
    // targets list that is too short, leaves the field NULL; calloc zeroes everything else,
    // including result and error.
    explicit Commands(std::vector<const char*> hosts, std::vector<const char*> targets = {}) {
        cmd_t** link = &head_;
        for (size_t i = 0; i < hosts.size(); ++i) {
            auto* c = static_cast<cmd_t*>(calloc(1, sizeof(cmd_t)));
            c->hostname = hosts[i] ? strdup(hosts[i]) : nullptr;
            c->target_name = i < targets.size() && targets[i] ? strdup(targets[i]) : nullptr;
            *link = c;
            // Pointing at the link rather than the node lets the first command be appended like
            // the others, without a special case.
            link = &c->cmd_next;
        }
    }
    ~Commands() {
        while (head_ != nullptr) {
            // The successor is read before the node is freed. Each command releases its own error
            // record, so two commands must never share one.
            cmd_t* next = head_->cmd_next;
            cu_rel_error_1(head_->error);
            free(head_->action_info);
            free(head_->hostname);
            free(head_->target_name);
            free(head_);
            head_ = next;
        }
    }
    cmd_t* first() { return head_; }
    // There is no bounds check: i must be below the number of hosts given to the constructor.
    cmd_t* at(int i) {
        cmd_t* c = head_;
        while (i-- > 0) c = c->cmd_next;
        return c;
    }

  private:
    cmd_t* head_ = nullptr;
};

// The formatted message of a command's error ("" when it has none).
std::string messageOf(const cmd_t* cmd) {
    if (cmd->error == nullptr) return "";
    char* text = nullptr;
    // "?" marks a record whose message could not be formatted, which keeps it apart from the "" of
    // a command without an error.
    if (cu_get_errmsg_1(cmd->error, &text) != 0 || text == nullptr) return "?";
    std::string s = text;
    cu_rel_errmsg_1(text);
    return s;
}

TEST(BrannocMessages, TextsCodesAndFatalIndexes) {
    EXPECT_STREQ("Reserved: DO NOT USE!", cu_mesgtbl_ZOzerizov_set[0]);
    // Message numbers follow the index: entry 1 must start with 2651-676 and entry 36 with
    // 2651-711. The %1$s in brackets takes the host name.
    for (int i = 1; i < ZOZERIZOV_SET_COUNT; ++i) {
        const std::string text = cu_mesgtbl_ZOzerizov_set[i];
        EXPECT_EQ(0u, text.find("2651-" + std::to_string(675 + i) + " [%1$s] ")) << i;
        EXPECT_EQ('\n', text.back()) << i;
    }
    // Index 0 exists in the table but is reserved, so looking it up must give the same bad-id text
    // as index 51.
    EXPECT_STREQ(cu_badid_ZOzerizov_set, messageTextOf(0));
    EXPECT_STREQ(cu_badid_ZOzerizov_set, messageTextOf(51));

    struct Case {
        int code;
        int index;
    };
    // Several codes share a message (-920 and -930 both give 36; -931, -933 and -934 give 49).
    // Those just outside the range, -899 and -935, and the stray 1 and -1 fall back to 9.
    const Case cases[] = {{-900, 19}, {-901, 18}, {-902, 14}, {-903, 15}, {-904, 16}, {-905, 17},
                          {-906, 20}, {-907, 23}, {-908, 24}, {-916, 32}, {-920, 36}, {-924, 40},
                          {-928, 44}, {-929, 12}, {-930, 36}, {-931, 49}, {-932, 50}, {-933, 49},
                          {-934, 49}, {-935, 9},  {-899, 9},  {1, 9},     {-1, 9}};
    for (const Case& c : cases) EXPECT_EQ(c.index, messageIndexOfCode(c.code)) << c.code;

    std::vector<int> fatal;
    // The scan starts at -1 and goes up to 51, so indexes without a message are also shown not to
    // be fatal.
    for (int i = -1; i <= 51; ++i)
        if (isFatalIndex(i)) fatal.push_back(i);
    EXPECT_EQ((std::vector<int>{2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 21, 22, 47}), fatal);
}

TEST(BrannocCommandTable, ActionsSelectRows) {
    struct Case {
        const char* action;
        CommandRow row;
    };
    // Matching is exact and case-sensitive: "Query", the empty action and a null one all end in
    // the extended row, as does any name the table does not know.
    const Case cases[] = {
        {"disconnect", kRowDisconnect},
        {"connect", kRowExtended},  // not requestable
        {"set_logfile", kRowSetLogfile},
        {"set_trace", kRowSetTrace},
        {"on", kRowPowerOn},
        {"off", kRowPowerOff},
        {"reboot", kRowReboot},
        {"resetsp_host", kRowResetHost},
        {"resetsp_hcp", kRowResetHcp},
        {"query", kRowQuery},
        {"getlist", kRowGetlist},
        {"registerNodePowerChanged", kRowRegisterNodePowerChanged},
        {"unregister", kRowUnregister},
        {"pxvVersion", kRowPxvVersion},
        {"registerConnectionLost", kRowRegisterConnectionLost},
        {"registerReconnect", kRowRegisterReconnect},
        {"", kRowExtended},
        {"Query", kRowExtended},
        {"power_on", kRowExtended},
        {nullptr, kRowExtended},
    };
    for (const Case& c : cases) EXPECT_EQ(c.row, selectCommandRow(c.action)) << c.action;

    // Comparing the full list of row numbers also proves which rows do not connect, and it fails
    // when rows are reordered.
    std::vector<int> connecting;
    for (int r = 0; r < kCommandRowCount; ++r)
        if (rowConnects(static_cast<CommandRow>(r))) connecting.push_back(r);
    EXPECT_EQ((std::vector<int>{1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}), connecting);
    EXPECT_EQ(kRowExtended, javaRowOf(kRowRegisterNodePowerChanged));
    EXPECT_EQ(kRowExtended, javaRowOf(kRowUnregister));
    EXPECT_EQ(kRowQuery, javaRowOf(kRowQuery));
}

TEST(BrannocSetError, NonFatalStaysFatalCarriesOnWithEachHostName) {
    // The middle command has no host name, to show that its message prints [null] instead.
    Commands cmds({"h1", nullptr, "h3"});
    // Error 36 is not fatal, so the call returns 0 and the second command stays without a record.
    EXPECT_EQ(0, setError(36, cmds.first(), "connect"));
    EXPECT_EQ(
        "2651-711 [h1] Java interface error for method \"connect\": no connection to "
        "service processor\n",
        messageOf(cmds.first()));
    EXPECT_EQ(nullptr, cmds.at(1)->error);

    // A fatal error replaces the first command's record and reaches every command after it.
    EXPECT_EQ(-1, setError(kMsgNoJavaMethod, cmds.first(), "query"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(-1, cmds.at(i)->result) << i;
        EXPECT_EQ(kMsgNoJavaMethod, cmds.at(i)->error->cu_error_id) << i;
    }
    EXPECT_EQ("2651-679 [null] Cannot access Java method for \"query\"\n", messageOf(cmds.at(1)));
    EXPECT_EQ("2651-679 [h3] Cannot access Java method for \"query\"\n", messageOf(cmds.at(2)));
    // Equal errors still need separate records, as the destructor releases one for each command.
    EXPECT_NE(cmds.at(1)->error, cmds.at(2)->error);

    // A command already at -1 carries even a non-fatal error on.
    Commands more({"a", "b"});
    // RequestRun's timeout depends on this: it sets -1 first and then reports an error for the
    // rest of the list.
    more.first()->result = -1;
    EXPECT_EQ(-1, setError(40, more.first(), "query"));
    EXPECT_EQ(-1, more.at(1)->result);
    EXPECT_EQ(40, more.at(1)->error->cu_error_id);

    // A null command is accepted and answered with 0; javaCall passes one when it closes a
    // connection.
    EXPECT_EQ(0, setError(kMsgNoMemory, nullptr, "x"));
    Commands odd({"n"});
    // Index 60 lies outside the set and the text is null; the record must still format, giving the
    // bad-id message.
    setError(60, odd.first(), nullptr);
    EXPECT_EQ("Bad message id for message set ZOzerizov_set", messageOf(odd.first()));
}

TEST(BrannocSetError, ReplaysTheRememberedStartupError) {
    // This part must run before anything is remembered, as the startup error outlives a single
    // call. Until then a replay gives message 22, that is 2651-697.
    Commands before({"h1", "h2"});
    EXPECT_EQ(-1, setError(kMsgReplay, before.first(), nullptr));
    EXPECT_EQ("2651-697 [h2] Java virtual machine not initialized\n", messageOf(before.at(1)));

    // From here a replay takes both index and text from the remembered error: index 10 gives
    // 2651-685, with each command's own host name.
    rememberStartupError(kMsgCannotFind, "/opt/nimba/codebase/pxvlibrary.jar");
    Commands after({"h1", "h2"});
    EXPECT_EQ(-1, setError(kMsgReplay, after.first(), nullptr));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(-1, after.at(i)->result);
        EXPECT_EQ("2651-685 [h" + std::to_string(i + 1) +
                      "] Cannot find \"/opt/nimba/codebase/pxvlibrary.jar\"\n",
                  messageOf(after.at(i)));
    }
    // The text is kept to 1023 bytes.
    rememberStartupError(kMsgNoDecryptLibrary, std::string(2000, 'x').c_str());
    int index = 0;
    std::string text;
    // Of the 2000 bytes handed in, 1023 come back: a text that is too long is cut, not refused.
    startupError(&index, &text);
    EXPECT_EQ(kMsgNoDecryptLibrary, index);
    EXPECT_EQ(1023u, text.size());
}

TEST(BrannocSetError, NoRecordIsLost) {
    // Counted as a difference, so records left by other tests do not matter.
    const size_t before = brannoc_test::outstandingErrorRecords();
    {
        Commands cmds({"h1", "h2", "h3"});
        // Ten errors are set on two commands, and each new one must release the record it
        // replaces. The fatal error that follows reaches all three commands, which makes exactly
        // three records.
        for (int round = 0; round < 5; ++round) {
            setError(36, cmds.first(), "connect");
            setError(23, cmds.at(1), "query");
        }
        setError(kMsgNoJavaObject, cmds.first(), "Brannoc");
        EXPECT_EQ(before + 3, brannoc_test::outstandingErrorRecords());
    }
    // The inner scope has ended, so the destructor has released the last three.
    EXPECT_EQ(before, brannoc_test::outstandingErrorRecords());
}

TEST(BrannocAddressList, ItemsResolveOrStayAsWritten) {
    {
        // The names in the cases below resolve through this hosts file under the test root.
        fs::create_directories(nimba::rooted("/etc"));
        std::ofstream hosts(nimba::rooted("/etc/hosts"));
        hosts << "127.1.2.3 spname sp-alias sp.invalid\n127.1.2.4 second\n";
    }
    struct Case {
        const char* name;
        const char* list;  // nullptr: nothing resolves
    };
    const Case cases[] = {
        {"spname", "127.1.2.3"},
        {"spname, 10.0.0.1 ,nosuchhost.invalid", "127.1.2.3,10.0.0.1 "},
        {"10.0.0.1,,  sp-alias,second", "10.0.0.1,127.1.2.3,127.1.2.4"},
        {"0x7f.1", "0x7f.1"},
        {" sp.invalid", nullptr},  // only blanks after a comma are skipped
        {"nosuchhost.invalid", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::string list;
        EXPECT_EQ(c.list != nullptr, resolveAddressList(c.name, &list)) << c.name;
        // After a failure the list must be empty, not half filled.
        EXPECT_EQ(c.list != nullptr ? c.list : "", list) << c.name;
    }
    std::string list;
    // An item one byte over the limit is skipped on its own; the item after it is still used.
    const std::string longItem = std::string(kMaxAddressItem + 1, 'a') + ",10.1.1.1";
    EXPECT_TRUE(resolveAddressList(longItem.c_str(), &list));
    EXPECT_EQ("10.1.1.1", list);
    EXPECT_FALSE(resolveAddressList(nullptr, &list));
}

TEST(BrannocGetlist, AnswerPairsIdsWithHostNames) {
    Commands cmds({"hostB", "hostC", nullptr}, {"B", "C", "D"});
    struct Case {
        const char* reply;
        const char* answer;
    };
    // Each id ended by a bar gives "host|id|", with an empty host when no command has that target.
    // "A|B|" thus becomes "|A|" and "hostB|B|". Text after the last bar is ignored, and "||" holds
    // two empty ids of two bars each.
    const Case cases[] = {
        {"A|B|", "|A|hostB|B|"},
        {"C|B|A|tail", "hostC|C|hostB|B||A|"},
        {"D|", "|D|"},  // the command for D has no host name
        {"", ""},
        {"no bar", ""},
        {"||", "||||"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, getlistAnswer(c.reply, cmds.first())) << c.reply;
    EXPECT_EQ("", getlistAnswer(nullptr, cmds.first()));
    // Without commands the ids are still listed, just without host names.
    EXPECT_EQ("|A|", getlistAnswer("A|", nullptr));
}

// Connect steps that answer codes from a script, record waits and closes, and package errors
// as the Java call does.
class ScriptedSteps : public ConnectSteps {
  public:
    ScriptedSteps(std::vector<int> codes, cmd_t* first) : codes_(std::move(codes)), first_(first) {}
    int attempt() override {
        // at() throws when the code under test makes more attempts than the script has codes, so a
        // surplus retry fails the test.
        int rc = codes_.at(attempts_++);
        if (rc == 0) {
            first_->result = 0;
        } else {
            setError(messageIndexOfCode(rc), first_, "connect");
        }
        return rc;
    }
    void close() override { ++closes_; }
    // Unlike the real steps, which compare with a clock, this subtracts each granted wait from a
    // budget, so the outcome does not depend on the machine's speed.
    bool mayWait(std::chrono::milliseconds nominal) override {
        if (nominal.count() > budget_) return false;
        budget_ -= nominal.count();
        return true;
    }
    void wait(std::chrono::milliseconds nominal) override { waits_.push_back(nominal.count()); }

    std::vector<int> codes_;
    cmd_t* first_;
    int attempts_ = 0;
    int closes_ = 0;
    std::vector<long long> waits_;
    long long budget_ = 1 << 30;  // the request's time left, in nominal milliseconds
};

TEST(BrannocConnectRetry, AttemptsWaitsAndTheFirstCommand) {
    struct Case {
        const char* what;
        std::vector<int> codes;
        int state;
        int rc;
        int attempts;
        std::vector<long long> waits;
        int firstResult;
        int lastResult;  // of the second command
    };
    // At most three retries follow the first attempt, waiting 400, 400 and 10000 ms, or 10000 each
    // time when the state is 2. Only when all of them are used up do both commands go to -1; a
    // code that is not retried leaves the results at 0.
    const Case cases[] = {
        {"always -930", {-930, -930, -930, -930}, 0, -930, 4, {400, 400, 10000}, -1, -1},
        {"-903 is not retried", {-903}, 0, -903, 1, {}, 0, 0},
        {"-905 is not retried", {-905}, 0, -905, 1, {}, 0, 0},
        {"success at the third", {-924, -924, 0}, 0, 0, 3, {400, 400}, 0, 0},
        {"success at the fourth", {-930, -901, -924, 0}, 0, 0, 4, {400, 400, 10000}, 0, 0},
        {"state 2 waits long", {-930, -930, -930, -930}, 2, -930, 4, {10000, 10000, 10000}, -1, -1},
        {"first try", {0}, 0, 0, 1, {}, 0, 0},
    };
    for (const Case& c : cases) {
        Commands cmds({"h1", "h2"});
        ScriptedSteps steps(c.codes, cmds.first());
        int retries = 0;
        EXPECT_EQ(c.rc, connectWithRetries(steps, cmds.first(), &retries, c.state)) << c.what;
        EXPECT_EQ(c.attempts, steps.attempts_) << c.what;
        // There is one close before each retry and none after the last attempt, whether it
        // succeeded or failed.
        EXPECT_EQ(c.attempts - 1, steps.closes_) << c.what;
        EXPECT_EQ(c.waits, steps.waits_) << c.what;
        EXPECT_EQ(c.firstResult, cmds.first()->result) << c.what;
        EXPECT_EQ(c.lastResult, cmds.at(1)->result) << c.what;
        // Only the last attempt's error stays with the first command.
        EXPECT_EQ(c.rc != 0, cmds.first()->error != nullptr) << c.what;
    }
    // A retry whose wait would outlast the request is not made; the failure stays as it is.
    {
        Commands cmds({"h1", "h2"});
        ScriptedSteps steps({-930, -930, -930}, cmds.first());
        // Two waits of 400 bring 1000 down to 200, so the wait of 10000 is refused after the third
        // attempt.
        steps.budget_ = 1000;
        int retries = 0;
        EXPECT_EQ(-930, connectWithRetries(steps, cmds.first(), &retries, 0));
        EXPECT_EQ(3, steps.attempts_);
        EXPECT_EQ((std::vector<long long>{400, 400}), steps.waits_);
        // The result stays 0, unlike after exhausted retries, so the commands are not marked as
        // given up. The error is 36, the message for -930.
        EXPECT_EQ(0, cmds.first()->result);
        EXPECT_EQ(36, cmds.first()->error->cu_error_id);
    }
    // A first command already at -1 is not retried.
    Commands cmds({"h1"});
    // With -1 already set the error counts as final, so one attempt is made and its code returned.
    cmds.first()->result = -1;
    ScriptedSteps steps({-930}, cmds.first());
    int retries = 0;
    EXPECT_EQ(-930, connectWithRetries(steps, cmds.first(), &retries, 0));
    EXPECT_EQ(1, steps.attempts_);
}

TEST(BrannocTimeScale, WaitsFollowTheSetting) {
    struct Case {
        const char* value;  // nullptr: unset
        long long ms;
    };
    // The setting divides the wait: 400 / 100 = 4 and 400 / 2.5 = 160. Empty, zero, negative or
    // partly numeric values count as 1, and a huge divisor still leaves 1 ms instead of 0.
    const Case cases[] = {{nullptr, 400}, {"", 400},   {"1", 400},   {"100", 4},  {"2.5", 160},
                          {"0", 400},     {"-5", 400}, {"abc", 400}, {"4x", 400}, {"1e9", 1}};
    for (const Case& c : cases) {
        if (c.value) {
            setenv(kTimeScaleSetting, c.value, 1);
        } else {
            unsetenv(kTimeScaleSetting);
        }
        EXPECT_EQ(c.ms, scaled(std::chrono::milliseconds(400)).count())
            << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv(kTimeScaleSetting);
}

TEST(BrannocVmOptions, InOrderWithRootedPaths) {
    const std::string root = nimba::testing::currentRoot().path();
    for (bool verbose : {false, true}) {
        // "abort" has to come first because createJavaVm attaches the abort hook to the first
        // option.
        std::vector<std::string> o = javaVmOptions("pw", verbose, "/crash");
        std::vector<std::string> expected = {
            "abort",
            "-Djava.compiler=zopral",
            "-Djava.class.path=" + root + "/opt/nimba/codebase:" + root +
                "/opt/nimba/codebase/pxvlibrary.jar:" + root + "/opt/freeware/cimom:" + root +
                "/opt/nimba/codebase/xerces.jar:" + root + "/opt/nimba/codebase/plq.jar:" + root +
                "/usr/kemtro/codebase/pluginjars/xerces.jar:" + root +
                "/usr/kemtro/codebase/pluginjars/plq.jar:" + root +
                "/usr/kemtro/codebase/pluginjars/sniacimom.jar",
            "-Djava.library.path=" + root + "/opt/nimba/lib",
            "-Dorg.snia.wbem.cimom.properties=" + root + "/opt/plq/data/cim.properties",
            "-Djavax.net.ssl.keyStore=" + root + "/usr/kemtro/codebase/WQ.pubkr",
            "-Djavax.net.ssl.keyStorePassword=pw",
        };
        // The verbose option belongs between the key store password and the memory limits;
        // comparing the whole vector checks its position too.
        if (verbose) expected.push_back("-verbose:jni,class,gc");
        for (const char* s : {"-Xmx256m", "-Xoss1024k", "-Xss1024k", "-Xrs",
                              "-XX:ErrorFile=/crash/hs_err_pid%p.log"}) {
            expected.push_back(s);
        }
        EXPECT_EQ(expected, o);
    }
}

TEST(BrannocKeyStorePassword, SettingFileRules) {
    const std::string path = nimba::rooted(kSettingsFile);
    std::string password, why;
    // No settings file exists yet, and that is not an error: the default password is used.
    EXPECT_TRUE(keyStorePassword(&password, &why));
    EXPECT_EQ(kDefaultKeyStorePassword, password);

    // The check comes only now because the case without a file works for any user.
    if (geteuid() != 0) GTEST_SKIP() << "the setting file must be owned by root";
    fs::create_directories(fs::path(path).parent_path());
    auto write = [&](const std::string& text, mode_t mode) {
        // Removing the old file first keeps its mode or type from carrying over, and chmod sets
        // the exact mode whatever the umask is.
        fs::remove(path);
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
    };
    // The comment line is skipped and the blanks around name and value are trimmed, but the blank
    // inside "s3cr et" is part of the password.
    write("# the key store\n keyStorePassword = s3cr et \nother=1\n", 0600);
    EXPECT_TRUE(keyStorePassword(&password, &why));
    EXPECT_EQ("s3cr et", password);

    write("other=1\n", 0600);
    EXPECT_TRUE(keyStorePassword(&password, &why));
    EXPECT_EQ(kDefaultKeyStorePassword, password);

    // Mode 0644 lets others read the file, so it is refused rather than replaced by the default.
    // The reason must name the required mode without giving away the password.
    write("keyStorePassword=s3cret\n", 0644);
    EXPECT_FALSE(keyStorePassword(&password, &why));
    EXPECT_NE(std::string::npos, why.find("mode 0600"));
    EXPECT_EQ(std::string::npos, why.find("s3cret"));

    write("keyStorePassword=s3cret\n", 0600);
    // The link leads to a file that would pass by itself, so the refusal can only come from the
    // link.
    const std::string real = path + ".real";
    fs::rename(path, real);
    fs::create_symlink(real, path);
    EXPECT_FALSE(keyStorePassword(&password, &why));
    // This removes the link, not the file behind it, and frees the name for a directory, which
    // must be refused as well.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(keyStorePassword(&password, &why));
}

TEST(BrannocCrashReports, DirectoryOnlyForTheUser) {
    std::string dir;
    ASSERT_TRUE(crashReportDirectory(&dir));
    EXPECT_EQ(nimba::rooted(kCrashReportDirectory), dir);
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // A directory that already exists with wider rights must be brought back to 0700, not just
    // accepted.
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(crashReportDirectory(&dir));
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// The verbose file in a child process, whose standard error it replaces.
int redirectInChild(const std::string& path) {
    // Only the child loses its standard error, so the test's own output stays where it was. The
    // exit code is 0 when redirected and 3 when refused; -1 is returned if the child died of a
    // signal.
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = redirectStandardError(path.c_str());
        if (ok) fputs("to the verbose file\n", stderr);
        // _exit skips the exit handlers and the flushing of buffers copied from the parent. The
        // line above is not lost, because stderr is unbuffered.
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BrannocVerboseFile, OpenedSafelyOrRefused) {
    const std::string dir = nimba::testing::currentRoot().file("/tmp");
    fs::create_directories(dir);
    const std::string file = dir + "/verbose.out";
    std::ofstream(file) << "old text\n";
    ASSERT_EQ(0, redirectInChild(file));
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_EQ("to the verbose file\n", text.str());  // truncated first
    struct stat st {};
    // With the file gone, the second run has to create it, which shows the mode given to a new
    // file.
    fs::remove(file);
    ASSERT_EQ(0, redirectInChild(file));
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    const std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    fs::create_symlink(target, dir + "/link");
    // Besides the refusal, the target must keep its text: opening through the link with truncation
    // would have emptied it.
    EXPECT_EQ(3, redirectInChild(dir + "/link"));
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ("keep\n", kept.str());

    // A name of 1024 bytes or more is refused before anything is opened: the directories of
    // such a name are made, so that the name itself would open.
    std::string longDir = dir;
    while (longDir.size() + 101 < kVerbosePathSize - 10) longDir += "/" + std::string(100, 'd');
    fs::create_directories(longDir);
    // The last part fills the name to exactly kVerbosePathSize bytes. The loop above stops early
    // enough to leave it at least 10 characters, and no part exceeds what a file system allows in
    // one name.
    const std::string longName =
        longDir + "/" + std::string(kVerbosePathSize - longDir.size() - 1, 'v');
    ASSERT_EQ(kVerbosePathSize, longName.size());
    EXPECT_EQ(3, redirectInChild(longName));
    EXPECT_FALSE(fs::exists(longName));
    // One byte less is accepted, since the name and its NUL then just fit into kVerbosePathSize
    // bytes. This also proves that the directories were usable and only the length was refused.
    EXPECT_EQ(0, redirectInChild(longName.substr(0, longName.size() - 1)));
    EXPECT_EQ(3, redirectInChild(""));
}

}  // namespace
