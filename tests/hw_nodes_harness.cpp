// The hardware daemon's end-to-end test support. See hw_nodes_harness.h.
#include "hw_nodes_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cu/root.h"

namespace hwnodes {

using wbxtest::waitUntil;

// Takes the arguments without the program's path, which is put in front here, and returns the
// finished run for the caller to judge.
CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxtest::wbxCliPath());
    return wbxtest::runCommand(args);
}

// Turns the JSON lines of a listing into one attribute map per resource, filed under the value of
// key. Two resources with the same key value leave the later one, and one without a value for key
// is filed under the empty string.
std::map<std::string, std::map<std::string, std::string>> listBy(const std::string& cls,
                                                                 const std::string& attrs,
                                                                 const std::string& key) {
    std::map<std::string, Attrs> out;
    // A resource removed between the listing's enumeration and its query fails the listing:
    // it is taken again.
    CommandRun r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = wbx({"--json", "list", cls, "-a", attrs});
        if (r.status == 0) break;
    }
    // Checked after the loop, so a failed attempt followed by a good one is not reported.
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The search for pairs starts behind this marker, so fields that stand earlier in the line
        // are not taken for attributes.
        const size_t at = line.find("\"attrs\"");
        if (at == std::string::npos) continue;
        Attrs a;
        // "Name": "text", "Name": 123 or "Name": null, in order (no regular expressions: the
        // sanitizer builds' compiler warns inside them).
        size_t p = line.find('{', at);
        // p stands on the brace or comma before a pair. In {"Name": "n1", ...} the name's quotes
        // are at 1 and 6, the value starts at 6 + 3 = 9 and its closing quote is at 12, so p moves
        // on to the comma at 13.
        while (p != std::string::npos) {
            const size_t n0 = line.find('"', p + 1);
            if (n0 == std::string::npos) break;
            const size_t n1 = line.find('"', n0 + 1);
            if (n1 == std::string::npos || line.compare(n1 + 1, 2, ": ") != 0) break;
            const std::string name = line.substr(n0 + 1, n1 - n0 - 1);
            size_t v = n1 + 3;
            std::string value;
            // A quoted value runs to the next quote, so commas and braces inside it don't end it.
            if (v < line.size() && line[v] == '"') {
                const size_t e = line.find('"', v + 1);
                if (e == std::string::npos) break;
                value = line.substr(v + 1, e - v - 1);
                v = e + 1;
            } else {
                // A bare value ends at a comma or the closing brace. If neither follows, the rest
                // of the line is taken and v becomes npos, which ends the loop.
                const size_t e = line.find_first_of(",}", v);
                value = line.substr(v, e == std::string::npos ? std::string::npos : e - v);
                v = e;
            }
            if (value != "null") a[name] = value;  // an attribute without a value
            p = v == std::string::npos ? v : line.find(',', v);
        }
        out[a[key]] = a;
    }
    return out;
}

// PowerStatus is not among the listed attributes; it comes from events, one awaited per listed
// node. Listing and events are taken at different moments, so a host that has events but was not
// listed is skipped rather than added as a half-empty node.
std::map<std::string, Attrs> hwNodes() {
    auto nodes =
        listBy("XELO.NodeHwCtrl", "Hostname,Name,HWControlPoint,HWControlNodeId,PowerMethod,HWType",
               "Hostname");
    for (const auto& [host, value] : dynamicByHost("XELO.NodeHwCtrl", "PowerStatus", nodes.size()))
        if (nodes.count(host) != 0) nodes[host]["PowerStatus"] = value;
    return nodes;
}

// Reads current values by registering for events with immediate evaluation, in a session of its
// own. expected is the number of events to wait for; if fewer arrive, the map is smaller and no
// failure is raised here.
std::map<std::string, std::string> dynamicByHost(const std::string& cls, const std::string& attr,
                                                 size_t expected) {
    wbxtest::Session s;
    wbxtest::EventRecorder recorder(s.get());
    const char* names[] = {"Hostname"};
    const std::string expression = attr + " != " + attr + "@P";
    mc_reg_rsp_t* rsp = nullptr;
    EXPECT_EQ(mc_reg_event_select_bp_2(s.get(), &rsp, MC_REG_OPTS_IMMED_EVAL, cls.c_str(), nullptr,
                                       names, 1, expression.c_str(), nullptr,
                                       wbxtest::EventRecorder::callback, &recorder),
              0);
    mc_free_response_1(rsp);
    recorder.waitFor(expected);
    std::map<std::string, std::string> values;
    // The expression's attribute comes first and the requested Hostname second: {"1", "n1"} gives
    // values["n1"] = "1". A later event for the same host overwrites the earlier one.
    for (const wbxtest::Event& e : recorder.events())
        if (e.values.size() == 2) values[e.values[1]] = e.values[0];
    s.release();  // the recorder ends the session
    return values;
}

