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

}  // namespace
}  // namespace nimba::mc
