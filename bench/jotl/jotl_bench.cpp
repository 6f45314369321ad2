// Records per second of jotl_rec on one logging environment, from 1 and from 8 threads at
// once, against a real wbxd and the audit-log manager started under a fresh root (a copy of
// the build's stage). Each record is one WBX session, a handle check, one "AddRecord" and the
// session's end; records of one environment are written one after the other. Then the same
// four WBX calls are made directly and timed one by one, to show what a record is made of.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jotl.h"
#include "mc/mc.h"
#include "process.h"
#include "qz/values.h"


namespace {

double run(qz_jotl_ptr env, int threads, int each) {
    std::vector<std::thread> pool;
    int failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                if (jotl_rec(env, __FILE__, __LINE__, "bench", JOTL_INFO_MSG, 999,
                             "benchmark entry %d of thread %d", i, t) != JOTL_SUCCESS)
                    __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
        });
    for (std::thread& th : pool) th.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failures != 0) fprintf(stderr, "%d records failed\n", failures);
    return threads * each / secs;
}

// The WBX calls of one record made directly, each step timed: session start, handle check,
// "AddRecord" and session end, in microseconds per record, averaged over n records. Shows how
// much of a jotl_rec is the library's own work.
bool stepTimes(int n) {
    using Clock = std::chrono::steady_clock;
    qz_resource_handle_t handle{};
    {
        mc_sess_hndl_t s = nullptr;
        if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
        mc_enumerate_rsp_t* r = nullptr;
        uint32_t count = 0;
        bool found =
            mc_enumerate_resources_bp_1(s, &r, &count, "XELO.AuditLog", "Name == \"JOTL\"") == 0 &&
            count == 1 && r->mc_error.mc_errnum == 0 && r->mc_count == 1;
        if (found) handle = r->mc_rsrc_hndls[0];
        mc_free_response_1(r);
        mc_end_session_1(s);
        if (!found) return false;
    }
    double t[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        qz_structured_data_t* rec = qz_sd_new(6);
        if (rec == nullptr) return false;
        rec->elements[0].data_type = QZ_INT64;
        rec->elements[0].value.val_int64 = i;
        for (uint32_t k = 1; k < 4; ++k) {
            rec->elements[k].data_type = QZ_UINT32;
            rec->elements[k].value.val_uint32 = 0;
        }
        for (uint32_t k = 4; k < 6; ++k) {
            rec->elements[k].data_type = QZ_CHAR_PTR;
            rec->elements[k].value.ptr_char = strdup("bench");
        }
        auto t0 = Clock::now();
        mc_sess_hndl_t s = nullptr;
        bool ok = mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) == 0;
        auto t1 = Clock::now();
        mc_valid_rsp_t* v = nullptr;
        ok = ok && mc_validate_rsrc_hndl_bp_1(s, &v, &handle, 1) == 0;
        mc_free_response_1(v);
        auto t2 = Clock::now();
        mc_action_rsp_t* a = nullptr;
        uint32_t count = 0;
        ok = ok && mc_invoke_action_bp_1(s, &a, &count, &handle, "AddRecord", rec) == 0;
        mc_free_response_1(a);
        auto t3 = Clock::now();
        if (s != nullptr) mc_end_session_1(s);
        auto t4 = Clock::now();
        qz_sd_free(rec);
        if (!ok) return false;
        const Clock::time_point p[5] = {t0, t1, t2, t3, t4};
        for (int k = 0; k < 4; ++k)
            t[k] += std::chrono::duration<double, std::micro>(p[k + 1] - p[k]).count();
    }
    printf(
        "one record's WBX calls alone: session start %.0f us, handle check %.0f us, "
        "AddRecord %.0f us, session end %.0f us\n",
        t[0] / n, t[1] / n, t[2] / n, t[3] / n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int each = argc > 1 ? atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/jotl-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string root = tmpl;
    std::filesystem::copy(BENCH_STAGE, root, std::filesystem::copy_options::recursive);
    setenv("NIMBA_ROOT", root.c_str(), 1);
    setenv("WBX_PORT", "0", 1);
    setenv("QZ_TR_TRACE_LEVELS", "_JTL:*=0", 1);  // the trace off: measure the records

    using nimba::testing::Process;
    using nimba::testing::waitUntil;
    Process wbxd({BENCH_WBXD});
    bool ready = waitUntil(nimba::testing::wbxAnswers);
    std::unique_ptr<Process> rm;
    if (ready) {
        rm = std::make_unique<Process>(std::vector<std::string>{BENCH_AUDITRM});
        ready = waitUntil([] { return nimba::testing::wbxClassServed("XELO.AuditLog"); });
    }
    int status = 1;
    qz_jotl_ptr env = nullptr;
    if (!ready) {
        fprintf(stderr, "wbxd or the audit-log manager did not start\n");
    } else if (int rc = jotl_init(&env, "BENCH", "nimba", JOTL_MESSAGE_CATALOG, 1); rc != 0) {
        fprintf(stderr, "jotl_init: %d\n", rc);
    } else {
        run(env, 1, 100);  // warm up
        double one = run(env, 1, each);
        double eight = run(env, 8, each / 8 > 0 ? each / 8 : 1);
        printf(
            "jotl_rec, one environment: 1 thread %.0f records/s (%.0f us each), 8 threads "
            "%.0f records/s\n",
            one, 1e6 / one, eight);
        if (!stepTimes(each)) fprintf(stderr, "the timed WBX steps failed\n");
        jotl_fini(env);
        status = 0;
    }
    rm.reset();
    wbxd.stop();
    std::filesystem::remove_all(root);
    return status;
}
