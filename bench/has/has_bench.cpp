// Storing and looking up one host in a trusted host list of N hosts, and storing N hosts in
// turn. A lookup reads the list record by record from its start, so a lookup of the last host
// (or of one that is absent) costs in proportion to N; a change pass reads it so only when the
// list is not as the process's last pass left it, and otherwise reads the host's record
// alone. A store adds its writes, each of which is synchronised to disk (a replacement
// deactivates and strikes out the old slot, then writes the new one).
// Runs under a fresh NIMBA_ROOT of its own in $TMPDIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "has_internal.h"

namespace {

std::string g_root;

std::string hostName(int i) {
    char buf[32];
    snprintf(buf, sizeof buf, "host-%06d", i);
    return buf;
}

void putBE(std::vector<unsigned char>& b, uint32_t v) {
    uint32_t be = htonl(v);
    const auto* p = reinterpret_cast<const unsigned char*>(&be);
    b.insert(b.end(), p, p + 4);
}

std::vector<unsigned char> tokenOf(size_t keylen, unsigned char fill) {
    std::vector<unsigned char> t;
    putBE(t, SEC_HOST_TOKEN_MAGIC);
    putBE(t, 0x4E4B0001u);
    t.resize(8 + keylen, fill);
    return t;
}

// A list of n active hosts with keys of keylen bytes, written directly.
std::string makeList(int n, size_t keylen) {
    std::string path = g_root + "/thl-" + std::to_string(n) + "-" + std::to_string(keylen);
    std::vector<unsigned char> all;
    for (int i = 0; i < n; ++i) {
        std::string name = hostName(i);
        uint32_t len = static_cast<uint32_t>(28 + name.size() + 1 + keylen);
        putBE(all, len);
        putBE(all, len);
        putBE(all, SEC_THL_MAGIC);
        putBE(all, SEC_THL_ACTIVE);
        putBE(all, 0x4E4B0001u);
        putBE(all, static_cast<uint32_t>(keylen));
        putBE(all, static_cast<uint32_t>(name.size()));
        all.insert(all.end(), name.begin(), name.end());
        all.push_back(0);
        all.resize(all.size() + keylen, static_cast<unsigned char>(i));
    }
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(all.data(), 1, all.size(), f);
    fclose(f);
    chmod(path.c_str(), 0444);
    setenv("QZSEC_TESTING_THL_FILE", path.c_str(), 1);
    return path;
}

void BM_FindLastHost(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::string path = makeList(n, 32);
    int fd = open(path.c_str(), O_RDONLY);
    std::string last = hostName(n - 1);
    for (auto _ : state) {
        sec_thl_entry_t e = nullptr;
        if (sec__find_host_in_thl(fd, last.c_str(), &e) != 0) state.SkipWithError("not found");
        sec__safe_free(e, e ? e->thl_recsize : 0);
    }
    close(fd);
    state.SetComplexityN(n);
}

// The whole public pass for a host that is absent: mode changes, lock, full read, answer 16.
void BM_DeleteAbsentHost(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    makeList(n, 32);
    for (auto _ : state) {
        if (sec_delete_host_token("absent-host") != QZHAS_E_NOHOST) state.SkipWithError("rc");
    }
    state.SetComplexityN(n);
}

// A new host appended after the full read; the list is cut back after each store.
void BM_StoreNewHost(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::string path = makeList(n, 32);
    off_t size = static_cast<off_t>(std::filesystem::file_size(path));
    std::vector<unsigned char> tok = tokenOf(32, 0xAB);
    sec_buffer_desc buf{tok.size(), tok.data()};
    for (auto _ : state) {
        if (sec_store_host_token("new-host", &buf) != 0) state.SkipWithError("store failed");
        state.PauseTiming();
        chmod(path.c_str(), 0644);
        truncate(path.c_str(), size);
        chmod(path.c_str(), 0444);
        state.ResumeTiming();
    }
    state.SetComplexityN(n);
}

// The last host stored again with a key of the same size: rewritten in its slot.
void BM_ReplaceLastHost(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    size_t keylen = static_cast<size_t>(state.range(1));
    makeList(n, keylen);
    std::vector<unsigned char> tok = tokenOf(keylen, 0xCD);
    sec_buffer_desc buf{tok.size(), tok.data()};
    std::string last = hostName(n - 1);
    for (auto _ : state) {
        if (sec_store_host_token(last.c_str(), &buf) != 0) state.SkipWithError("store failed");
    }
    state.SetComplexityN(n);
}

// Hosts stored one after another into a list that starts empty, as the nodes of a cluster
// asking to be managed store theirs: the list grows by a record a store. A store finds its
// host through what the process knows of the list from its last pass, so each costs the same
// however long the list has grown (its synchronised append aside).
void BM_StoreHostsInTurn(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    std::string path = makeList(0, 32);
    std::vector<unsigned char> tok = tokenOf(32, 0xEF);
    sec_buffer_desc buf{tok.size(), tok.data()};
    for (auto _ : state) {
        state.PauseTiming();
        chmod(path.c_str(), 0644);
        truncate(path.c_str(), 0);
        chmod(path.c_str(), 0444);
        state.ResumeTiming();
        for (int i = 0; i < n; ++i)
            if (sec_store_host_token(hostName(i).c_str(), &buf) != 0)
                state.SkipWithError("store failed");
    }
    state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_FindLastHost)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK(BM_DeleteAbsentHost)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK(BM_StoreNewHost)->RangeMultiplier(10)->Range(100, 100000)->Complexity();
BENCHMARK(BM_StoreHostsInTurn)->Arg(3000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceLastHost)
    ->ArgsProduct({{100, 10000}, {32, 422}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimba-has-bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return 1;
    g_root = templ;
    setenv("NIMBA_ROOT", g_root.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_root);
    return 0;
}
