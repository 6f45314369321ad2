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
#include "sim_config.h"
#include "sp_control.h"
#include "sp_server.h"
#include "sp_words.h"
#include "stop_signals.h"

namespace {

constexpr int kBacklog = 64;

void usage() {
    fprintf(stderr,
            "usage: simsp --config FILE [--name NAME] [--lifeline]\n"
            "  Plays the control points of FILE, each on its own loopback address and the\n"
            "  port SIMSP_PORT (default %u), named in the block simsp:NAME (default simsp) of\n"
            "  $NIMBA_ROOT/etc/hosts, controlled through $NIMBA_ROOT/var/simsp/NAME.ctl.\n"
            "  --lifeline: stop also when standard input ends.\n",
            simsp::kDefaultPort);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string addressText(in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A listening socket on addr:port, or -1 with errno set.
int listenOn(in_addr addr, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

struct Bound {
    in_addr address{};
    int fd = -1;
};

// Under the hosts file's lock: an address for every control point, bound and listening before
// its name becomes visible. A picked address is one no other line of the file names and no
// other process has bound on this port (another root's simulator may use the same range).
std::vector<Bound> bindAll(const std::string& owner, const std::vector<simsp::CpConfig>& cps,
                           uint16_t port) {
    std::vector<Bound> bound;
    simhosts::updateBlock(owner, [&](const simhosts::Taken& taken) {
        for (Bound& b : bound) ::close(b.fd);
        bound.clear();
        std::vector<simhosts::HostsLine> lines;
        uint32_t next = (127u << 24) | (1u << 16) | 1u;  // 127.1.0.1
        const uint32_t last = (127u << 24) | (1u << 16) | (255u << 8) | 254u;
        std::set<std::string> mine;
        for (const simsp::CpConfig& cp : cps) {
            if (taken.names.count(lower(cp.name)) != 0)
                throw std::runtime_error("the hosts file names " + cp.name + " already");
            Bound b;
            if (cp.address) {
                b.address = *cp.address;
                if (taken.addresses.count(addressText(b.address)) != 0)
                    throw std::runtime_error("the hosts file names " + addressText(b.address) +
                                             " already");
                b.fd = listenOn(b.address, port);
                if (b.fd < 0)
                    throw std::runtime_error("cannot listen on " + addressText(b.address) + ":" +
                                             std::to_string(port) + ": " + strerror(errno));
            } else {
                for (; next <= last && b.fd < 0; ++next) {
                    if ((next & 0xFF) == 0 || (next & 0xFF) == 255) continue;
                    b.address.s_addr = htonl(next);
                    const std::string text = addressText(b.address);
                    if (taken.addresses.count(text) != 0 || mine.count(text) != 0) continue;
                    b.fd = listenOn(b.address, port);
                    if (b.fd < 0 && errno != EADDRINUSE)
                        throw std::runtime_error("cannot listen on " + text + ":" +
                                                 std::to_string(port) + ": " + strerror(errno));
                }
                if (b.fd < 0) throw std::runtime_error("no free address left in 127.1.0.0/16");
            }
            mine.insert(addressText(b.address));
            bound.push_back(b);
            lines.push_back({addressText(b.address), {cp.name}});
        }
        return lines;
    });
    return bound;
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

        std::vector<Bound> bound = bindAll(owner, config, port);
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
