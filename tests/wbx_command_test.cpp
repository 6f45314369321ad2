// The wbx command against wbxd and the test resource manager: every command in its plain and
// JSON forms, and clear errors with their exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "wbx_harness.h"

using namespace wbxtest;

namespace {

// Class served by the resource manager that startTestRm() starts; the classes listing names that
// manager as Nimba.TestRM. A test that uses kClass needs both wbxd and this manager running first.
const char* kClass = "Nimba.TestNode";

// Runs the wbx binary as a process of its own and returns its status, standard output and standard
// error. The arguments come by value, so putting the program path in front leaves the caller's
// vector, such as c.args in the case loops, unchanged.
CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxCliPath());
    return runCommand(args);
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

}  // namespace

// One resource passes through the whole chain, so the order of the steps matters: define yields
// the handle, change moves Hostname from h1 to h2, the selection then finds it by h2, and remove
// ends with an empty listing. A step put in between must keep the name a and the handle valid for
// the later ones.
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
    // An ASSERT because the next line depends on it: substr(8, 41) throws when the output is
    // shorter than the eight characters of the prefix.
    ASSERT_EQ(def.out.rfind("defined ", 0), 0u) << def.out;
    // The handle's text form is 8 hex digits, a dash and 32 hex digits, 41 characters in all,
    // starting right after "defined ".
    std::string handle = def.out.substr(8, 41);

    CommandRun list = wbx({"--json", "list", kClass, "-a", "Name,Hostname,Value"});
    EXPECT_EQ(list.status, 0) << list.err;
    // The whole line is compared, so the attributes must come in the order given to -a, with
    // strings quoted and the number 9 bare.
    EXPECT_EQ(list.out,
              "{\"handle\": \"" + handle +
                  "\", \"attrs\": {\"Name\": \"a\", \"Hostname\": \"h1\", \"Value\": 9}}\n");

    CommandRun change = wbx({"change", kClass, "-s", "Name == \"a\"", "Hostname=h2"});
    EXPECT_EQ(change.status, 0) << change.err;
    EXPECT_EQ(change.out, "changed " + handle + "\n");
    // Without -a a match is printed as its bare handle, one per line, which lets the output be
    // compared with the handle directly.
    CommandRun selected = wbx({"list", kClass, "-s", "Hostname == \"h2\""});
    EXPECT_EQ(selected.out, handle + "\n");

    CommandRun power = wbx({"invoke", kClass, "SetPower", "Name=a", "PowerStatus=4"});
    EXPECT_EQ(power.status, 0) << power.err;
    EXPECT_EQ(power.out, "[0]\n");
    // The type prefixes decide how the arguments come back: u32:5 returns as the JSON number 5,
    // str:x as a quoted string.
    CommandRun echo = wbx({"--json", "invoke", kClass, "Echo", "-r", handle, "u32:5", "str:x"});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.out, "{\"action\": \"Echo\", \"result\": [5, \"x\"]}\n");

    // watch: runs until one event arrived; the change is repeated until it is seen.
    CommandRun watched;
    // Tells the main thread that the watcher has finished. Only this flag is read while the thread
    // runs; watched itself belongs to the thread until join().
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        watched = wbx({"--json", "watch", kClass, "ChangedAttributes not in {\"\"}", "-a",
                       "Hostname", "-n", "1"});
        done = true;
    });
    Session s;
    // Rebuilds the binary handle from its text for the session call below: digits 0 to 7 are the
    // header, and byte i of the id is the pair at 9 + 2 * i, past the dash. The last pair, for i =
    // 15, starts at 39 and ends the 41 characters.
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
    // A change made before the watch is registered would go unseen, so each poll writes again,
    // with a new number to make it a real change. This is an EXPECT so that a timeout still
    // reaches join(); returning with the thread joinable would terminate the process.
    EXPECT_TRUE(waitUntil([&] {
        setHostname(s.get(), h, "h" + std::to_string(++n));
        return done.load();
    }));
    watcher.join();
    EXPECT_EQ(watched.status, 0) << watched.err;
    // Only the start of the host name is compared, because which of the repeated changes the
    // watcher caught first is not known.
    EXPECT_TRUE(contains(watched.out,
                         "\"attrs\": {\"ChangedAttributes\": [\"Hostname\"], "
                         "\"Hostname\": \"h"))
        << watched.out;

    CommandRun removed = wbx({"remove", kClass, "-r", handle});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed " + handle + "\n");
    EXPECT_EQ(wbx({"list", kClass}).out, "");
}

