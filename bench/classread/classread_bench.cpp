// Timed program of the class read (the link's query of many resources answered from the
// class's table, rmf_wbx/resource_query.cpp) inside one process, without wbxd or a client: a
// class of N resources shaped like the hardware daemon's nodes (18 persistent attributes, a
// kept PowerStatus), made with other blocks allocated between them as a long-running daemon's
// heap has, then R reads of "Hostname,PowerStatus" of every resource. Prints the medians of
// the time to the first batch and to the last, and the processor time of a read (all threads).
// Runs under a fresh NIMBA_ROOT of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "event_registry.h"
#include "fresh_root.h"
#include "resource_query.h"
#include "rmf/rmf.h"

namespace {

using namespace ostrel_rmf;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kColumns = 18;

// ResourceHandle, Hostname, then strings and integers alternating (the names live as long as
// the program).
struct Schema {
    std::vector<std::string> names{"ResourceHandle", "Hostname"};
    std::vector<qz_data_type_t> types{QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR};
    std::vector<RMPersAttrDefs> defs;

    Schema() {
        while (names.size() < kColumns) {
            types.push_back(names.size() % 2 == 0 ? QZ_CHAR_PTR : QZ_UINT32);
            names.push_back("Attr" + std::to_string(names.size()));
        }
        for (uint32_t i = 0; i < kColumns; ++i) {
            const uint32_t properties = i == 0 ? 0x32u : 0x0bu;
            defs.push_back({names[i].c_str(), types[i], 0, nullptr, 0, properties, 0x2, 0});
        }
    }
};

const RMDynAttrDefs kDyn[] = {{"PowerStatus", QZ_UINT32, nullptr, 2, 1, 0x2, 0}};

class Nodes : public RMRccp {
  public:
    Nodes(RMRmcp* rmcp, RMTree* tree, const Schema& s) : RMRccp("Bench.Node", 0, rmcp), tree_(tree) {
        RMClassDefinitions d;
        d.persResAttrs = s.defs.data();
        d.persResAttrCount = kColumns;
        d.dynResAttrs = kDyn;
        d.dynResAttrCount = 1;
        setClassDefinitions(d);
        tree_->mountTree();
        table_ = RMCreateResourceTable(tree_, "/Bench/Node/Resources", s.defs.data(), kColumns,
                                       "ResourceHandle", nullptr, 1);
        tree_->unmountTree();
        table_->setSyncMode(1);
        setResourceTable(table_);
    }
    ~Nodes() override {
        deleteAllRcps();
        setResourceTable(nullptr);
        tree_->closeTable(table_);
    }
    bool readResourceRows(const RMRowRead& read, RMRowSink& sink) override {
        return readTableRows(read, sink);
    }
    RMCachedTable* table() const { return table_; }

  private:
    RMTree* tree_;
    RMCachedTable* table_ = nullptr;
};

// A node object of about the size of the daemon's, its power state at the end.
class Node : public RMRcp {
  public:
    Node(const qz_resource_handle_t& h, Nodes* nodes, uint32_t power)
        : RMRcp(h, nodes, 1), power_(power) {}
    bool currentDynamicValue(int32_t id, const RMValueTake& take) override {
        if (id != 0) return false;
        qz_value_t v{};
        v.val_uint32 = power_.load();
        take(v);
        return true;
    }

