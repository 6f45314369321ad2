// Evaluation speed of the select language over a table of 10,000 rows of 38 attributes (the
// width of the node table): one equality, and four equalities joined by &&, of which the
// first three hold on every row so that all four are evaluated. Two ways of handing a row to
// the evaluator are measured: a row that maps the expression's slots to its columns once (how
// a table is meant to do it) and one that looks every attribute up by name; and the matching
// row alone, evaluated 10,000 times, for the evaluator's own cost without memory traffic.
// Run: build/<flavour>/bench/select/select_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "qz/select.h"

namespace {

using qz::select::AttributeSource;
using qz::select::Expression;
using qz::select::TypedValue;

constexpr int kRows = 10000;
constexpr int kColumns = 38;

struct Table {
    std::vector<std::string> names;
    std::vector<std::vector<TypedValue>> rows;
    std::deque<std::string> strings;
    std::deque<std::vector<unsigned char>> blocks;

    int column(std::string_view name) const {
        for (int i = 0; i < kColumns; ++i) {
            if (names[i] == name) return i;
        }
        return -1;
    }
};

TypedValue text(Table& t, std::string s) {
    TypedValue v;
    v.type = QZ_CHAR_PTR;
    v.value.ptr_char = t.strings.emplace_back(std::move(s)).data();
    return v;
}

const Table& table() {
    static Table t = [] {
        Table t;
        const char* named[] = {"Hostname",    "PowerMethod", "HWModel", "LParID",
                               "HWSerialNum", "UniversalId", "NodeIDs", "PowerStatus"};
        for (const char* n : named) t.names.emplace_back(n);
        while (t.names.size() < kColumns) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "Attribute%02zu", t.names.size());
            t.names.emplace_back(buf);
        }
        for (int r = 0; r < kRows; ++r) {
            char buf[64];
            std::vector<TypedValue> row(kColumns);
            std::snprintf(buf, sizeof buf, "node%05d.cluster.lab", r);
            row[0] = text(t, buf);
            row[1] = text(t, "hmc");
            row[2] = text(t, "9119-FHA");
            row[3] = text(t, "7");
            std::snprintf(buf, sizeof buf, "02S%05d", r);
            row[4] = text(t, buf);
            row[5].type = QZ_UINT64;
            row[5].value.val_uint64 = 0x1000000000000000ull + r;
            auto& block =
                t.blocks.emplace_back(offsetof(qz_array_t, elements) + 2 * sizeof(qz_value_t));
            auto* ids = reinterpret_cast<qz_array_t*>(block.data());
            ids->element_count = 2;
            ids->elements[0].val_uint64 = 1;
            ids->elements[1].val_uint64 = 0x1000000000000000ull + r;
            row[6].type = QZ_UINT64_ARRAY;
            row[6].value.ptr_array = ids;
            row[7].type = QZ_INT32;
            row[7].value.val_int32 = r % 2;
            for (int c = 8; c < kColumns; ++c) {
                if (c % 2 == 0) {
                    std::snprintf(buf, sizeof buf, "value %d of row %d", c, r);
                    row[c] = text(t, buf);
                } else {
                    row[c].type = QZ_UINT32;
                    row[c].value.val_uint32 = static_cast<uint32_t>(c * r);
                }
            }
            t.rows.push_back(std::move(row));
        }
        return t;
    }();
    return t;
}

// A row seen through the expression's slots, mapped to columns once per expression.
class SlotRow : public AttributeSource {
  public:
    SlotRow(const Table& t, const Expression& e) {
        for (const auto& use : e.attributes()) columns_.push_back(t.column(use.name));
    }
    void at(const std::vector<TypedValue>* row) { row_ = row; }
    bool lookup(std::string_view, std::size_t slot, TypedValue* value) const override {
        int c = columns_[slot];
        if (c < 0) return false;
        *value = (*row_)[c];
        return true;
    }

  private:
    std::vector<int> columns_;
    const std::vector<TypedValue>* row_ = nullptr;
};

// A row whose attributes are found by comparing names.
class NameRow : public AttributeSource {
  public:
    explicit NameRow(const Table& t) : table_(t) {}
    void at(const std::vector<TypedValue>* row) { row_ = row; }
    bool lookup(std::string_view name, std::size_t, TypedValue* value) const override {
        int c = table_.column(name);
        if (c < 0) return false;
        *value = (*row_)[c];
        return true;
    }

  private:
    const Table& table_;
    const std::vector<TypedValue>* row_ = nullptr;
};

const char* const kOneEquality = "Hostname == \"node05000.cluster.lab\"";
const char* const kFourEqualities =
    "PowerMethod == \"hmc\" && HWModel == \"9119-FHA\" && LParID == \"7\" && "
    "HWSerialNum == \"02S05000\"";

// Evaluates `selection` over every row of the table per iteration; exactly one row matches.
// With `same_row`, row 5000 (the matching one) is evaluated 10,000 times instead: the cost of
// the evaluator itself, with the row in cache.
template <typename MakeRow>
void run(benchmark::State& state, const char* selection, MakeRow make_row, bool same_row = false) {
    const Table& t = table();
    auto e = Expression::parse(selection);
    if (!e) {
        state.SkipWithError("selection does not parse");
        return;
    }
    auto row = make_row(t, *e);
    int64_t matched = 0;
    for (auto _ : state) {
        if (same_row) {
            row.at(&t.rows[5000]);
            for (int i = 0; i < kRows; ++i) matched += e->evaluate(row);
        } else {
            for (const auto& r : t.rows) {
                row.at(&r);
                matched += e->evaluate(row);
            }
        }
    }
    if (matched != static_cast<int64_t>(state.iterations()) * (same_row ? kRows : 1)) {
        state.SkipWithError("wrong number of matches");
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kRows,
                                                  benchmark::Counter::kIsRate);
}

SlotRow slots(const Table& t, const Expression& e) { return SlotRow(t, e); }
NameRow names(const Table& t, const Expression&) { return NameRow(t); }

void BM_OneEquality_Slots(benchmark::State& s) { run(s, kOneEquality, slots); }
void BM_FourEqualities_Slots(benchmark::State& s) { run(s, kFourEqualities, slots); }
void BM_OneEquality_SameRow(benchmark::State& s) { run(s, kOneEquality, slots, true); }
void BM_FourEqualities_SameRow(benchmark::State& s) { run(s, kFourEqualities, slots, true); }
void BM_OneEquality_Names(benchmark::State& s) { run(s, kOneEquality, names); }
void BM_FourEqualities_Names(benchmark::State& s) { run(s, kFourEqualities, names); }

BENCHMARK(BM_OneEquality_Slots);
BENCHMARK(BM_FourEqualities_Slots);
BENCHMARK(BM_OneEquality_SameRow);
BENCHMARK(BM_FourEqualities_SameRow);
BENCHMARK(BM_OneEquality_Names);
BENCHMARK(BM_FourEqualities_Names);

}  // namespace

BENCHMARK_MAIN();
