// powerman beside our daemons in a benchmark. See powerman_peer.h.
#include "powerman_peer.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace benchpeers {

std::string which(const std::string& name) {
    // The first executable match in this order wins; PATH is not consulted.
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
        if (access((std::string(dir) + name).c_str(), X_OK) == 0) return dir + name;
    return "";
}

bool Powerman::start(int nodes, const std::string& directory) {
    pm = which("pm");
    const std::string powermand = which("powermand");
    // Returning before dir is set leaves the destructor no directory to remove.
    if (pm.empty() || powermand.empty()) return false;
    dir = directory;
    std::filesystem::create_directories(dir);
    // A free port for powermand; WBX_PORT stays the one wbxd and the nodes use.
    const char* wbxPort = getenv("WBX_PORT");
    // Copied before the port call, since a change to the environment can invalidate the text
    // getenv points to.
    const std::string kept = wbxPort != nullptr ? wbxPort : "";
    address = "127.0.0.1:" + std::to_string(nimba::testing::useFreeWbxPort());
    if (wbxPort != nullptr)
        setenv("WBX_PORT", kept.c_str(), 1);
    else
        unsetenv("WBX_PORT");
    std::ofstream conf(dir + "/powerman.conf");
    conf << "include \"/etc/powerman/vpc.dev\"\nlisten \"" << address << "\"\n";
    // Rounds up: 16 nodes need one device, 17 need two.
    const int devices = (nodes + kPlugsPerDevice - 1) / kPlugsPerDevice;
    for (int d = 0; d < devices; ++d)
        conf << "device \"vpc" << d << "\" \"vpc\" \"/usr/sbin/vpcd |&\"\n";
    // Device 1 gets n[16-31]. The last device is named in full too, so 20 nodes still define n0 to
    // n31; the literal 15s must follow kPlugsPerDevice.
    for (int d = 0; d < devices; ++d)
        conf << "node \"n[" << d * kPlugsPerDevice << "-" << d * kPlugsPerDevice + 15 << "]\" \"vpc"
             << d << "\" \"[0-15]\"\n";
    // Flushes the configuration to disk before powermand reads it.
    conf.close();
    daemon = std::make_unique<nimba::testing::Process>(
        std::vector<std::string>{powermand, "-c", dir + "/powerman.conf", "-f"},
        std::vector<std::string>{}, nimba::testing::Launch{0, dir + "/powermand.log"});
    return nimba::testing::waitUntil(
        [&] {
            return nimba::testing::runCommand({pm, "-h", address, "-q"}).status == 0;
        },
        60);
}

Powerman::~Powerman() {
    // Stopped first, because its log and configuration lie in dir, which is then deleted with
    // everything in it.
    daemon.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace benchpeers
