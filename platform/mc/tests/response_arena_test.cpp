// A response built in an arena owns everything it points to: one mc_free_response_1-style free
// releases strings, blocks and adopted values (the sanitizer builds check that nothing leaks),
// and an arena that was never released frees all it holds.
#include "../response_arena.h"

#include <gtest/gtest.h>

#include "qz/values.h"

namespace nimba::mc {
namespace {

struct Rec {
    char* name;
    qz_value_t value;
    int* numbers;
};

TEST(ResponseArena, OwnsWhatTheResponsePointsTo) {
    struct Case {
        size_t records;
        bool release;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{5, true}, Case{3, false}}) {
        ResponseArena a;
        auto* r = static_cast<Rec*>(a.root(sizeof(Rec), c.records));
        ASSERT_NE(r, nullptr);
        for (size_t i = 0; i < c.records; ++i) {
            EXPECT_EQ(r[i].name, nullptr);  // zeroed
            r[i].name = a.str("name " + std::to_string(i));
            qz_structured_data_t* sd = qz_sd_new(1);
            sd->elements[0].data_type = QZ_CHAR_PTR;
            qz_value_t s;
            s.ptr_char = const_cast<char*>("inner");
            qz_value_copy(QZ_CHAR_PTR, s, &sd->elements[0].value);
            qz_value_t v;
            v.ptr_sd = sd;
            r[i].value = a.adopt(wbx::OwnedValue::adopt(QZ_SD_PTR, v));
            r[i].numbers = static_cast<int*>(a.alloc(sizeof(int) * 4));
            r[i].numbers[3] = 7;
        }
        if (c.release) {
            void* out = a.release();
            EXPECT_EQ(out, r);
            ResponseArena::free(out);
        }
    }
    ResponseArena::free(nullptr);
}

// A response whose records are counted only at the end grows in place: its root and a block of
// its own keep what was written, the new part is zeroed, and either may move (checked over
// sizes from a few bytes to past the allocator's mapping threshold).
TEST(ResponseArena, RootAndBlocksGrowKeepingTheirBytes) {
    ResponseArena a;
    auto* root = static_cast<Rec*>(a.root(sizeof(Rec), 1));
    root[0].numbers = static_cast<int*>(a.alloc(sizeof(int)));
    *root[0].numbers = -1;
    uint32_t* block = nullptr;
    size_t records = 1, words = 0;
    for (size_t grown : {2, 3, 64, 4096, 100000}) {
        SCOPED_TRACE(grown);
        root = static_cast<Rec*>(a.root(sizeof(Rec), grown));
        block = static_cast<uint32_t*>(
            a.grow(block, sizeof(uint32_t) * words, sizeof(uint32_t) * grown));
        for (size_t i = 0; i < grown; ++i) {
            if (i < records) {
                EXPECT_EQ(root[i].name, i == 0 ? nullptr : reinterpret_cast<char*>(i));
            } else {
                EXPECT_EQ(root[i].name, nullptr);
            }
            EXPECT_EQ(block[i], i < words ? static_cast<uint32_t>(i + 1) : 0u);
            if (i > 0) root[i].name = reinterpret_cast<char*>(i);
            block[i] = static_cast<uint32_t>(i + 1);
        }
        records = words = grown;
    }
    // A smaller count leaves the root as it is.
    EXPECT_EQ(a.root(sizeof(Rec), 5), root);
    EXPECT_EQ(*root[0].numbers, -1);
    ResponseArena::free(a.release());
}

}  // namespace
}  // namespace nimba::mc
