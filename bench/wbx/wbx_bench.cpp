// Timed WBX round trips under a fresh root: wbxd and the test resource manager are started,
// 10,000 resources defined, then
//   a local and a named-host ("localhost" over TCP) session started and ended (time of one);
//   query of one resource beside a bare two-hop relay (wbx_relay: client -> relay -> server and
//   back over Unix sockets, frames of the query's sizes), both measured in turns in this run:
//   round trips per second with 1 and with 16 clients, and the ratios;
//   enumeration of all 10,000, a resource action: round trips per second with 1 and with 16
//   clients (one session each);
//   events: PowerStatus changes reported by the daemon to one watching client, events per
//   second and the 99th-percentile latency from the daemon's report to the client's callback.
// Usage: wbx_bench [seconds per measurement, default 2] [query: only the query beside the relay]
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"
#include "mc/mc.h"
#include "process.h"
#include "qz/values.h"
#include "wbx/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* kClass = "Nimba.TestNode";

mc_sess_hndl_t session() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
        std::fprintf(stderr, "no session\n");
        std::exit(1);
    }
    return s;
}

bool served() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    mc_class_rsp_t* r = nullptr;
    uint32_t n = 0;
    bool ok = mc_list_classes_1(s, &r, &n) == 0 && n > 0;
    mc_free_response_1(r);
    mc_end_session_1(s);
    return ok;
}

// Runs op on `clients` sessions for `seconds`; round trips per second.
double rate(int clients, double seconds, const std::function<void(mc_sess_hndl_t)>& op) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            mc_sess_hndl_t s = session();
            while (!stop) {
                op(s);
                ++done;
            }
            mc_end_session_1(s);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return done / secs;
}

nimba::Mutex latMutex;
std::vector<double> latencies GUARDED_BY(latMutex);
std::atomic<long> events{0};

void onEvent(mc_sess_hndl_t, mc_event_2_t* ev, void*) {
    timeval now{};
    gettimeofday(&now, nullptr);
    double us =
        (now.tv_sec - ev->mc_timestamp.tv_sec) * 1e6 + (now.tv_usec - ev->mc_timestamp.tv_usec);
    mc_free_response_1(ev);
    {
        nimba::MutexLock lock(latMutex);
        latencies.push_back(us);
    }
    ++events;
}

// The sizes of a query's frames on the wire: the request, and the answer (its Values element and
// its End, which the daemon writes together).
struct QuerySizes {
    size_t request;
    size_t answer;
};