namespace {

// Splits at line ends and drops them; a final line end adds no empty entry, so "a\nb\n" gives two
// lines.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The header, then the rows in sorted order (the class enumerates in an order of its own).
std::vector<std::string> headerAndSortedRows(const std::string& s) {
    auto l = lines(s);
    // The check for an empty vector is needed because begin() + 1 would otherwise point past the
    // end.
    if (!l.empty()) std::sort(l.begin() + 1, l.end());
    return l;
}

}  // namespace

// -t prints a table: the named attributes as columns as wide as their widest cell (counted in
// characters, escapes included), one line per resource; the handle alone without -a; JSON
// lines whatever -t says.
TEST(WbxCommand, ListTable) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    // The rows exercise the column widths: a long name, a name whose first character takes two
    // bytes (4 characters in 5 bytes), and a host name with a real tab, which is printed as an
    // escape two characters wide. The last one leaves Value out.
    for (const std::vector<std::string>& d :
         {std::vector<std::string>{"Name=a", "Hostname=h1", "Value=9"},
          {"Name=node-long-name", "Hostname=h2", "Value=10"},
          {"Name=\xc3\xb1odo", "Hostname=tab\there"}}) {
        std::vector<std::string> args{"define", kClass};
        args.insert(args.end(), d.begin(), d.end());
        ASSERT_EQ(wbx(args).status, 0);
    }
    std::ifstream golden(std::string(WBX_GOLDEN_DIR) + "/wbx_list_table.txt");
    std::stringstream expected;
    expected << golden.rdbuf();
    CommandRun table = wbx({"list", kClass, "-a", "Name,Hostname,Value", "-t"});
    EXPECT_EQ(table.status, 0) << table.err;
    // Only wbx's rows are sorted, so the golden file must already hold its rows in byte order
    // below the header; there the name starting with byte 0xC3 comes after the ASCII ones.
    EXPECT_EQ(headerAndSortedRows(table.out), lines(expected.str())) << table.out;

    CommandRun handles = wbx({"list", kClass, "-t", "-s", "Name == \"a\""});
    CommandRun plain = wbx({"list", kClass, "-s", "Name == \"a\""});
    EXPECT_EQ(handles.status, 0) << handles.err;
    EXPECT_EQ(handles.out, "Handle\n" + plain.out);

    CommandRun json = wbx({"--json", "list", kClass, "-a", "Name", "-t"});
    // Comparing two separate runs as they are relies on the class enumerating in the same order
    // both times while nothing changes.
    EXPECT_EQ(json.out, wbx({"--json", "list", kClass, "-a", "Name"}).out);
    // Three resources give three lines: JSON output has no header line.
    EXPECT_EQ(lines(json.out).size(), 3u) << json.out;

    CommandRun none = wbx({"list", kClass, "-a", "Name", "-t", "-s", "Name == \"nobody\""});
    EXPECT_EQ(none.status, 0) << none.err;
    // A selection without a match still succeeds and prints the header.
    EXPECT_EQ(none.out, "Name\n");
}

// The exit statuses tell the kinds of failure apart: 1 when a request is refused, 2 when the
// command line itself is wrong, 3 when there is no session with wbxd.
TEST(WbxCommand, Errors) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* stderrPart;
    };
    // "Name ==" is seven characters long, so offset 7 is its end, where the right operand is
    // expected. It is listed twice to check two parts of the same message, the offset and the
    // error number.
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
    // Stopping the daemon has to come last, since the cases above need it to answer.
    wbxd->stop();
    CommandRun r = wbx({"classes"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "no session with WBX"));
}

