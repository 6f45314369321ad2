// simnodes: simulated managed nodes. One process plays --count nodes, each with its own host
// name (<prefix>1, <prefix>2, ...), its own loopback address (127.0.x.y, picked free, never in
// 127.0.0.0/24), its own key pair (made by the platform's key generator, kept under
// <root>/var/simnodes/<name>/<node>/ for the next start) and its own WBX listener on that
// address and the port WBX_PORT names (the management server reaches a node at its address on
// the WBX port). The names go into the simulator's block of <root>/etc/hosts. Nodes ask the
// management server (--server, default WBX_ADDR) to be managed when the control socket tells
// them to (README.md). Runs until SIGTERM, SIGINT, SIGHUP or STOP, then removes its block.
//
//   simnodes --count N [--first K] [--name NAME] [--prefix PREFIX] [--server HOST] [--rsa]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "cu/root.h"
#include "cu/thread_annotations.h"
#include "host_keygen.h"
#include "hosts_block.h"
#include "listening_block.h"
#include "node.h"
#include "node_control.h"
#include "node_listener.h"
#include "sp_words.h"
#include "stop_signals.h"
#include "wbx/wire.h"

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: simnodes --count N [--first K] [--name NAME] [--prefix PREFIX] [--server HOST]\n"
        "                [--rsa]\n"
        "  Plays N managed nodes PREFIXK..PREFIX(K+N-1) (default node, K 1), each on its own\n"
        "  address 127.0.x.y and the port WBX_PORT, named in the block simnodes:NAME\n"
        "  (default simnodes) of $NIMBA_ROOT/etc/hosts, controlled through\n"
        "  $NIMBA_ROOT/var/simnodes/NAME.ctl. The management server is HOST (default\n"
        "  WBX_ADDR) on WBX_PORT. --rsa makes RSA-3072 key pairs instead of Ed25519.\n");
}

// One word of letters, digits, '-' and '_' (the simulator's and the nodes' names).
bool plainName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    simprogram::CommandLine line;
    if (std::optional<int> end =
            line.read(argc, argv,
                      {{"--name", "--prefix", "--server", "--count", "--first"}, {"--rsa"}}, usage))
        return *end;
    const std::string name = line.value("--name", "simnodes");
    const std::string prefix = line.value("--prefix", "node");
    std::string server = line.value("--server");
    const long count = std::strtol(line.value("--count", "0").c_str(), nullptr, 10);
    const long first = std::strtol(line.value("--first", "1").c_str(), nullptr, 10);
    const bool rsa = line.has("--rsa");
    if (count < 1 || count > 60000 || first < 1 || first > 1000000 || !plainName(name) ||
        !plainName(prefix)) {
        usage();
        return 2;
    }
    const char* root = cu_root_1();
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr,
                     "simnodes: NIMBA_ROOT must be set (the simulator writes its hosts file)\n");
        return 2;
    }
    if (server.empty()) server = nimba::wbx::tcpAddress();
    const uint16_t port = nimba::wbx::tcpPort();

    simprogram::StopSignals stopSignals;

    const std::string owner = "simnodes:" + name;
    bool blockWritten = false;
    try {
        // Every node's key pair (kept from an earlier start), and a stranger's pair that the
        // server never learns, for sessions that prove a key not in its list.
        const std::string dir = nimba::rooted("/var/simnodes/" + name);
        auto keys = [&](const std::string& sub) {
            std::string d = dir + "/" + sub;
            std::filesystem::create_directories(d);
            nimba::sec::HostKeyPaths p{d + "/qz_has.thl", d + "/qz_has.pkf", d + "/qz_has.qkf"};
            auto r = nimba::sec::runKeygen(
                rsa ? nimba::sec::HostKeyType::Rsa3072 : nimba::sec::HostKeyType::Ed25519, false,
                p);
            if (r.status != 0) throw std::runtime_error("keys of " + sub + ": " + r.error);
            return d;
        };
        std::vector<std::string> names;
        for (long i = first; i < first + count; ++i) names.push_back(prefix + std::to_string(i));
        // Key pairs are made in parallel: each is a few file placements made durable, and a
        // first start of thousands of nodes would otherwise wait on them one by one.
        std::vector<std::string> keyDirs(names.size());
        {
            std::atomic<size_t> next{0};
            nimba::Mutex errorMutex;
            std::string firstError;  // under errorMutex while the workers run
            auto work = [&] {
                for (size_t i; (i = next++) < names.size();) {
                    try {
                        keyDirs[i] = keys(names[i]);
                    } catch (const std::exception& e) {
                        nimba::MutexLock hold(errorMutex);
                        if (firstError.empty()) firstError = e.what();
                    }
                }
            };
            const size_t workers =
                std::min<size_t>(names.size(), std::max(1u, std::thread::hardware_concurrency()));
            std::vector<std::thread> threads;
            for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
            work();
            for (std::thread& t : threads) t.join();
            if (!firstError.empty()) throw std::runtime_error(firstError);
        }
        std::string strangerDir = keys(".stranger");

        std::vector<simhosts::ListenerWish> wishes;
        for (const std::string& n : names) wishes.push_back({n, std::nullopt});
        const std::vector<simhosts::Listener> bound =
            simhosts::listenInBlock(owner, wishes, port,
                                    {(127u << 24) | (1u << 8) | 1u,
                                     (127u << 24) | (255u << 8) | 254u, "127.0.1.0-127.0.255.254"});
        blockWritten = true;
        simnodes::NodeListener listener;
        std::vector<std::shared_ptr<simnodes::Node>> nodes;
        for (size_t i = 0; i < names.size(); ++i) {
            auto node = std::make_shared<simnodes::Node>(names[i], bound[i].address, keyDirs[i]);
            listener.add(node, bound[i].fd);
            nodes.push_back(node);
        }
        listener.start();
        simnodes::ServerContact contact{server, port, strangerDir + "/qz_has.qkf",
                                        strangerDir + "/qz_has.pkf"};
        simnodes::NodeControl control(name, nodes, contact, simprogram::StopSignals::requestStop,
                                      static_cast<size_t>(first - 1));
        control.start();
        for (const auto& n : nodes) {
            std::printf("simnodes %s: %s on %s:%u\n", name.c_str(), n->name().c_str(),
                        n->addressText().c_str(), port);
        }
        std::printf("simnodes %s: ready\n", name.c_str());
        std::fflush(stdout);

        stopSignals.wait();
        control.stop();
        listener.stop();
        simhosts::removeBlock(owner);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simnodes %s: %s\n", name.c_str(), e.what());
        if (blockWritten) {
            try {
                simhosts::removeBlock(owner);
            } catch (const std::exception& e2) {
                std::fprintf(stderr, "simnodes %s: %s\n", name.c_str(), e2.what());
            }
        }
        return 1;
    }
}
