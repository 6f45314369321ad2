// What the end-to-end tests of the hardware daemon's nodes share: wbxd, the domain daemon and
// the hardware daemon as processes under the test's root, a simulator of service processors
// with the credentials the power plug-in reads, managed nodes defined and changed through the
// wbx command, and the node resources and control points as the hardware daemon lists them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "wbx_harness.h"

namespace hwnodes {

using wbxtest::CommandRun;
using wbxtest::Process;

CommandRun wbx(std::vector<std::string> args);

// One resource as `wbx --json list` prints it: attribute name to value text (strings without
// their quotes).
using Attrs = std::map<std::string, std::string>;
// The resources of cls with the attributes named (comma-separated), keyed by the value of
// `key`.
std::map<std::string, Attrs> listBy(const std::string& cls, const std::string& attrs,
                                    const std::string& key);

// The node resources of the hardware daemon by Hostname (Hostname, Name, HWControlPoint,
// HWControlNodeId, PowerMethod, HWType, PowerStatus, RefNodeRsrcHndl).
std::map<std::string, Attrs> hwNodes();
// A dynamic attribute of every resource of cls by Hostname (a registration evaluated at
// once answers every resource's value); expected: how many resources there are.
std::map<std::string, std::string> dynamicByHost(const std::string& cls, const std::string& attr,
                                                 size_t expected);
// The control points by Name (Name, PowerMethod).
std::map<std::string, Attrs> controlPoints();

// A managed node with complete hardware data on control point cp, id at cp, method simsp.
std::vector<std::string> nodeAttrs(const std::string& host, const std::string& cp,
                                   const std::string& id, const std::string& method = "simsp");

class Daemons {
  public:
    // Writes the plug-in's credentials; starts the simulator with config and wbxd.
    explicit Daemons(const std::string& simConfig);
    ~Daemons();

    // extraEnv: settings of the domain daemon ("RMF_TIME_SCALE=60").
    void startDomain(std::vector<std::string> extraEnv = {});
    void stopDomain(int sig = 15);
    void startHardware(std::vector<std::string> env = {});
    void stopHardware(int sig = 15);
    void restartWbxd();
    bool hardwareRunning();

    // Defines a managed node; false (and a test failure) when the define fails.
    bool define(const std::vector<std::string>& attrs);
    bool change(const std::string& host, const std::vector<std::string>& attrs);
    bool remove(const std::string& host);

    simsp::testing::Simulator& sim() { return *sim_; }
    std::string hwTrace() const;

  private:
    std::unique_ptr<simsp::testing::Simulator> sim_;
    std::unique_ptr<Process> wbxd_;
    std::unique_ptr<Process> domain_;
    std::unique_ptr<Process> hardware_;
};

}  // namespace hwnodes
