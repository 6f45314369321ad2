// What the robustness runs share: the seed and the number of rounds of a run, what a request
// came to when a daemon or wbxd may have gone away while it ran, and the client library calls
// the runs make, each answering the call's result and the answer's error instead of failing
// the test (a run decides itself what an error means).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "attributes.h"
#include "mc/mc.h"

namespace robust {

// The seed of a run: NIMBA_ROBUST_SEED when set, a fresh one otherwise; printed so that a
// failing run's moments can be chosen again.
uint32_t runSeed(const char* what);

// How many kills or restarts a run makes: NIMBA_ROBUST_ROUNDS when set, else `plain`, or
// `sanitized` in a sanitizer build (whose daemons start several times slower).
int rounds(int plain, int sanitized);

// What a request came to.
enum class Outcome {
    Done,        // answered without error
    NotDone,     // refused before any daemon saw it (no daemon serves the class, no wbxd)
    Unknown,     // its answer was lost: the serving daemon or wbxd went away while it ran
    Unexpected,  // any other error
};
// The outcome of a client library call's result and its answer's error number.
Outcome outcomeOf(int rc, int32_t errnum);

// One answer: the call's result, the answer's first error, and the handle it names (a
// define's new resource).
struct Answer {
    int rc = 0;
    int32_t errnum = 0;
    std::string msg;
    qz_resource_handle_t handle{};
    Outcome outcome() const { return outcomeOf(rc, errnum); }
    std::string text() const;
};

// Attribute values by name; a string attribute points into `value`, which must outlive the
// call the attribute is passed to.
using nimba::testing::strAttr;
using nimba::testing::u32Attr;
using nimba::testing::u64Attr;

Answer defineResource(mc_sess_hndl_t s, const char* cls, const std::vector<mc_attribute_t>& attrs);
Answer setAttrs(mc_sess_hndl_t s, const qz_resource_handle_t& h,
                const std::vector<mc_attribute_t>& attrs);
Answer undefineResource(mc_sess_hndl_t s, const qz_resource_handle_t& h);
// An action of a class, with its input (NULL: none); the first element's error.
Answer invokeClassAction(mc_sess_hndl_t s, const char* cls, const char* action,
                         const qz_structured_data_t* input);

// The handles of a class; false (with the reason in `why`) when the enumeration was not
// answered without error.
bool enumerate(mc_sess_hndl_t s, const char* cls, std::vector<qz_resource_handle_t>& out,
               std::string& why, const char* select = nullptr);
// The named attributes of one resource as text (numbers in decimal, NULL strings as "");
// false when the query was not answered whole.
bool query(mc_sess_hndl_t s, const qz_resource_handle_t& h, const std::vector<const char*>& names,
           std::vector<std::string>& out);

bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b);

}  // namespace robust
