// An action's answer grouped into response records as its elements arrive: results gather
// into the open record until the element is completed, an error answers or the handler is
// done; the error of the request's end joins the last record unless it has an error of its
// own. Each case is a sequence of elements and the records it must make.
#include "../action_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimba::mc {
namespace {

// One element of a case: 'R' a result (structured data holding n), 'V' a result whose data is
// no structured data, 'E' an error (errnum n), 'C' element complete, 'D' done, 'X' an element
// of no action answer.
struct Step {
    char kind;
    uint32_t n = 0;
};

// A record made: the numbers of its results, in order, and its error.
struct Record {
    std::vector<uint32_t> results;
    int32_t errnum = 0;
    bool operator==(const Record&) const = default;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    int32_t endErrnum;
    std::vector<Record> expected;
};

qz_structured_data_t* resultIn(ResponseArena& a, uint32_t n) {
    auto* sd = static_cast<qz_structured_data_t*>(
        a.alloc(sizeof(qz_structured_data_t) + sizeof(qz_structured_data_element_t)));
    sd->element_count = 1;
    sd->elements[0].data_type = QZ_UINT32;
    sd->elements[0].value.val_uint32 = n;
    return sd;
}

wbx::ErrorInfo errorOf(int32_t errnum) {
    wbx::ErrorInfo e;
    e.errnum = errnum;
    e.msg = "error " + std::to_string(errnum);
    return e;
}

TEST(ActionGroups, ElementsGroupIntoRecordsAsTheyArrive) {
    const Case cases[] = {
        {"nothing", {}, 0, {}},
        {"one result per element",
         {{'R', 1}, {'C'}, {'R', 2}, {'C'}, {'D'}},
         0,
         {{{1}, 0}, {{2}, 0}}},
        {"results gather until complete",
         {{'R', 1}, {'R', 2}, {'C'}, {'R', 3}},
         0,
         {{{1, 2}, 0}, {{3}, 0}}},
        {"an error closes the open record",
         {{'R', 1}, {'E', 5}, {'R', 2}, {'C'}},
         0,
         {{{1}, 5}, {{2}, 0}}},
        {"errors alone", {{'E', 5}, {'E', 6}}, 0, {{{}, 5}, {{}, 6}}},
        {"done closes too", {{'R', 1}, {'D'}, {'R', 2}}, 0, {{{1}, 0}, {{2}, 0}}},
        {"data that is no structured data", {{'V', 9}, {'C'}}, 0, {{{}, 0}}},
        {"other elements are not taken", {{'R', 1}, {'X'}, {'R', 2}, {'C'}}, 0, {{{1, 2}, 0}}},
        {"the end's error alone", {}, 7, {{{}, 7}}},
        {"the end's error joins the last record", {{'R', 1}, {'C'}}, 7, {{{1}, 7}}},
        {"after an error, the end's error is a record of its own",
         {{'E', 5}},
         7,
         {{{}, 5}, {{}, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResponseArena a;
        ActionGroups groups(a);
        for (const Step& s : c.steps) {
            wbx::ElementView v;
            switch (s.kind) {
                case 'R':
                    v.op = wbx::ElementOp::ActionResult;
                    v.dataType = QZ_SD_PTR;
                    v.data.ptr_sd = resultIn(a, s.n);
                    break;
                case 'V':
                    v.op = wbx::ElementOp::ActionResult;
                    v.dataType = QZ_UINT32;
                    v.data.val_uint32 = s.n;
                    break;
                case 'E':
                    v.op = wbx::ElementOp::ActionError;
                    v.error = errorOf(static_cast<int32_t>(s.n));
                    break;
                case 'C':
                    v.op = wbx::ElementOp::ElementComplete;
                    break;
                case 'D':
                    v.op = wbx::ElementOp::Done;
                    break;
                default:
                    v.op = wbx::ElementOp::Values;
                    break;
            }
            EXPECT_EQ(groups.take(v), s.kind != 'X');
        }
        qz_resource_handle_t handle{};
        handle.header = 0x1234;
        uint32_t n = 99;
        mc_action_rsp_t* r = groups.finish(&handle, errorOf(c.endErrnum), &n);
        ASSERT_NE(r, nullptr);
        std::vector<Record> got;
        for (uint32_t i = 0; i < n; ++i) {
            Record rec;
            for (uint32_t j = 0; j < r[i].mc_count; ++j) {
                rec.results.push_back(r[i].mc_data[j]->elements[0].value.val_uint32);
            }
            rec.errnum = r[i].mc_error.mc_errnum;
            got.push_back(rec);
            EXPECT_EQ(r[i].mc_rsrc_hndl.header, 0x1234u);
            ASSERT_NE(r[i].mc_error.mc_error_msg, nullptr);
            EXPECT_EQ(std::string(r[i].mc_error.mc_error_msg),
                      rec.errnum == 0 ? "" : "error " + std::to_string(rec.errnum));
        }
        EXPECT_EQ(got, c.expected);
        ResponseArena::free(a.release());
    }
}

// Thousands of records grow the response in place without losing one.
TEST(ActionGroups, ManyRecordsKeepTheirResults) {
    ResponseArena a;
    ActionGroups groups(a);
    const uint32_t kRecords = 20000;
    for (uint32_t i = 0; i < kRecords; ++i) {
        wbx::ElementView v;
        v.op = wbx::ElementOp::ActionResult;
        v.dataType = QZ_SD_PTR;
        v.data.ptr_sd = resultIn(a, i);
        groups.take(v);
        wbx::ElementView done;
        done.op = wbx::ElementOp::ElementComplete;
        groups.take(done);
    }
    uint32_t n = 0;
    mc_action_rsp_t* r = groups.finish(nullptr, wbx::ErrorInfo{}, &n);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(n, kRecords);
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(r[i].mc_count, 1u);
        EXPECT_EQ(r[i].mc_data[0]->elements[0].value.val_uint32, i);
    }
    ResponseArena::free(a.release());
}

}  // namespace
}  // namespace nimba::mc
