// Codec throughput: encode and decode of a six-element audit-log record (the logging
// library's AddRecord input) and of an array of 10,000 node names. Reports bytes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qz/codec.h"
#include "qz/values.h"

namespace {

using nimba::codec::decodeValue;
using nimba::codec::encodeValue;

// Each benchmark builds a fresh value, hands it to encode or decode with its type tag, and that
// helper releases it through qz_value_free. Encoding times repeated passes over one value, while
// decoding prepares one encoded string first and times turning it back into values.
char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

qz_value_t auditRecord() {
    // The count must cover the indexes filled below, 0 to 5.
    qz_structured_data_t* sd = qz_sd_new(6);
    sd->elements[0] = {QZ_INT64, 0, {.val_int64 = 1767225600123456LL}};
    sd->elements[1] = {QZ_UINT32, 0, {.val_uint32 = 0}};
    sd->elements[2] = {QZ_UINT32, 0, {.val_uint32 = 0}};
    sd->elements[3] = {QZ_UINT32, 0, {.val_uint32 = 0x12345678u}};
    sd->elements[4] = {QZ_CHAR_PTR, 0, {.ptr_char = dup("_TLD")}};
    sd->elements[5] = {QZ_CHAR_PTR, 0, {.ptr_char = dup(std::string(200, 'm'))}};
    qz_value_t v{};
    v.ptr_sd = sd;
    return v;
}

qz_value_t nodeNames() {
    qz_array_t* a = qz_array_new(10000);
    // The bound has to match the size given to qz_array_new; names run from node0.cluster.example
    // to node9999.cluster.example.
    for (int i = 0; i < 10000; ++i) {
        a->elements[i].ptr_char = dup("node" + std::to_string(i) + ".cluster.example");
    }
    qz_value_t v{};
    v.ptr_array = a;
    return v;
}

void encode(benchmark::State& state, qz_data_type_t type, qz_value_t v) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string s = encodeValue(type, v);
        bytes += s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Freed only after the loop, because every pass encodes the same v.
    qz_value_free(type, v);
}

void decode(benchmark::State& state, qz_data_type_t type, qz_value_t v) {
    std::string s = encodeValue(type, v);
    // The source value can go before timing starts, since the loop reads only s.
    qz_value_free(type, v);
    for (auto _ : state) {
        qz_data_type_t t;
        qz_value_t out;
        decodeValue(s, &t, &out);
        // Freeing inside the loop keeps decoded values from piling up, so the measured time
        // includes the release.
        qz_value_free(t, out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

// The tag must agree with the union member the builder set: QZ_SD_PTR for ptr_sd,
// QZ_CHAR_PTR_ARRAY for ptr_array.
void BM_EncodeAuditRecord(benchmark::State& s) { encode(s, QZ_SD_PTR, auditRecord()); }
void BM_DecodeAuditRecord(benchmark::State& s) { decode(s, QZ_SD_PTR, auditRecord()); }
void BM_EncodeNodeNames(benchmark::State& s) { encode(s, QZ_CHAR_PTR_ARRAY, nodeNames()); }
void BM_DecodeNodeNames(benchmark::State& s) { decode(s, QZ_CHAR_PTR_ARRAY, nodeNames()); }

BENCHMARK(BM_EncodeAuditRecord);
BENCHMARK(BM_DecodeAuditRecord);
BENCHMARK(BM_EncodeNodeNames);
BENCHMARK(BM_DecodeNodeNames);

}  // namespace

BENCHMARK_MAIN();
