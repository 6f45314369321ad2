// simsp: simulated service processors. One process plays every control point of its
// configuration file, each on its own loopback address (127.1.x.y, picked free unless the
// file fixes one) and the port of the setting SIMSP_PORT, with names in the simulator's block
// of $NIMBA_ROOT/etc/hosts. It serves the line protocol of README.md until SIGTERM, SIGINT or
// the control request STOP, then removes its block and its control socket.
//
//   simsp --config FILE [--name NAME] [--lifeline]
//
// With --lifeline the simulator also stops when its standard input ends: a test hands it the
// read end of a pipe, so a test process that dies without stopping it takes it along.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "control_server.h"
#include "cu/root.h"
#include "hosts_block.h"
#include "listening_block.h"
#include "sim_config.h"
#include "sp_control.h"
#include "sp_server.h"
#include "sp_words.h"
#include "stop_signals.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: simsp --config FILE [--name NAME] [--lifeline]\n"
            "  Plays the control points of FILE, each on its own loopback address and the\n"
            "  port SIMSP_PORT (default %u), named in the block simsp:NAME (default simsp) of\n"
            "  $NIMBA_ROOT/etc/hosts, controlled through $NIMBA_ROOT/var/simsp/NAME.ctl.\n"
            "  --lifeline: stop also when standard input ends.\n",
            simsp::kDefaultPort);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    simprogram::CommandLine line;
    if (std::optional<int> end =
            line.read(argc, argv, {{"--name", "--config"}, {"--lifeline"}}, usage))
        return *end;
    const std::string name = line.value("--name", "simsp");
    const std::string configPath = line.value("--config");
    const bool lifeline = line.has("--lifeline");
    if (configPath.empty() || !simsp::isPlainName(name)) {
        usage();
        return 2;
    }
    uint16_t port = 0;
    if (!simsp::portSetting(&port)) {
        fprintf(stderr, "simsp: %s is not a port number\n", simsp::kPortSetting);
        return 2;
    }
    const char* root = cu_root_1();
    if (root == nullptr || *root == '\0') {
        fprintf(stderr, "simsp: NIMBA_ROOT must be set (the simulator writes its hosts file)\n");
        return 2;
    }

    simprogram::StopSignals stopSignals;

    const std::string owner = "simsp:" + name;
    bool blockWritten = false;
    try {
        std::vector<simsp::CpConfig> config = simsp::parseConfig(readFile(configPath));
        if (config.empty()) throw std::runtime_error(configPath + " names no control point");
        simsp::ControlClient probe;
        std::string why;
        if (probe.connect(name, &why))
            throw std::runtime_error("a simulator named " + name + " runs already");

        std::vector<simhosts::ListenerWish> wishes;
        for (const simsp::CpConfig& cp : config) wishes.push_back({cp.name, cp.address});
        const std::vector<simhosts::Listener> bound = simhosts::listenInBlock(
            owner, wishes, port,
            {(127u << 24) | (1u << 16) | 1u, (127u << 24) | (1u << 16) | (255u << 8) | 254u,
             "127.1.0.0/16"});
        blockWritten = true;
        simsp::SpServer server;
        std::vector<std::shared_ptr<simsp::ServiceProcessor>> cps;
        for (size_t i = 0; i < config.size(); ++i) {
            auto cp = std::make_shared<simsp::ServiceProcessor>(config[i].name, bound[i].address,
                                                                config[i].nodes);
            cp->setCredentials(config[i].credentials);
            cp->setDelayMs(config[i].delayMs);
            server.add(cp, bound[i].fd);
            cps.push_back(cp);
        }
        server.start();
        simsp::ControlServer control(name, cps, simprogram::StopSignals::requestStop);
        control.start();
        for (const auto& cp : cps)
            printf("simsp %s: %s on %s:%u\n", name.c_str(), cp->name().c_str(),
                   cp->addressText().c_str(), port);
        printf("simsp %s: ready\n", name.c_str());
        fflush(stdout);
        if (lifeline) {
            std::thread([name] {
                char c;
                ssize_t n;
                while ((n = ::read(0, &c, 1)) > 0 || (n < 0 && errno == EINTR)) {
                }
                if (n == 0) {
                    simprogram::StopSignals::requestStop();
                } else {
                    fprintf(stderr, "simsp %s: --lifeline, but standard input cannot be read: %s\n",
                            name.c_str(), strerror(errno));
                }
            }).detach();
        }

        stopSignals.wait();
        control.stop();
        server.stop();
        simhosts::removeBlock(owner);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "simsp %s: %s\n", name.c_str(), e.what());
        if (blockWritten) {
            try {
                simhosts::removeBlock(owner);
            } catch (const std::exception& e2) {
                fprintf(stderr, "simsp %s: %s\n", name.c_str(), e2.what());
            }
        }
        return 1;
    }
}
