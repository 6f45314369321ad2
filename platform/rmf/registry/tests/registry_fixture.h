// Helpers of the registry tests: a node-like definition table, typed values, handles, and
// owners that free what the registry hands out and close the tables a test opens.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qz/values.h"
#include "rmf/exceptions.h"
#include "rmf/registry.h"

namespace regtest {

inline constexpr const char* kTreePath = "/var/qz/KX/registry/local_tree";
inline constexpr const char* kNodes = "/XELO/TestNode/Resources";

inline const qz_value_t kVarietyDefault[] = {{.val_uint32 = 1}};
inline const qz_value_t kStatusDefault[] = {{.val_int32 = -1}};
inline const qz_value_t kModeDefault[] = {{.ptr_char = const_cast<char*>("Unmanaged")}};
inline const qz_value_t kNoGroups[1] = {};

// Column order: 0 ResourceHandle, 1 Hostname, 2 UniversalId, 3 NodeIDs, 4 Variety (default 1),
// 5 Status (default -1), 6 RemoteShell (no default), 7 Mode (default "Unmanaged"),
// 8 Groups (default: the empty array), 9 Load (float64, no default).
inline const RMPersAttrDefs kNodeDefs[] = {
    {"ResourceHandle", QZ_RSRC_HANDLE_PTR, 0, nullptr, 0, 0x20, 0x2, 0},
    {"Hostname", QZ_CHAR_PTR, 0, nullptr, 0, 0x04, 0x2, 0},
    {"UniversalId", QZ_UINT64, 0, nullptr, 0, 0x08, 0x2, 0},
    {"NodeIDs", QZ_UINT64_ARRAY, 0, nullptr, 0, 0x08, 0x2, 0},
    {"Variety", QZ_UINT32, 0, kVarietyDefault, 1, 0x20, 0x2, 0},
    {"Status", QZ_INT32, 0, kStatusDefault, 1, 0x08, 0x2, 0},
    {"RemoteShell", QZ_CHAR_PTR, 0, nullptr, 0, 0x08, 0x2, 0},
    {"Mode", QZ_CHAR_PTR, 0, kModeDefault, 1, 0x08, 0x2, 0},
    {"Groups", QZ_CHAR_PTR_ARRAY, 0, kNoGroups, 0, 0x08, 0x2, 0},
    {"Load", QZ_FLOAT64, 0, nullptr, 0, 0x08, 0x2, 0},
};
inline constexpr uint32_t kNodeDefCount = sizeof kNodeDefs / sizeof kNodeDefs[0];

inline qz_resource_handle_t handle(uint32_t n) {
    qz_resource_handle_t h{};
    h.header = 0x01020304;
    std::memcpy(h.id, &n, sizeof n);
    h.id[15] = 0x5a;
    return h;
}

// A typed value a test builds; owns its pointers.
class Value {
  public:
    Value() = default;
    static Value u32(uint32_t v) { return scalar(QZ_UINT32, {.val_uint32 = v}); }
    static Value i32(int32_t v) { return scalar(QZ_INT32, {.val_int32 = v}); }
    static Value u64(uint64_t v) { return scalar(QZ_UINT64, {.val_uint64 = v}); }
    static Value f64(double v) { return scalar(QZ_FLOAT64, {.val_float64 = v}); }
    static Value str(const char* s) {
        qz_value_t v{};
        v.ptr_char = s == nullptr ? nullptr : strdup(s);
        return Value(QZ_CHAR_PTR, v);
    }
    static Value hnd(const qz_resource_handle_t& h) {
        qz_value_t v{};
        v.ptr_rsrc_handle = qz_handle_copy(&h);
        return Value(QZ_RSRC_HANDLE_PTR, v);
    }
    static Value u64s(std::vector<uint64_t> xs) {
        qz_value_t v{};
        v.ptr_array = qz_array_new(static_cast<uint32_t>(xs.size()));
        for (size_t i = 0; i < xs.size(); ++i) v.ptr_array->elements[i].val_uint64 = xs[i];
        return Value(QZ_UINT64_ARRAY, v);
    }
    static Value strs(std::vector<std::string> xs) {
        qz_value_t v{};
        v.ptr_array = qz_array_new(static_cast<uint32_t>(xs.size()));
        for (size_t i = 0; i < xs.size(); ++i)
            v.ptr_array->elements[i].ptr_char = strdup(xs[i].c_str());
        return Value(QZ_CHAR_PTR_ARRAY, v);
    }
    static Value adopt(qz_data_type_t t, qz_value_t v) { return Value(t, v); }

    Value(Value&& o) noexcept : type_(o.type_), v_(o.v_) { o.type_ = QZ_NONE; }
    Value& operator=(Value&& o) noexcept {
        std::swap(type_, o.type_);
        std::swap(v_, o.v_);
        return *this;
    }
    ~Value() { qz_value_free(type_, v_); }

