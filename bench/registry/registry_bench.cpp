// Timed program for the registry: a resource table of 10,000 rows of 38 attributes (the shape
// of the managed-node table) in a cached table (sync mode 1). Measures adding every row and
// syncing, reading one row by handle, selecting by Hostname (indexed) and by a pattern
// (evaluated on every row), updating one attribute by handle, and a full sync after a burst.
// Runs under a fresh NIMBA_ROOT of its own unless one is set. Usage: registry_bench [rows].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qz/select.h"
#include "qz/values.h"
#include "rmf/exceptions.h"
#include "rmf/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Must be at least 4, because makeSchema and addRows fill the first four columns by hand. The text
// of the read report spells out 38 as well, so a new width has to be changed there too.
constexpr uint32_t kColumns = 38;

// The three vectors run in parallel: index i describes the same column in each, and addRows and
// run rely on that order.
struct Schema {
    std::vector<std::string> names;
    std::vector<RMPersAttrDefs> defs;
    std::vector<qz_data_type_t> types;
};

// ResourceHandle, Hostname, UniversalId, NodeIDs, then strings and integers alternating.
Schema makeSchema() {
    Schema s;
    s.names = {"ResourceHandle", "Hostname", "UniversalId", "NodeIDs"};
    s.types = {QZ_RSRC_HANDLE_PTR, QZ_CHAR_PTR, QZ_UINT64, QZ_UINT64_ARRAY};
    for (uint32_t i = 4; i < kColumns; ++i) {
        s.names.push_back("Attr" + std::to_string(i));
        s.types.push_back(i % 2 == 0 ? QZ_CHAR_PTR : QZ_UINT32);
    }
    // A second loop, because defs takes c_str() pointers from names. A push_back on names can
    // reallocate and move short strings such as "Attr5", so names has to be complete first.
    for (uint32_t i = 0; i < kColumns; ++i) {
        s.defs.push_back({s.names[i].c_str(), s.types[i], 0, nullptr, 0, 0x08, 0x2, 0});
    }
    return s;
}

// Puts n into the leading bytes of an otherwise zeroed id. The same n gives the same handle, which
// is how the timed loops find rows that addRows stored.
qz_resource_handle_t handle(uint32_t n) {
    qz_resource_handle_t h{};
    h.header = 7;
    std::memcpy(h.id, &n, sizeof n);
    return h;
}

std::string hostOf(uint32_t n) { return "node" + std::to_string(n) + ".cluster.example"; }

void addRows(ostrel_rmf::RMCachedTable* t, const Schema& s, uint32_t rows) {
    std::vector<const char*> names;
    for (const auto& n : s.names) names.push_back(n.c_str());
    for (uint32_t r = 0; r < rows; ++r) {
        qz_resource_handle_t h = handle(r);
        std::string host = hostOf(r);
        // Sized up front so that each string stays in place once its data() pointer is in vals.
        // vals only borrows from h, host, strs and ids, so all four must live until addRow has
        // returned.
        std::vector<std::string> strs(kColumns);
        std::vector<qz_value_t> vals(kColumns);
        qz_array_t* ids = qz_array_new(1);
        ids->elements[0].val_uint64 = 1;
        vals[0].ptr_rsrc_handle = &h;
        vals[1].ptr_char = host.data();
        // Distinct for each row: row 5 gets 0x1000000005.
        vals[2].val_uint64 = 0x1000000000ull + r;
        vals[3].ptr_array = ids;
        for (uint32_t i = 4; i < kColumns; ++i) {
            if (s.types[i] == QZ_CHAR_PTR) {
                strs[i] = "value-" + std::to_string(i) + "-" + std::to_string(r);
                vals[i].ptr_char = strs[i].data();
            } else {
                // Depends on row and column, so row 10 holds 15 in Attr5.
                vals[i].val_uint32 = r + i;
            }
        }
        std::vector<const qz_value_t*> ptrs;
        for (auto& v : vals) ptrs.push_back(&v);
        t->addRow(kColumns, names.data(), ptrs.data(), s.types.data());
        std::free(ids);
    }
}

