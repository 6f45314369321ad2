// Response objects: every call is copied at once (the caller frees its memory right after),
// completion follows each response's rule, late calls are refused, a sink receives the
// elements one by one in call order, and concurrent answers from many threads are all kept.
#include "rmf/responses.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "qz/values.h"
#include "test_support.h"

namespace {

using namespace ostrel_rmf;

// Every row starts from a fresh response and makes the same call twice, because the second call
// shows what the first one did to the response: after a completing call it is refused, otherwise
// it is kept as another element.
TEST(RmfResponses, CompletionRules) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<RMResponse>()> make;
        // The answer casts the base reference down without a check, so a row's make and answer
        // must name the same response type.
        std::function<void(RMResponse&)> answer;  // one call of the answer
        bool completes;
    };
    // One error record and one handle serve all the rows. The responses don't take them over, so
    // the record is released once, after the loop.
    cu_error_t* err = rmf_test::makeError(65544);
    qz_resource_handle_t h = rmf_test::handleOf(7);
    const Case cases[] = {
        {"simple done", [] { return std::make_unique<RMSimpleResponse>(); },
         [](RMResponse& r) { static_cast<RMSimpleResponse&>(r).done(); }, true},
        {"value done", [] { return std::make_unique<RMAttributeValueResponse>(); },
         [](RMResponse& r) { static_cast<RMAttributeValueResponse&>(r).done(); }, true},
        {"value error", [] { return std::make_unique<RMAttributeValueResponse>(); },
         [&](RMResponse& r) { static_cast<RMAttributeValueResponse&>(r).error(3, err); }, false},
        {"id result", [] { return std::make_unique<RMAttributeIdResponse>(); },
         [&](RMResponse& r) { static_cast<RMAttributeIdResponse&>(r).result(3, err); }, false},
        {"enum handle", [] { return std::make_unique<RMEnumResourcesResponse>(); },
         [&](RMResponse& r) { static_cast<RMEnumResourcesResponse&>(r).addHandle(&h); }, false},
        {"enum error is terminal", [] { return std::make_unique<RMEnumResourcesResponse>(); },
         [&](RMResponse& r) { static_cast<RMEnumResourcesResponse&>(r).error(err); }, true},
        {"enum done", [] { return std::make_unique<RMEnumResourcesResponse>(); },
         [](RMResponse& r) { static_cast<RMEnumResourcesResponse&>(r).done(); }, true},
        {"validate result", [] { return std::make_unique<RMValidateResourceHandlesResponse>(); },
         [&](RMResponse& r) {
             static_cast<RMValidateResourceHandlesResponse&>(r).result(&h, nullptr);
         },
         false},
        {"define result is terminal", [] { return std::make_unique<RMDefineResourceResponse>(); },
         [&](RMResponse& r) { static_cast<RMDefineResourceResponse&>(r).result(&h, nullptr); },
         true},
        {"define error is terminal", [] { return std::make_unique<RMDefineResourceResponse>(); },
         [&](RMResponse& r) { static_cast<RMDefineResourceResponse&>(r).result(nullptr, err); },
         true},
        {"undefine result", [] { return std::make_unique<RMUndefineResourcesResponse>(); },
         [&](RMResponse& r) { static_cast<RMUndefineResourcesResponse&>(r).result(&h, err); },
         false},
        {"action element end", [] { return std::make_unique<RMActionResponse>(); },
         [](RMResponse& r) { static_cast<RMActionResponse&>(r).completeElement(); }, false},
        {"action done", [] { return std::make_unique<RMActionResponse>(); },
         [](RMResponse& r) { static_cast<RMActionResponse&>(r).done(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.make();
        EXPECT_FALSE(r->isComplete());
        c.answer(*r);
        EXPECT_EQ(r->isComplete(), c.completes);
        EXPECT_EQ(r->refusedCount(), 0u);
        c.answer(*r);  // a second call: refused only when the first completed
        EXPECT_EQ(r->refusedCount(), c.completes ? 1u : 0u);
        // A completing row ends with one element and one refusal, any other row with two elements
        // and no refusal. The refused call must leave no element behind.
        EXPECT_EQ(r->takeElements().size(), c.completes ? 1u : 2u);
    }
    cu_rel_error_1(err);
}

TEST(RmfResponses, ActionResultAnswersWhetherItWasAccepted) {
    RMActionResponse r;
    qz_structured_data_t* sd = qz_sd_new(1);
    sd->elements[0].data_type = QZ_INT32;
    sd->elements[0].value.val_int32 = 5;
    // Zero means the result was accepted. The same call after done() answers nonzero, which tells
    // a caller that its data went nowhere.
    EXPECT_EQ(r.result(0, sd), 0);
    r.completeElement();
    r.done();
    EXPECT_NE(r.result(1, sd), 0);
    // The data is freed before the elements are read, so the value 5 found below must come from a
    // deep copy that includes the element array.
    qz_sd_free(sd);
    auto elements = r.takeElements();
    // Three elements remain from four calls and the completion: the accepted result, the element
    // end and the done. The late result is missing.
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].op, RMResponseOp::ActionResult);
    ASSERT_EQ(elements[0].data.type(), QZ_SD_PTR);
    EXPECT_EQ(elements[0].data.value().ptr_sd->elements[0].value.val_int32, 5);
    EXPECT_EQ(elements[1].op, RMResponseOp::ElementComplete);
    EXPECT_TRUE(elements[2].completes);
}