QuerySizes querySizes(const qz_resource_handle_t& h, const char* const* names, size_t n) {
    using namespace nimba::wbx;
    Request q;
    q.op = Op::QueryAttrs;
    q.className = kClass;
    q.identity = "root@LOCALHOST";
    q.hasHandle = true;
    q.handle = h;
    for (size_t i = 0; i < n; ++i) q.names.emplace_back(names[i]);
    size_t request =
        frame(Kind::Request, 1, [&](nimba::codec::Writer& w) { encodeRequest(w, q); }).size();
    Element e;
    e.op = ElementOp::Values;
    const char* texts[] = {"n0", "watched"};
    for (size_t i = 0; i < n; ++i) {
        Attr a;
        a.name = names[i];
        a.id = static_cast<int32_t>(i);
        qz_value_t v{};
        if (i < 2) {
            v.ptr_char = const_cast<char*>(texts[i]);
            a.value = OwnedValue::copyOf(QZ_CHAR_PTR, v);
        } else {
            v.val_uint32 = 7;
            a.value = OwnedValue::copyOf(QZ_UINT32, v);
        }
        e.attrs.push_back(std::move(a));
    }
    size_t answer =
        frame(Kind::Element, 1, [&](nimba::codec::Writer& w) { encodeElement(w, e); }).size() +
        endFrame(1, ErrorInfo{}).size();
    return {request, answer};
}

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Round trips per second through the relay: each client writes a request of `request` bytes and
// reads the whole answer before it writes the next.
double relayRate(const std::string& front, int clients, double seconds, size_t request) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            int fd = connectTo(front);
            if (fd < 0) return;
            std::string q(request, 'q');
            uint32_t body = static_cast<uint32_t>(request - 4);
            for (int i = 0; i < 4; ++i) q[i] = static_cast<char>((body >> (8 * i)) & 0xFF);
            std::vector<char> buf(64 * 1024);
            uint32_t id = 0;
            while (!stop) {
                ++id;
                std::memcpy(q.data() + 4, &id, 4);
                if (::send(fd, q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size()))
                    break;
                size_t have = 0;
                bool ok = true;
                auto whole = [&] {
                    if (have < 4) return false;
                    uint32_t len = 0;
                    std::memcpy(&len, buf.data(), 4);  // little-endian, as the machine
                    return have >= 4 + size_t(len);
                };
                while (ok && !whole()) {
                    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
                    ok = n > 0;
                    if (ok) have += static_cast<size_t>(n);
                }
                if (!ok) break;
                ++done;
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return done / secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0) seconds = 2.0;
    // "query": only the query beside the relay (to profile the processes while it runs).
    const bool queryOnly = argc > 2 && std::strcmp(argv[2], "query") == 0;
    char tmpl[] = "/tmp/wbx-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string root = tmpl;
    std::filesystem::copy(WBX_BENCH_STAGE, root, std::filesystem::copy_options::recursive);
    setenv("NIMBA_ROOT", root.c_str(), 1);
    // A free loopback port for wbxd's TCP listener (named-host sessions).
    const uint16_t port = nimba::testing::useFreeWbxPort();
    nimba::testing::Process wbxd({WBX_BENCH_WBXD});
    if (!nimba::testing::waitUntil(nimba::testing::wbxAnswers)) return 1;
    nimba::testing::Process rm({WBX_BENCH_RM});
    if (!nimba::testing::waitUntil(served)) return 1;

    mc_sess_hndl_t s = session();
    auto t0 = Clock::now();
    std::vector<qz_resource_handle_t> handles;
    for (int i = 0; i < 10000; ++i) {
        std::string name = "n" + std::to_string(i);
        // The first 100 are the ones the event measurement watches.
        mc_attribute_t a[2] = {};
        a[0].mc_at_name = const_cast<char*>("Name");
        a[0].mc_at_dtype = QZ_CHAR_PTR;
        a[0].mc_at_value.ptr_char = name.data();
        a[1].mc_at_name = const_cast<char*>("Hostname");
        a[1].mc_at_dtype = QZ_CHAR_PTR;
        a[1].mc_at_value.ptr_char = const_cast<char*>(i < 100 ? "watched" : "other");
        mc_define_rsp_t* r = nullptr;
        if (mc_define_resource_bp_1(s, &r, kClass, a, 2, nullptr) != 0) return 1;
        handles.push_back(r->mc_rsrc_hndl);
        mc_free_response_1(r);
    }
    double defineSecs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("define 10000 resources: %.0f per second\n", 10000 / defineSecs);

    {
        // A local session started and ended, one after the other.
        const int n = 2000;
        auto s0 = Clock::now();
        for (int i = 0; i < n; ++i) mc_end_session_1(session());
        double us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count() / n;
        std::printf("local session start and end: %.0f us each\n", us);
        qz_contact_t contact{QZ_CONTACT_IP, port, const_cast<char*>("localhost")};
        s0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            mc_sess_hndl_t x = nullptr;
            if (mc_start_session_2(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &x) != 0) return 1;
            mc_end_session_1(x);
        }
        us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count() / n;
        std::printf("named-host session (localhost) start and end: %.0f us each\n", us);
    }

    qz_resource_handle_t one = handles[0];
    const char* names[] = {"Name", "Hostname", "Value"};
    auto query = [&](mc_sess_hndl_t x) {
        mc_query_rsp_t* r = nullptr;
        if (mc_query_p_handle_bp_1(x, &r, &one, names, 3) == 0) mc_free_response_1(r);
    };
    auto ping = [&](mc_sess_hndl_t x) { mc_ping_1(x); };
    auto enumerate = [&](mc_sess_hndl_t x) {
        mc_enumerate_rsp_t* r = nullptr;
        uint32_t n = 0;
        if (mc_enumerate_resources_bp_1(x, &r, &n, kClass, nullptr) == 0) mc_free_response_1(r);
    };
    auto action = [&](mc_sess_hndl_t x) {
        mc_action_rsp_t* r = nullptr;
        uint32_t n = 0;
        if (mc_invoke_action_bp_1(x, &r, &n, &one, "Echo", nullptr) == 0) mc_free_response_1(r);
    };
    {
        // The query beside the bare relay, in turns (relay, WBX, relay, ...) so that both see the
        // same machine; the median of the rounds is reported.
        QuerySizes sizes = querySizes(one, names, 3);
        std::string front = root + "/relay-front.sock", back = root + "/relay-back.sock";
        nimba::testing::Process srv(
            {WBX_BENCH_RELAY, "server", back, std::to_string(sizes.answer)});
        if (!nimba::testing::waitUntil([&] { return std::filesystem::exists(back); })) return 1;
        nimba::testing::Process relay({WBX_BENCH_RELAY, "relay", front, back});
        if (!nimba::testing::waitUntil([&] { return std::filesystem::exists(front); })) return 1;
        const int rounds = 3;
        for (int clients : {1, 16}) {
            std::vector<double> bare, wbx;
            for (int r = 0; r < rounds; ++r) {
                bare.push_back(relayRate(front, clients, seconds / rounds, sizes.request));
                wbx.push_back(rate(clients, seconds / rounds, query));
            }
            double b = median(bare), w = median(wbx);
            std::printf("%-32s %2d clients: %9.0f round trips per second (%.0f us each)\n",
                        "query of one resource", clients, w, clients * 1e6 / w);
            std::printf("%-32s %2d clients: %9.0f round trips per second (%.0f us each)\n",
                        "  bare two-hop relay", clients, b, clients * 1e6 / b);
            std::printf("%-32s %2d clients: %.2f x the relay's time, %.0f %% of its rate\n",
                        "  query against the relay", clients, b / w, 100 * w / b);
        }
        std::printf("%-32s request %zu bytes, answer %zu bytes\n", "  relay frames", sizes.request,
                    sizes.answer);
    }
    if (queryOnly) {
        mc_end_session_1(s);
        rm.stop();
        wbxd.stop();
        std::filesystem::remove_all(root);
        return 0;
    }
    struct Op {
        const char* name;
        std::function<void(mc_sess_hndl_t)> fn;
    };
    for (const Op& op :
         {Op{"ping (wbxd alone)", ping}, Op{"enumeration of 10000 resources", enumerate},
          Op{"resource action", action}}) {
        for (int clients : {1, 16}) {
            std::printf("%-32s %2d clients: %9.0f round trips per second\n", op.name, clients,
                        rate(clients, seconds, op.fn));
        }
    }

    // Events: one watching session, eight senders changing PowerStatus of 100 resources.
    mc_sess_hndl_t watch = session();
    mc_reg_rsp_t* rr = nullptr;
    const char* host[] = {"Hostname"};
    if (mc_reg_event_select_bp_2(watch, &rr, 0, kClass, "Hostname == \"watched\"", host, 1,
                                 "PowerStatus!=PowerStatus@P", nullptr, onEvent, nullptr) != 0) {
        return 1;
    }
    mc_free_response_1(rr);
    std::thread dispatcher([&] { mc_dispatch_1(watch, MC_DISPATCH_OPTS_ASSIGN); });
    // Warm-up: once a change of n0 arrived, the registration covers its resources.
    for (uint32_t p = 1000; events.load() == 0 && p < 4000; ++p) {
        qz_structured_data_t* in = qz_sd_new(2);
        in->elements[0].data_type = QZ_CHAR_PTR;
        in->elements[0].value.ptr_char = strdup("n0");
        in->elements[1].data_type = QZ_UINT32;
        in->elements[1].value.val_uint32 = p;
        mc_action_rsp_t* r = nullptr;
        uint32_t n = 0;
        if (mc_invoke_class_action_bp_1(s, &r, &n, kClass, "SetPower", in) == 0) {
            mc_free_response_1(r);
        }
        qz_sd_free(in);
        nimba::testing::waitUntil([&] { return events.load() > 0; });
    }
    events = 0;
    {
        nimba::MutexLock lock(latMutex);
        latencies.clear();
    }
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    auto start = Clock::now();
    for (int t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
            mc_sess_hndl_t x = session();
            uint32_t power = 1;
            while (!stop) {
                for (int i = t; i < 100 && !stop; i += 8) {
                    qz_structured_data_t* in = qz_sd_new(2);
                    in->elements[0].data_type = QZ_CHAR_PTR;
                    in->elements[0].value.ptr_char = strdup(("n" + std::to_string(i)).c_str());
                    in->elements[1].data_type = QZ_UINT32;
                    in->elements[1].value.val_uint32 = power;
                    mc_action_rsp_t* r = nullptr;
                    uint32_t n = 0;
                    if (mc_invoke_class_action_bp_1(x, &r, &n, kClass, "SetPower", in) == 0) {
                        mc_free_response_1(r);
                        ++sent;
                    }
                    qz_sd_free(in);
                }
                ++power;
            }
            mc_end_session_1(x);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : senders) t.join();
    nimba::testing::waitUntil([&] { return events.load() >= sent.load(); });
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> lat;
    {
        nimba::MutexLock lock(latMutex);
        lat = latencies;
    }
    std::sort(lat.begin(), lat.end());
    double p99 = lat.empty() ? 0 : lat[static_cast<size_t>(lat.size() * 0.99)];
    double p50 = lat.empty() ? 0 : lat[lat.size() / 2];
    std::printf(
        "events: %ld reports, %ld events, %.0f events per second, latency p50 %.0f us, "
        "p99 %.0f us\n",
        sent.load(), events.load(), events.load() / secs, p50, p99);
    mc_end_session_1(watch);
    dispatcher.join();
    mc_end_session_1(s);

    rm.stop();
    wbxd.stop();
    std::filesystem::remove_all(root);
    return 0;
}
