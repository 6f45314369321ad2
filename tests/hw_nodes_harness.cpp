// The hardware daemon's end-to-end test support. See hw_nodes_harness.h.
#include "hw_nodes_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cu/root.h"

namespace hwnodes {

using wbxtest::waitUntil;

CommandRun wbx(std::vector<std::string> args) {
    args.insert(args.begin(), wbxtest::wbxCliPath());
    return wbxtest::runCommand(args);
}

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
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex pair("\"([A-Za-z]+)\": (\"([^\"]*)\"|-?[0-9]+)");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("\"attrs\"");
        if (at == std::string::npos) continue;
        Attrs a;
        for (std::sregex_iterator it(line.begin() + at, line.end(), pair), end; it != end; ++it)
            a[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
        out[a[key]] = a;
    }
    return out;
}

std::map<std::string, Attrs> hwNodes() {
    auto nodes =
        listBy("XELO.NodeHwCtrl", "Hostname,Name,HWControlPoint,HWControlNodeId,PowerMethod,HWType",
               "Hostname");
    for (const auto& [host, value] : dynamicByHost("XELO.NodeHwCtrl", "PowerStatus", nodes.size()))
        if (nodes.count(host) != 0) nodes[host]["PowerStatus"] = value;
    return nodes;
}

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
    for (const wbxtest::Event& e : recorder.events())
        if (e.values.size() == 2) values[e.values[1]] = e.values[0];
    s.release();  // the recorder ends the session
    return values;
}

std::map<std::string, Attrs> controlPoints() {
    return listBy("XELO.HwCtrlPoint", "Name,PowerMethod", "Name");
}

std::vector<std::string> nodeAttrs(const std::string& host, const std::string& cp,
                                   const std::string& id, const std::string& method) {
    return {"Hostname=" + host, "HWControlPoint=" + cp, "HWControlNodeId=" + id,
            "PowerMethod=" + method, "HWType=sim"};
}

namespace {
std::string credentialsPath() { return nimba::rooted("/var/simsp/credentials"); }
}  // namespace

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

Daemons::~Daemons() {
    hardware_.reset();
    domain_.reset();
    wbxd_.reset();
    sim_.reset();
}

void Daemons::startDomain(std::vector<std::string> extraEnv) {
    domain_ = std::make_unique<Process>(std::vector<std::string>{HW_NODES_DOMAIN_DAEMON},
                                        std::move(extraEnv));
    EXPECT_TRUE(
        waitUntil([&] { return wbxtest::classServed("XELO.ManagedNode") || !domain_->running(); }));
    EXPECT_TRUE(domain_->running());
}

void Daemons::stopDomain(int sig) {
    if (domain_) domain_->stop(sig);
    domain_.reset();
    EXPECT_TRUE(waitUntil([] { return !wbxtest::classServed("XELO.ManagedNode"); }));
}

void Daemons::startHardware(std::vector<std::string> env) {
    env.push_back("SIMSP_CREDENTIALS=" + credentialsPath());
    env.push_back("HC_CALL_TIMEOUT_MS=5000");
    env.push_back("SIMSP_RECONNECT_MS=100");
    hardware_ = std::make_unique<Process>(std::vector<std::string>{HW_NODES_HW_DAEMON}, env);
    EXPECT_TRUE(waitUntil(
        [&] { return wbxtest::classServed("XELO.NodeHwCtrl") || !hardware_->running(); }, 120));
    EXPECT_TRUE(hardware_->running());
}

void Daemons::stopHardware(int sig) {
    if (hardware_) {
        EXPECT_EQ(hardware_->stop(sig), sig == 15 ? 0 : 128 + sig);
    }
    hardware_.reset();
    EXPECT_TRUE(waitUntil([] { return !wbxtest::classServed("XELO.NodeHwCtrl"); }));
}

bool Daemons::hardwareRunning() { return hardware_ && hardware_->running(); }

void Daemons::restartWbxd() {
    wbxd_->stop(SIGKILL);
    wbxd_ = wbxtest::startWbxd();
}

bool Daemons::define(const std::vector<std::string>& attrs) {
    std::vector<std::string> args{"define", "XELO.ManagedNode"};
    args.insert(args.end(), attrs.begin(), attrs.end());
    CommandRun r = wbx(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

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

std::string Daemons::hwTrace() const {
    std::ifstream in(nimba::rooted("/var/ct/trace/_HCD.trc"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace hwnodes