TEST(RmfResponses, EverythingGivenIsCopied) {
    RMAttributeValueResponse r;
    char* text = strdup("Hostname value");
    qz_resource_handle_t hv = rmf_test::handleOf(9);
    // The handle passed in is a heap copy so that it can be freed after the call; hv stays
    // untouched as the value to compare with.
    qz_resource_handle_t* h = qz_handle_copy(&hv);
    rm_attribute_value_t list[2] = {};
    // The ids go in as 1 and then 0, which shows that the list keeps its order and that 0 is an
    // ordinary attribute id here.
    list[0].rm_attribute_id = 1;
    list[0].rm_data_type = QZ_CHAR_PTR;
    list[0].rm_value.ptr_char = text;
    list[1].rm_attribute_id = 0;
    list[1].rm_data_type = QZ_RSRC_HANDLE_PTR;
    list[1].rm_value.ptr_rsrc_handle = h;
    r.values(list, 2);
    cu_error_t* err = rmf_test::makeError(65542, "no such attribute");
    r.error(7, err);
    // The caller frees and scribbles over its memory right after the calls.
    std::memset(text, 'x', std::strlen(text));
    free(text);
    qz_value_t hvv{};
    // The handle is freed through the value union, whose type tag tells qz_value_free which member
    // to release.
    hvv.ptr_rsrc_handle = h;
    qz_value_free(QZ_RSRC_HANDLE_PTR, hvv);
    cu_rel_error_1(err);
    r.done();

    auto e = r.takeElements();
    // One values() call makes one element however many attributes it carries, so the two values,
    // the error and the done give three elements and not four.
    ASSERT_EQ(e.size(), 3u);
    ASSERT_EQ(e[0].values.size(), 2u);
    EXPECT_STREQ(e[0].values[0].value.value().ptr_char, "Hostname value");
    EXPECT_EQ(e[0].values[1].id, 0);
    EXPECT_TRUE(qz_handle_equal(e[0].values[1].value.value().ptr_rsrc_handle, &hv));
    EXPECT_EQ(e[1].op, RMResponseOp::AttributeError);
    EXPECT_EQ(e[1].id, 7);
    ASSERT_NE(e[1].error, nullptr);
    EXPECT_EQ(e[1].error->cu_error_id, 65542);
    EXPECT_EQ(rmf_test::messageOf(e[1].error.get()), "no such attribute");
    EXPECT_EQ(e[2].op, RMResponseOp::Done);
}

// A sink that records what arrives, checking that nothing arrives after the completing one.
class RecordingSink : public RMResponseSink {
  public:
    // These members have no lock. The sink depends on the response delivering one element at a
    // time, even when several threads answer at once.
    std::vector<RMResponseOp> ops;
    std::vector<int32_t> ids;
    bool completed = false;
    void element(RMResponseElement&& e) override {
        // The flag is tested before it is updated, so the completing element itself passes and
        // whatever follows it fails.
        EXPECT_FALSE(completed);
        ops.push_back(e.op);
        ids.push_back(e.id);
        completed = e.completes;
    }
};

TEST(RmfResponses, SinkReceivesElementsInCallOrder) {
    // The test keeps its own shared pointer to the sink, because it reads the recorded calls there
    // and not from the response.
    auto sink = std::make_shared<RecordingSink>();
    RMAttributeIdResponse r(sink);
    cu_error_t* err = rmf_test::makeError(65541);
    r.result(0, err);
    r.result(4, nullptr);
    r.done();
    r.result(9, nullptr);  // late: refused, never reaches the sink
    cu_rel_error_1(err);
    EXPECT_EQ(sink->ops,
              (std::vector<RMResponseOp>{RMResponseOp::AttributeResult,
                                         RMResponseOp::AttributeResult, RMResponseOp::Done}));
    // The first two ids are the attributes 0 and 4. The last 0 is just the id field of the Done
    // element, which concerns no attribute.
    EXPECT_EQ(sink->ids, (std::vector<int32_t>{0, 4, 0}));
    EXPECT_TRUE(r.takeElements().empty());  // a sink's response keeps nothing
    EXPECT_EQ(r.refusedCount(), 1u);
}

TEST(RmfResponses, ManyWorkersAnswerOneActionResponse) {
    auto sink = std::make_shared<RecordingSink>();
    RMActionResponse r(sink);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&r, t] {
            // Each worker owns one structure and overwrites it on every turn, which works because
            // result() has copied the data before it returns.
            qz_structured_data_t* sd = qz_sd_new(1);
            for (int i = 0; i < kEach; ++i) {
                sd->elements[0].data_type = QZ_INT32;
                // The values don't overlap between workers: worker 0 sends 0 to 199, worker 7
                // sends 1400 to 1599.
                sd->elements[0].value.val_int32 = t * kEach + i;
                EXPECT_EQ(r.result(0, sd), 0);
                r.completeElement();
            }
            qz_sd_free(sd);
        });
    }
    // All workers must have finished before done(), since a result arriving after completion would
    // be refused and the check for 0 would fail.
    for (auto& w : workers) w.join();
    r.done();
    r.waitComplete();
    // Each turn gives a result and an element end, so 8 * 200 * 2 = 3200 elements plus the final
    // Done make 3201.
    EXPECT_EQ(sink->ops.size(), static_cast<size_t>(kThreads * kEach * 2 + 1));
    EXPECT_EQ(sink->ops.back(), RMResponseOp::Done);
}

TEST(RmfResponses, WaitCompleteReturnsOnceAnotherThreadCompletes) {
    RMEnumResourcesResponse r;
    std::thread t([&] {
        qz_resource_handle_t h = rmf_test::handleOf(1);
        // The handle is a local of the thread and is gone when the thread ends, yet its id is read
        // after the join, so the response must hold a copy.
        r.addHandle(h);
        r.done();
    });
    // Completion is what releases this wait. It may come before or after the wait begins, and both
    // orders must return.
    r.waitComplete();
    t.join();
    auto e = r.takeElements();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_TRUE(e[0].hasHandle);
    EXPECT_EQ(e[0].handle.id[0], 1);
}

}  // namespace
