// Host look-ups answered from <root>/etc/hosts: the name on the last of N lines, forward and
// reverse. The file is kept in memory, so a look-up costs a stat of the file and a table
// look-up, whatever N; the first look-up after a change reads and parses the file again.
// Runs under a fresh NIMBA_ROOT of its own in $TMPDIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cu/cu.h"

namespace {

std::string g_root;

std::string nodeName(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "node-%05d", i);
    return buf;
}

std::string nodeAddr(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// A hosts file of n nodes, one line each (the last one's address moved by shift), its
// modification time an hour back (plus shift seconds).
void makeHosts(int n, int shift = 0) {
    std::string path = g_root + "/etc/hosts";
    std::filesystem::create_directories(g_root + "/etc");
    {
        std::ofstream out(path, std::ios::trunc);
        out << "# simulated nodes\n";
        for (int i = 0; i < n; ++i) {
            int a = i == n - 1 ? i + shift : i;
            out << nodeAddr(a) << "\t" << nodeName(i) << ".sim " << nodeName(i) << "\n";
        }
    }
    time_t old = time(nullptr) - 3600 + shift;
    timespec times[2] = {{old, 0}, {old, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void BM_NameOnTheLastLine(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    makeHosts(n);
    std::string last = nodeName(n - 1);
    for (auto _ : state) {
        hostent* h = nullptr;
        if (cu_gethostbyname_1(last.c_str(), &h) != 0 || h == nullptr) {
            state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(h);
    }
}

void BM_AddressOnTheLastLine(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    makeHosts(n);
    in_addr a{};
    inet_pton(AF_INET, nodeAddr(n - 1).c_str(), &a);
    for (auto _ : state) {
        hostent* h = nullptr;
        if (cu_gethostbyaddr_1(&a, 4, AF_INET, &h) != 0 || h == nullptr) {
            state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(h);
    }
}

// The first look-up after each change of the file: read and parsed again.
void BM_NameAfterAChange(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::string last = nodeName(n - 1);
    int shift = 0;
    for (auto _ : state) {
        state.PauseTiming();
        makeHosts(n, ++shift % 2);
        state.ResumeTiming();
        hostent* h = nullptr;
        if (cu_gethostbyname_1(last.c_str(), &h) != 0 || h == nullptr) {
            state.SkipWithError("not found");
        }
        benchmark::DoNotOptimize(h);
    }
}

// 10,100 lines: ten thousand nodes and a hundred service processors.
BENCHMARK(BM_NameOnTheLastLine)->Arg(100)->Arg(10100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddressOnTheLastLine)->Arg(100)->Arg(10100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NameAfterAChange)->Arg(100)->Arg(10100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimba-cu-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return 1;
    g_root = templ;
    setenv("NIMBA_ROOT", g_root.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_root);
    return 0;
}