    qz_data_type_t type() const { return type_; }
    const qz_value_t& v() const { return v_; }

  private:
    Value(qz_data_type_t t, qz_value_t v) : type_(t), v_(v) {}
    static Value scalar(qz_data_type_t t, qz_value_t v) { return Value(t, v); }
    qz_data_type_t type_ = QZ_NONE;
    qz_value_t v_{};
};

// Named values for addRow and the update calls.
struct Cells {
    std::vector<std::string> names;
    std::vector<Value> values;

    Cells& set(const char* name, Value v) {
        names.emplace_back(name);
        values.push_back(std::move(v));
        return *this;
    }
    uint32_t n() const { return static_cast<uint32_t>(names.size()); }
    std::vector<const char*> namePtrs() const {
        std::vector<const char*> out;
        for (const auto& s : names) out.push_back(s.c_str());
        return out;
    }
    std::vector<const qz_value_t*> valuePtrs() const {
        std::vector<const qz_value_t*> out;
        for (const auto& v : values) out.push_back(&v.v());
        return out;
    }
    std::vector<qz_data_type_t> types() const {
        std::vector<qz_data_type_t> out;
        for (const auto& v : values) out.push_back(v.type());
        return out;
    }
};

inline void addRow(ostrel_rmf::RMBaseTable* t, const Cells& c) {
    auto n = c.namePtrs();
    auto v = c.valuePtrs();
    auto ty = c.types();
    t->addRow(c.n(), n.data(), v.data(), ty.data());
}

inline void updateByKey(ostrel_rmf::RMBaseTable* t, const qz_resource_handle_t& h, const Cells& c) {
    auto n = c.namePtrs();
    auto v = c.valuePtrs();
    auto ty = c.types();
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&h);
    t->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, c.n(), n.data(), v.data(), ty.data());
}

// A node row: handle n, host name, universal id, node ids.
inline Cells node(uint32_t n, const std::string& host, uint64_t uid,
                  std::vector<uint64_t> nodeIds = {7}) {
    Cells c;
    c.set("ResourceHandle", Value::hnd(handle(n)))
        .set("Hostname", Value::str(host.c_str()))
        .set("UniversalId", Value::u64(uid))
        .set("NodeIDs", Value::u64s(std::move(nodeIds)));
    return c;
}

// Reads one column of the row with handle h (owned copy) and whether it was stored.
inline Value readByKey(ostrel_rmf::RMBaseTable* t, const qz_resource_handle_t& h, const char* name,
                       qz_data_type_t type, int* stored = nullptr) {
    qz_value_t key{};
    key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&h);
    qz_value_t out{};
    int st = 0;
    t->getFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 1, &name, &out, &st);
    if (stored != nullptr) *stored = st;
    return Value::adopt(type, out);
}

// The error id of the CErrorException a call throws; 0 when it throws none.
template <typename F>
int errorIdOf(F&& f) {
    try {
        f();
    } catch (const ostrel_base::CErrorException& e) {
        return e.getError() == nullptr ? -1 : e.getError()->cu_error_id;
    }
    return 0;
}

// The host names of the rows of a table (a selection's sub-table included), in row order.
inline std::vector<std::string> hostnames(ostrel_rmf::RMBaseTable* t) {
    std::vector<std::string> out;
    std::unique_ptr<ostrel_rmf::RMRowSelection> sel(t->getMetadata());
    for (uint32_t i = 0; i < sel->getCount(); ++i) {
        char* host = nullptr;
        t->getFieldsByIndexV(i, 1, "Hostname", &host);
        out.emplace_back(host == nullptr ? "(not stored)" : host);
        std::free(host);
    }
    return out;
}

// Opens the test's node table on a tree and closes it at the end of the scope.
struct OpenNodes {
    std::unique_ptr<ostrel_rmf::RMTree> tree;
    ostrel_rmf::RMCachedTable* table = nullptr;

    explicit OpenNodes(const char* filter = nullptr, const RMPersAttrDefs* defs = kNodeDefs,
                       uint32_t n = kNodeDefCount, int syncMode = 0)
        : tree(std::make_unique<ostrel_rmf::RMTree>(kTreePath)) {
        tree->mountTree();
        table = ostrel_rmf::RMCreateResourceTable(tree.get(), kNodes, defs, n, "ResourceHandle",
                                                  filter, 1);
        tree->unmountTree();
        if (syncMode != 0) table->setSyncMode(syncMode);
    }
    ~OpenNodes() {
        if (table != nullptr) tree->closeTable(table);
    }
    ostrel_rmf::RMCachedTable* operator->() const { return table; }
};

}  // namespace regtest
