// wbxd: the WBX daemon of this host. Takes the host's lock file (one wbxd per host and root),
// starts the router on the Unix socket and the TCP port, and runs until SIGTERM, SIGINT or the
// subsystem controller's stop request. Settings come from the environment: WBX_ADDR, WBX_PORT
// (0: no TCP listener), WBX_REQUEST_TIMEOUT_MS, WBX_FRAME_TIMEOUT_MS, WBX_MAX_OUTPUT_BYTES, and
// the bounds against hostile peers WBX_MAX_TCP, WBX_MAX_TCP_UNAUTH, WBX_MAX_FRAME_UNAUTH,
// WBX_MAX_INPUT_BYTES, WBX_LOG_INTERVAL_MS (README.md has their meaning and defaults). A value
// that is not a number of at least the setting's minimum leaves the default.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// <asio.hpp> comes before every C++ library header, in each of wbxd's files: Asio picks its
// aligned allocation by what the library headers seen before it define, and two choices in one
// program would free with the wrong call.
#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cu/root.h"
#include "server.h"

namespace {

unsigned long long envNumber(const char* name, unsigned long long fallback,
                             unsigned long long min = 1) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v < '0' || *v > '9') return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (*end == '\0' && errno == 0 && n >= min) ? n : fallback;
}

void usage() {
    std::printf(
        "usage: wbxd\n"
        "  The WBX daemon: serves resource classes of the resource-manager daemons of this\n"
        "  host to WBX clients on %s and on TCP WBX_ADDR:WBX_PORT.\n"
        "  Environment: WBX_ADDR (127.0.0.1), WBX_PORT (%u; 0 for none),\n"
        "  WBX_REQUEST_TIMEOUT_MS (60000), WBX_FRAME_TIMEOUT_MS (30000),\n"
        "  WBX_MAX_OUTPUT_BYTES (128 MiB), WBX_MAX_TCP (8192), WBX_MAX_TCP_UNAUTH (2048),\n"
        "  WBX_MAX_FRAME_UNAUTH (262144), WBX_MAX_INPUT_BYTES (256 MiB),\n"
        "  WBX_LOG_INTERVAL_MS (60000), NIMBA_ROOT.\n",
        nimba::wbx::socketPath().c_str(), unsigned(nimba::wbx::kDefaultPort));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
        std::fprintf(stderr, "wbxd: unknown argument %s\n", argv[i]);
        usage();
        return 2;
    }

    std::string lockPath = nimba::rooted("/var/qz/run/wbxd.pid");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(lockPath).parent_path(), ec);
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) {
        std::fprintf(stderr, "wbxd: cannot open %s: %s\n", lockPath.c_str(), std::strerror(errno));
        return 1;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "wbxd: another wbxd runs already (%s is locked)\n", lockPath.c_str());
        return 1;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd, 0) != 0 || ::write(lockFd, pid.data(), pid.size()) < 0) {
        std::fprintf(stderr, "wbxd: cannot write %s\n", lockPath.c_str());
    }

    nimba::wbxd::ServerOptions opt;
    opt.socketPath = nimba::wbx::socketPath();
    opt.tcpAddress = nimba::wbx::tcpAddress();
    opt.tcpPort = nimba::wbx::tcpPort();
    opt.aclPath = nimba::rooted("/var/qz/cfg/qzwbx.acls");
    opt.servedPath = nimba::rooted("/var/qz/run/wbxd.served");
    opt.aclTemplate = nimba::rooted("/usr/sbin/ostrel/cfg/qzwbx.acls");
    opt.tablesPath = nimba::rooted("/var/qz/dm/domain_tables");
    opt.domain.probe = std::chrono::milliseconds(envNumber("WBX_DM_PROBE_MS", 5000));
    opt.domain.deadline = std::chrono::milliseconds(envNumber("WBX_DM_DEADLINE_MS", 15000));
    opt.domain.reconnect = std::chrono::milliseconds(envNumber("WBX_DM_RECONNECT_MS", 5000));
    opt.domain.reconnectMax = std::chrono::milliseconds(envNumber(
        "WBX_DM_RECONNECT_MAX_MS", 12 * static_cast<unsigned long long>(opt.domain.reconnect.count())));
    opt.domain.port = nimba::wbx::tcpPort() != 0 ? nimba::wbx::tcpPort() : nimba::wbx::kDefaultPort;
    const char* key = secure_getenv("QZSEC_TESTING_PVTK_FILE");
    opt.domain.keyFile = key != nullptr ? key : nimba::rooted("/var/qz/cfg/qz_has.qkf");
    opt.requestTimeout = nimba::wbx::requestTimeout();
    opt.frameTimeout = std::chrono::milliseconds(envNumber("WBX_FRAME_TIMEOUT_MS", 30000));
    opt.admission.maxTcp = envNumber("WBX_MAX_TCP", opt.admission.maxTcp);
    opt.admission.maxTcpUnauth = envNumber("WBX_MAX_TCP_UNAUTH", opt.admission.maxTcpUnauth);
    opt.maxFrameUnauth = envNumber("WBX_MAX_FRAME_UNAUTH", opt.maxFrameUnauth, 1024);
    if (opt.maxFrameUnauth > nimba::wbx::kMaxFrame) opt.maxFrameUnauth = nimba::wbx::kMaxFrame;
    opt.maxInputBytes = envNumber("WBX_MAX_INPUT_BYTES", opt.maxInputBytes, 64 * 1024);
    opt.logInterval = std::chrono::milliseconds(
        envNumber("WBX_LOG_INTERVAL_MS", static_cast<unsigned long long>(opt.logInterval.count())));

    try {
        asio::io_context io;
        nimba::wbxd::Server server(io, opt);
        asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&](const asio::error_code& e, int) {
            if (!e) server.stop();
        });
        ::signal(SIGPIPE, SIG_IGN);
        server.start();
        std::fprintf(stderr, "wbxd: ready on %s\n", opt.socketPath.c_str());
        io.run();
        signals.cancel();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wbxd: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "wbxd: stopped\n");
    return 0;
}