int run(uint32_t rows) {
    Schema s = makeSchema();
    ostrel_rmf::RMTree tree("/var/qz/KX/registry/local_tree");
    tree.mountTree();
    ostrel_rmf::RMCachedTable* t = ostrel_rmf::RMCreateResourceTable(
        &tree, "/XELO/Bench/Resources", s.defs.data(), kColumns, "ResourceHandle", nullptr, 1);
    tree.unmountTree();
    t->setSyncMode(1);

    auto t0 = Clock::now();
    addRows(t, s, rows);
    double addSecs = secondsSince(t0);
    // The clock restarts here so that the cost of adding rows and the cost of the sync are
    // reported apart.
    t0 = Clock::now();
    t->sync();
    double firstSync = secondsSince(t0);
    std::printf("add %u rows of %u attributes: %.3f s (%.0f rows/s), then sync %.1f ms\n", rows,
                kColumns, addSecs, rows / addSecs, firstSync * 1e3);

    const uint32_t reads = 20000;
    const char* names[kColumns];
    for (uint32_t i = 0; i < kColumns; ++i) names[i] = s.names[i].c_str();
    t0 = Clock::now();
    for (uint32_t i = 0; i < reads; ++i) {
        // Steps through the rows in a scattered but repeatable order: with 10,000 rows, i = 0, 1,
        // 2 gives rows 0, 7919, 5838. As 7919 shares no factor with 10,000, every row is read once
        // before any repeats, so 20,000 reads cover each row twice.
        qz_resource_handle_t h = handle((i * 7919u) % rows);
        qz_value_t key{};
        key.ptr_rsrc_handle = &h;
        qz_value_t out[kColumns];
        t->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, kColumns, names, out);
        // Each value is released according to its column's type. This happens inside the timed
        // loop, so the reported read time includes it.
        for (uint32_t c = 0; c < kColumns; ++c) qz_value_free(s.types[c], out[c]);
    }
    double readSecs = secondsSince(t0);
    std::printf("read one row (38 attributes) by handle: %.2f us (%.0f reads/s)\n",
                readSecs / reads * 1e6, reads / readSecs);

    const uint32_t selects = 5000;
    const char* cols[] = {"ResourceHandle"};
    t0 = Clock::now();
    for (uint32_t i = 0; i < selects; ++i) {
        std::string sel = "Hostname==" + qz::select::quote(hostOf((i * 7919u) % rows));
        ostrel_rmf::RMBaseTable* sub = t->select(cols, 1, sel.c_str());
        // hostOf gives each row its own name, so an equality must find exactly one row. A
        // different count is only reported on stderr and the run goes on.
        if (sub->getRowCount() != 1) std::fprintf(stderr, "select found %u\n", sub->getRowCount());
        tree.closeTable(sub);
    }
    double selSecs = secondsSince(t0);
    std::printf("select by Hostname (indexed): %.2f us (%.0f selects/s)\n", selSecs / selects * 1e6,
                selects / selSecs);

    const uint32_t scans = 50;
    t0 = Clock::now();
    for (uint32_t i = 0; i < scans; ++i) {
        std::string sel = "Hostname?=" + qz::select::quote(hostOf((i * 7919u) % rows));
        ostrel_rmf::RMBaseTable* sub = t->select(cols, 1, sel.c_str());
        tree.closeTable(sub);
    }
    double scanSecs = secondsSince(t0);
    std::printf("select by a Hostname pattern (every row evaluated): %.2f ms\n",
                scanSecs / scans * 1e3);

    const uint32_t updates = 10000;
    // Odd columns from 4 on are QZ_UINT32 in makeSchema, so the type passed below has to agree
    // with that.
    const char* attr = "Attr5";
    qz_data_type_t type = QZ_UINT32;
    t0 = Clock::now();
    for (uint32_t i = 0; i < updates; ++i) {
        qz_resource_handle_t h = handle((i * 7919u) % rows);
        qz_value_t key{};
        key.ptr_rsrc_handle = &h;
        qz_value_t v{};
        v.val_uint32 = i;
        // The update takes arrays of names, values and types; with a count of 1, the addresses of
        // single variables serve as those arrays.
        const qz_value_t* vp = &v;
        t->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &attr, &vp, &type);
    }
    double updSecs = secondsSince(t0);
    t0 = Clock::now();
    t->sync();
    double burstSync = secondsSince(t0);
    std::printf(
        "update one attribute by handle: %.2f us (%.0f updates/s); sync after %u: %.1f ms\n",
        updSecs / updates * 1e6, updates / updSecs, updates, burstSync * 1e3);

    // The time covers closing the table as well as opening it again. t must not be used after
    // this.
    t0 = Clock::now();
    tree.closeTable(t);
    ostrel_rmf::RMCachedTable* again = ostrel_rmf::RMCreateResourceTable(
        &tree, "/XELO/Bench/Resources", s.defs.data(), kColumns, "ResourceHandle", nullptr, 1);
    std::printf("reopen (load %u rows): %.1f ms\n", again->getRowCount(), secondsSince(t0) * 1e3);
    tree.closeTable(again);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t rows = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    std::string root;
    // An empty NIMBA_ROOT counts as unset. When the caller supplies one, root stays empty, and
    // that is what makes the cleanup at the end leave the caller's files alone.
    if (const char* r = std::getenv("NIMBA_ROOT"); r == nullptr || *r == '\0') {
        std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                           "/registry-bench-XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and the
        // terminator has to be added because the copy from the string leaves it out.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        root = buf.data();
        setenv("NIMBA_ROOT", root.c_str(), 1);
    }
    // Stays 1 if run throws; the exception is printed and control still reaches the cleanup.
    int rc = 1;
    try {
        rc = run(rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "registry_bench: %s\n", e.what());
    }
    if (!root.empty()) {
        std::string cmd[] = {root + "/var/qz/KX/registry/local_tree/registry.db",
                             root + "/var/qz/KX/registry/local_tree/registry.db-wal",
                             root + "/var/qz/KX/registry/local_tree/registry.db-shm"};
        // Files go first, since a directory can only be removed once it is empty. A file that does
        // not exist just makes remove fail, which is ignored.
        for (const auto& f : cmd) std::remove(f.c_str());
        // Deepest directory first; the final empty suffix names root itself. Anything else left
        // inside keeps its directory and the ones above it in place.
        for (const char* d : {"/var/qz/KX/registry/local_tree", "/var/qz/KX/registry", "/var/qz/KX",
                              "/var/qz", "/var", ""}) {
            std::remove((root + d).c_str());
        }
    }
    return rc;
}