  private:
    [[maybe_unused]] char fields_[384] = {};  // the rest of a node object
    std::atomic<uint32_t> power_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int run(uint32_t n, uint32_t reads) {
    const Schema s;
    RMRmcp rmcp("Bench.RM", 1);
    RMTree tree("/var/qz/KX/registry/bench_tree");
    Nodes nodes(&rmcp, &tree, s);
    std::vector<const char*> names;
    for (const auto& c : s.names) names.push_back(c.c_str());
    std::mt19937 random(7);
    std::vector<std::unique_ptr<char[]>> between;
    for (uint32_t r = 0; r < n; ++r) {
        qz_resource_handle_t h = nodes.makeResourceHandles(0, 1, 1);
        new Node(h, &nodes, r % 2);
        std::vector<std::string> text(kColumns);
        std::vector<qz_value_t> vals(kColumns);
        std::vector<const qz_value_t*> ptrs(kColumns);
        for (uint32_t i = 0; i < kColumns; ++i) {
            ptrs[i] = &vals[i];
            if (i == 0) {
                vals[i].ptr_rsrc_handle = &h;
            } else if (s.types[i] == QZ_UINT32) {
                vals[i].val_uint32 = r * 7 + i;
            } else {
                text[i] = i == 1 ? "node" + std::to_string(r) + ".cluster.example"
                                 : s.names[i] + "-of-" + std::to_string(r);
                vals[i].ptr_char = text[i].data();
            }
        }
        nodes.table()->addRow(kColumns, names.data(), ptrs.data(), s.types.data());
        for (int k = 0; k < 8; ++k) between.emplace_back(new char[64 + random() % 960]);
    }
    nimba::wbx::EventRegistry events(rmcp, [](uint32_t, nimba::wbx::EventMsg&&) {}, "");
    nimba::wbx::Request q;
    q.op = nimba::wbx::Op::QueryResources;
    q.className = "Bench.Node";
    q.names = {"Hostname", "PowerStatus"};
    std::vector<double> first, last, cpu;
    size_t rows = 0;
    for (uint32_t i = 0; i < reads + 1; ++i) {
        size_t bytes = 0;
        Clock::time_point t0 = Clock::now(), t1{};
        double c0 = cpuMs();
        nimba::wbx::ErrorInfo end = queryResources(&nodes, q, events, [&](std::string&& blob) {
            if (bytes == 0) t1 = Clock::now();
            bytes += blob.size();
        });
        Clock::time_point t2 = Clock::now();
        if (end.errnum != 0) {
            std::fprintf(stderr, "classread_bench: the read failed: %s\n", end.msg.c_str());
            return 1;
        }
        if (i == 0) continue;  // warm-up
        first.push_back(ms(t1 - t0));
        last.push_back(ms(t2 - t0));
        cpu.push_back(cpuMs() - c0);
        rows = bytes;
    }
    // Its parts alone, on one thread: the table's pass over every row, and every resource
    // looked up and reserved (and let go).
    std::vector<double> pass, reserve;
    const char* columns[] = {"ResourceHandle", "Hostname"};
    for (uint32_t i = 0; i < reads; ++i) {
        std::vector<qz_resource_handle_t> handles;
        handles.reserve(n);
        Clock::time_point t0 = Clock::now();
        std::unique_ptr<RMRowCursor> c = nodes.table()->openRows(columns, 2, nullptr);
        while (c->next(1024, [&](const qz_value_t* const values[]) {
            handles.push_back(*values[0]->ptr_rsrc_handle);
        })) {
        }
        Clock::time_point t1 = Clock::now();
        for (size_t k = 0; k < handles.size(); k += 64) {
            for (RMRcp* rcp : nodes.findAndReserveRcps(handles.data() + k,
                                                       std::min<size_t>(64, handles.size() - k))) {
                if (rcp != nullptr) rcp->unreserve();
            }
        }
        Clock::time_point t2 = Clock::now();
        pass.push_back(ms(t1 - t0));
        reserve.push_back(ms(t2 - t1));
    }
    std::printf("resources\tfirst batch ms\tall rows ms\tprocessor ms\tbytes\tpass ms\treserve ms\n");
    std::printf("%u\t%.2f\t%.2f\t%.2f\t%zu\t%.2f\t%.2f\n", n, median(first), median(last),
                median(cpu), rows, median(pass), median(reserve));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    uint32_t reads = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 30;
    nimba::testing::FreshRoot root;
    try {
        return run(n, reads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "classread_bench: %s\n", e.what());
        return 1;
    }
}
