// The hardware daemon's process as far as the plug-in sees it, for the stop-signal test: the
// daemon object first (it blocks SIGTERM and SIGINT and watches them through a signal
// descriptor), then the plug-in bound through the daemon's loader and started, which creates
// the Java virtual machine, and one query through it. It writes "ready <answer>" to the file
// it is given, serves until stopped, cleans the plug-in up and writes "stopped <status>".
//
//   brannoc_daemon_stub <control point> <node> <file>
#include <cstdio>
#include <fstream>
#include <memory>

#include "hwctrl/power/hc_request.h"
#include "hwctrl/power/plugin_loader.h"
#include "rmf/daemon.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: brannoc_daemon_stub <control point> <node> <file>\n");
        return 2;
    }
    ostrel_rmf::RMDaemon daemon("brannoc-stub", 0x40000, 0x500000, "", "*:*=255");
    std::unique_ptr<hwctrl::PowerPlugin> plugin;
    if (hwctrl::PowerPlugin::loadMethod("brannoc", {}, &plugin) != hwctrl::PluginLoad::Bound) {
        fprintf(stderr, "brannoc_daemon_stub: the plug-in did not start\n");
        return 3;
    }
    hwc* request = hwctrl::newRequest(argv[1]);
    hwctrl::appendCommand(request, hwctrl::newCommand("node", argv[2]));
    plugin->action("query", request);
    const char* info = request->cmd_list->action_info;
    std::ofstream(argv[3]) << "ready " << (info != nullptr ? info : "(none)") << "\n";
    hwctrl::freeRequest(request);

    const int status = daemon.handleVORL();
    plugin->cleanup();
    std::ofstream(argv[3], std::ios::app) << "stopped " << status << "\n";
    return status;
}