namespace {

// Whether s is valid UTF-8 without a raw control character other than the line end and the tab
// (wbx's own layout).
bool printableUtf8Lines(const std::string& s) {
    // The loop header has no step; i advances by the length of the whole character at the end of
    // the body.
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
        // continuation byte or 0xFF matches no pattern and gives 0, which is refused below.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Also refuses a sequence cut off by the end of the text, which keeps s[i + j] below
        // within bounds.
        if (len == 0 || i + len > s.size()) return false;
        for (size_t j = 1; j < len; ++j) {
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80) return false;
        }
        if (len == 1 && ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)) return false;
        // 0xC2 followed by 0x80 to 0x9F encodes the control characters U+0080 to U+009F; 0xC2
        // 0x9B, for example, is U+009B, which terminals can take as the start of a control
        // sequence.
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
        i += len;
    }
    return true;
}

}  // namespace

// A value a peer stored (here a host name with line ends, a terminal escape and bytes that are
// not UTF-8) cannot forge lines, move the terminal or break the JSON; an error message's own
// line end does not push the error number onto a line of its own.
TEST(WbxCommand, PeerTextIsPrintedSafely) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    // Laid out like wbx's own plain listing: a line shaped like a handle, then a tab and an
    // attribute. Printed raw, it would read as a second resource.
    const std::string forged = "n1\n00000002-00000000000000000000000000000000\n\tHostname = x";
    // The literal is split before 2J because a hex escape takes every hex digit that follows, so
    // the 2 would become part of \x9b.
    const std::string host = forged +
                             "\x1b]0;owned\x07\xc2\x9b"
                             "2J\xff\xfe\\";
    CommandRun def = wbx({"define", kClass, "Name=evil", "Hostname=" + host});
    ASSERT_EQ(def.status, 0) << def.err;
    std::string handle = def.out.substr(8, 41);

    CommandRun plain = wbx({"list", kClass, "-a", "Hostname"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    // The plain form writes bytes that are not UTF-8 as \xff and doubles the backslash, so an
    // escape cannot be confused with a backslash in the value.
    EXPECT_EQ(plain.out, handle +
                             "\n\tHostname = n1\\n00000002-00000000000000000000000000000000\\n"
                             "\\tHostname = x\\x1b]0;owned\\x07\\u009b2J\\xff\\xfe\\\\\n");
    EXPECT_TRUE(printableUtf8Lines(plain.out)) << plain.out;

    CommandRun json = wbx({"--json", "list", kClass, "-a", "Hostname"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "{\"handle\": \"" + handle +
                  "\", \"attrs\": {\"Hostname\": \"n1\\n00000002-00000000000000000000000000000000"
                  "\\n\\tHostname = x\\u001b]0;owned\\u0007\\u009b2J\\ufffd\\ufffd\\\\\"}}\n");
    EXPECT_TRUE(printableUtf8Lines(json.out)) << json.out;

    CommandRun refused = wbx({"define", kClass, "Hostname=h"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "wbx: defining a resource of Nimba.TestNode: Name is required (error "
              "0x70001)\n");
}

// A listing with attributes reads every resource in one query: dynamic attributes with their
// current values (as the daemon holds them; here PowerStatus, changed by SetPower), an
// attribute the class does not have refused once for the whole listing, a selection that
// matches nothing answered with nothing.
TEST(WbxCommand, ListReadsDynamicAttributes) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    ASSERT_EQ(wbx({"define", kClass, "Name=a", "Hostname=h1"}).status, 0);
    ASSERT_EQ(wbx({"define", kClass, "Name=b", "Hostname=h2"}).status, 0);
    ASSERT_EQ(wbx({"invoke", kClass, "SetPower", "Name=a", "PowerStatus=4"}).status, 0);
    CommandRun json = wbx({"--json", "list", kClass, "-a", "Name,PowerStatus"});
    EXPECT_EQ(json.status, 0) << json.err;
    auto got = lines(json.out);
    // Lines begin with the handle, whose order says nothing about the names, so they are compared
    // from "attrs" on; that puts a before b.
    std::sort(got.begin(), got.end(), [](const std::string& x, const std::string& y) {
        return x.substr(x.find("attrs")) < y.substr(y.find("attrs"));
    });
    ASSERT_EQ(got.size(), 2u) << json.out;
    EXPECT_TRUE(contains(got[0], "\"attrs\": {\"Name\": \"a\", \"PowerStatus\": 4}}")) << got[0];
    EXPECT_TRUE(contains(got[1], "\"attrs\": {\"Name\": \"b\", \"PowerStatus\": 0}}")) << got[1];

    // A second value, different from the earlier 4, shows that the table reads the current state
    // again.
    ASSERT_EQ(wbx({"invoke", kClass, "SetPower", "Name=a", "PowerStatus=1"}).status, 0);
    CommandRun table = wbx({"list", kClass, "-a", "PowerStatus,Hostname,Name", "-t"});
    EXPECT_EQ(table.status, 0) << table.err;
    // Columns follow the order given to -a and are two spaces apart: PowerStatus is 11 wide, so
    // Hostname starts at column 13. Sorting the rows puts b, with power 0, ahead of a.
    EXPECT_EQ(headerAndSortedRows(table.out),
              (std::vector<std::string>{"PowerStatus  Hostname  Name", "0            h2        b",
                                        "1            h1        a"}))
        << table.out;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* stderrPart;
    };
    const Case cases[] = {
        {{"list", kClass, "-a", "Name,Bogus"},
         1,
         "",
         "The attribute Bogus is not defined for the class Nimba.TestNode"},
        {{"list", kClass, "-a", "Bogus", "-t"}, 1, "", "(error 0x10006)"},
        {{"list", kClass, "-a", "Name,PowerStatus", "-s", "Name == \"nobody\""}, 0, "", ""},
        {{"list", kClass, "-a", "PowerStatus", "-t", "-s", "Name == \"nobody\""},
         0,
         "PowerStatus\n",
         ""},
        {{"list", kClass, "-a", "Name", "-s", "Name =="}, 1, "", "(error 0x40006)"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        CommandRun r = wbx(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(contains(r.err, c.stderrPart)) << r.err;
    }
}

// Every resource of a class of 10,000 is listed, once, with its attributes.
TEST(WbxCommand, ListOfTenThousandResourcesIsComplete) {
    auto wbxd = startWbxd();
    auto rm = startTestRm();
    constexpr int kResources = 10000;
    {
        // One session defines all the resources, which avoids starting a wbx process for each of
        // them; it is closed before the listing runs.
        Session s;
        for (int i = 0; i < kResources; ++i) {
            define(s.get(), kClass, "n" + std::to_string(i), "h" + std::to_string(i));
        }
    }
    CommandRun table = wbx({"list", kClass, "-a", "Name,Hostname,PowerStatus", "-t"});
    ASSERT_EQ(table.status, 0) << table.err;
    auto rows = lines(table.out);
    // One more than the resources, for the header, which the loop below skips by starting at 1.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kResources) + 1);
    std::vector<bool> seen(kResources, false);
    for (size_t i = 1; i < rows.size(); ++i) {
        // Reading by whitespace ignores the column padding; it works because none of these names
        // and hosts contains a space.
        std::istringstream row(rows[i]);
        std::string name, host, power;
        row >> name >> host >> power;
        ASSERT_EQ(name[0], 'n') << rows[i];
        int n = std::stoi(name.substr(1));
        // Must stop the test on failure, as n indexes seen on the next lines.
        ASSERT_TRUE(n >= 0 && n < kResources) << rows[i];
        EXPECT_FALSE(seen[n]) << "listed twice: " << rows[i];
        seen[n] = true;
        // The number ties the cells together: n42 has to come with h42, so attributes that slipped
        // to another resource's row are noticed.
        EXPECT_EQ(host, "h" + name.substr(1));
        EXPECT_EQ(power, "0");
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kResources);
}
