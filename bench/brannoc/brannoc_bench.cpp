// Power requests on 1,600 nodes of 100 simulated control points (16 each), through the
// service-processor plug-in libbrannoc_power (the Java class in the process's virtual machine)
// and, on the same simulator, through the C++ test plug-in libsimsp_power: both bound by the
// daemon's loader and driven as the daemon drives a class action, one thread per control point
// with one request of its 16 nodes. Each round is "on", "off" or "query" for every node; the
// figures are the median and the slowest of the rounds, in milliseconds, and nodes per second.
//
//   ninja -C <build> brannoc_bench && <build>/bench/brannoc/brannoc_bench [rounds]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hwctrl/power/hc_request.h"
#include "hwctrl/power/plugin_loader.h"
#include "plugin_harness.h"
#include "simulator.h"

namespace {

constexpr int kControlPoints = 100;
constexpr int kNodesEach = 16;

std::string cpName(int i) { return "cp" + std::to_string(i); }

// One round: every control point's request on its own thread; milliseconds, and the count of
// commands that failed.
double round(const hwctrl::PowerPlugin& plugin, const char* action, int* failures) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int cp = 0; cp < kControlPoints; ++cp) {
        threads.emplace_back([&, cp] {
            hwc* request = hwctrl::newRequest(cpName(cp).c_str());
            for (int n = 0; n < kNodesEach; ++n) {
                const std::string node = "n" + std::to_string(n);
                hwctrl::appendCommand(
                    request, hwctrl::newCommand((cpName(cp) + node).c_str(), node.c_str()));
            }
            plugin.action(action, request);
            for (cmd_t* c = request->cmd_list; c != nullptr; c = c->cmd_next)
                if (c->result != 0 || c->error != nullptr) ++failed;
            hwctrl::freeRequest(request);
        });
    }
    for (std::thread& t : threads) t.join();
    *failures += failed.load();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

bool measure(const char* method, int rounds) {
    std::unique_ptr<hwctrl::PowerPlugin> plugin;
    int init = -1;
    if (hwctrl::PowerPlugin::loadMethod(method, {}, &plugin, &init) != hwctrl::PluginLoad::Bound) {
        fprintf(stderr, "%s: the plug-in did not start (hc_init %d)\n", method, init);
        return false;
    }
    int failures = 0;
    round(*plugin, "query", &failures);  // warm up: connections, classes, compiled code
    for (const char* action : {"on", "off", "query"}) {
        std::vector<double> ms;
        for (int r = 0; r < rounds; ++r) ms.push_back(round(*plugin, action, &failures));
        std::sort(ms.begin(), ms.end());
        const double median = ms[ms.size() / 2];
        printf("%-8s %-6s median %8.1f ms  slowest %8.1f ms  %8.0f nodes/s\n", method, action,
               median, ms.back(), kControlPoints * kNodesEach / (median / 1000));
    }
    plugin->cleanup();
    if (failures != 0) fprintf(stderr, "%s: %d commands failed\n", method, failures);
    return failures == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/brannoc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string root = tmpl;
    std::filesystem::copy(BENCH_STAGE, root, std::filesystem::copy_options::recursive);
    setenv("NIMBA_ROOT", root.c_str(), 1);
    simsp::testing::useFreePort();

    int status = 1;
    try {
        std::string config;
        for (int cp = 0; cp < kControlPoints; ++cp) {
            config += "cp " + cpName(cp) + "\ncreds admin s3cret\n";
            for (int n = 0; n < kNodesEach; ++n)
                config += "node n" + std::to_string(n) + " - off\n";
        }
        simsp::testing::Simulator sim(config);
        bool stored = true;
        for (int cp = 0; cp < kControlPoints; ++cp)
            stored = stored &&
                     brannoc_test::storeCredentials(sim.address(cpName(cp)), "admin", "s3cret");
        printf("%d control points, %d nodes each, %d rounds per action\n", kControlPoints,
               kNodesEach, rounds);
        if (stored && measure("brannoc", rounds) && measure("simsp", rounds)) status = 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "brannoc_bench: %s\n", e.what());
    }
    std::filesystem::remove_all(root);
    return status;
}