std::map<std::string, Attrs> controlPoints() {
    return listBy("XELO.HwCtrlPoint", "Name,PowerMethod", "Name");
}

// Gives a node all the control data it needs to join a control point; tests of incomplete nodes
// write their attribute lists by hand.
std::vector<std::string> nodeAttrs(const std::string& host, const std::string& cp,
                                   const std::string& id, const std::string& method) {
    return {"Hostname=" + host, "HWControlPoint=" + cp, "HWControlNodeId=" + id,
            "PowerMethod=" + method, "HWType=sim"};
}

namespace {
// The constructor writes this file and startHardware passes its path to the daemon, so both must
// take it from here.
std::string credentialsPath() { return nimba::rooted("/var/simsp/credentials"); }
}  // namespace

// Starts the simulator and wbxd but neither daemon, which lets a test choose their order and
// define nodes before the hardware daemon runs.
Daemons::Daemons(const std::string& simConfig) {
    const std::string path = credentialsPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    const std::string text = "* admin secret\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    sim_ = std::make_unique<simsp::testing::Simulator>(simConfig);
    wbxd_ = wbxtest::startWbxd();
}

// The explicit order takes the daemons down before wbxd and the simulator they work with, whatever
// the order of the members.
Daemons::~Daemons() {
    hardware_.reset();
    domain_.reset();
    wbxd_.reset();
    sim_.reset();
}

void Daemons::startDomain(std::vector<std::string> extraEnv) {
    domain_ = std::make_unique<Process>(std::vector<std::string>{HW_NODES_DOMAIN_DAEMON},
                                        std::move(extraEnv));
    // Also ends when the process dies, so a daemon that fails at start is reported by the next
    // check without waiting out the limit.
    EXPECT_TRUE(
        waitUntil([&] { return wbxtest::classServed("XELO.ManagedNode") || !domain_->running(); }));
    EXPECT_TRUE(domain_->running());
}

void Daemons::stopDomain(int sig) {
    if (domain_) domain_->stop(sig);
    domain_.reset();
    // Without this wait, a following startDomain could take the old daemon's class for the new
    // one's and return too early.
    EXPECT_TRUE(waitUntil([] { return !wbxtest::classServed("XELO.ManagedNode"); }));
}

void Daemons::startHardware(std::vector<std::string> env) {
    env.push_back("SIMSP_CREDENTIALS=" + credentialsPath());
    env.push_back("HC_CALL_TIMEOUT_MS=5000");
    env.push_back("SIMSP_RECONNECT_MS=100");
    hardware_ = std::make_unique<Process>(std::vector<std::string>{HW_NODES_HW_DAEMON}, env);
    // The limit is raised to 120 because the daemon polls its nodes before it serves the class.
    EXPECT_TRUE(waitUntil(
        [&] { return wbxtest::classServed("XELO.NodeHwCtrl") || !hardware_->running(); }, 120));
    EXPECT_TRUE(hardware_->running());
}

void Daemons::stopHardware(int sig) {
    if (hardware_) {
        // SIGTERM must lead to an orderly exit with 0; another signal is expected to end the
        // process, so SIGKILL (9) gives 128 + 9 = 137.
        EXPECT_EQ(hardware_->stop(sig), sig == 15 ? 0 : 128 + sig);
    }
    hardware_.reset();
    EXPECT_TRUE(waitUntil([] { return !wbxtest::classServed("XELO.NodeHwCtrl"); }));
}

bool Daemons::hardwareRunning() { return hardware_ && hardware_->running(); }

// Kills wbxd without an orderly stop and leaves both daemons running, so they have to cope with
// the new wbxd themselves.
void Daemons::restartWbxd() {
    wbxd_->stop(SIGKILL);
    wbxd_ = wbxtest::startWbxd();
}

// A refusal is recorded here together with the command's error text; the result lets the caller
// stop the test with ASSERT_TRUE.
bool Daemons::define(const std::vector<std::string>& attrs) {
    std::vector<std::string> args{"define", "XELO.ManagedNode"};
    args.insert(args.end(), attrs.begin(), attrs.end());
    CommandRun r = wbx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

// host selects by the name before the change, so a rename is change("n1", {"Hostname=n1b"}).
bool Daemons::change(const std::string& host, const std::vector<std::string>& attrs) {
    std::vector<std::string> args{"change", "XELO.ManagedNode", "-s", "Hostname==\"" + host + "\""};
    args.insert(args.end(), attrs.begin(), attrs.end());
    CommandRun r = wbx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

bool Daemons::remove(const std::string& host) {
    CommandRun r = wbx({"remove", "XELO.ManagedNode", "-s", "Hostname==\"" + host + "\""});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

// A trace file that does not exist gives an empty string, not a failure.
std::string Daemons::hwTrace() const {
    std::ifstream in(nimba::rooted("/var/ct/trace/_HCD.trc"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace hwnodes
