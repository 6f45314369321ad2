// The WBX end-to-end harness (see wbx_harness.h).
#include "wbx_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "qz/values.h"

extern char** environ;

namespace wbxtest {

bool waitUntil(const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

namespace {

std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& x : extra) {
        std::string key = x.substr(0, x.find('=') + 1);
        std::erase_if(env, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
        env.push_back(x);
    }
    return env;
}

int statusOf(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                 const Launch& launch) {
    auto env = environment(extraEnv);
    auto a = cstrings(argv);
    auto e = cstrings(env);
    if (launch.maxFiles == 0 && launch.stderrPath.empty()) {
        if (posix_spawn(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
        return;
    }
    // A limit of the child's own needs fork: the child sets it before exec, with
    // async-signal-safe calls only (the test may run threads).
    const char* errPath = launch.stderrPath.empty() ? nullptr : launch.stderrPath.c_str();
    rlimit lim{launch.maxFiles, launch.maxFiles};
    pid_ = ::fork();
    if (pid_ == 0) {
        if (errPath != nullptr) {
            int fd = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
        }
        if (launch.maxFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
        ::execve(a[0], a.data(), e.data());
        ::_exit(127);
    }
}

Process::~Process() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGTERM);
        bool ended = waitUntil(
            [&] {
                int st;
                if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                    status_ = statusOf(st);
                    return true;
                }
                return false;
            },
            10);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
}

bool Process::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = statusOf(st);
        return false;
    }
    return true;
}

int Process::stop(int sig) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
    return wait();
}

int Process::wait() {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(st);
    return status_;
}

CommandRun runCommand(std::vector<std::string> argv, std::vector<std::string> extraEnv) {
    CommandRun r;
    int outp[2], errp[2];
    if (::pipe(outp) != 0 || ::pipe(errp) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    posix_spawn_file_actions_addclose(&fa, errp[0]);
    auto env = environment(extraEnv);
    auto a = cstrings(argv);
    auto e = cstrings(env);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(outp[1]);
    ::close(errp[1]);
    if (rc != 0) {
        ::close(outp[0]);
        ::close(errp[0]);
        return r;
    }
    std::thread errReader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(errp[0], buf, sizeof buf)) > 0) r.err.append(buf, n);
    });
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outp[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
    errReader.join();
    ::close(outp[0]);
    ::close(errp[0]);
    int st;
    ::waitpid(pid, &st, 0);
    r.status = statusOf(st);
    return r;
}

std::string wbxdPath() { return WBX_TEST_WBXD; }
std::string testRmPath() { return WBX_TEST_RM; }
std::string wbxCliPath() { return WBX_TEST_CLI; }

void useFreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string port = std::to_string(ntohs(a.sin_port));
    ::close(fd);
    ::setenv("WBX_PORT", port.c_str(), 1);
}

bool tcpDisabled() {
    const char* port = std::getenv("WBX_PORT");
    return port != nullptr && std::strcmp(port, "0") == 0;
}

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

uint16_t tcpPort() {
    const char* port = std::getenv("WBX_PORT");
    return static_cast<uint16_t>(port != nullptr ? std::atoi(port) : 0);
}

namespace {
bool pingOnce() {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    bool ok = mc_ping_1(s) == 0;
    mc_end_session_1(s);
    return ok;
}
}  // namespace

std::unique_ptr<Process> startWbxd(std::vector<std::string> env, const Launch& launch) {
    if (std::getenv("WBX_PORT") == nullptr) useFreePort();
    auto p = std::make_unique<Process>(std::vector<std::string>{wbxdPath()}, env, launch);
    EXPECT_TRUE(waitUntil([&] { return pingOnce() || !p->running(); })) << "wbxd did not start";
    EXPECT_TRUE(p->running()) << "wbxd ended at start";
    return p;
}

bool classServed(const std::string& cls) {
    mc_sess_hndl_t s = nullptr;
    if (mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    mc_class_rsp_t* r = nullptr;
    uint32_t n = 0;
    bool found = false;
    if (mc_list_classes_1(s, &r, &n) == 0) {
        for (uint32_t i = 0; i < n; ++i) found = found || cls == r[i].mc_class_name;
        mc_free_response_1(r);
    }
    mc_end_session_1(s);
    return found;
}

std::unique_ptr<Process> startTestRm(const std::string& rm, const std::string& cls,
                                     std::vector<std::string> env) {
    env.push_back("WBX_TEST_RM_NAME=" + rm);
    env.push_back("WBX_TEST_RM_CLASS=" + cls);
    auto p = std::make_unique<Process>(std::vector<std::string>{testRmPath()}, env);
    EXPECT_TRUE(waitUntil([&] { return classServed(cls) || !p->running(); }))
        << rm << " did not attach";
    return p;
}

Session::Session() {
    EXPECT_EQ(mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, &h_), 0);
}

Session::~Session() {
    if (h_ != nullptr) mc_end_session_1(h_);
}

std::string handleText(const qz_resource_handle_t& h) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08x-", h.header);
    std::string s = buf;
    for (unsigned char c : h.id) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

namespace {
std::string valueText(qz_data_type_t t, const qz_value_t& v) {
    switch (t) {
        case QZ_UINT32:
            return std::to_string(v.val_uint32);
        case QZ_INT32:
            return std::to_string(v.val_int32);
        case QZ_CHAR_PTR:
            return v.ptr_char ? v.ptr_char : "(null)";
        case QZ_CHAR_PTR_ARRAY: {
            std::string s = "{";
            if (v.ptr_array) {
                for (uint32_t i = 0; i < v.ptr_array->element_count; ++i) {
                    if (i) s += ",";
                    s += v.ptr_array->elements[i].ptr_char ? v.ptr_array->elements[i].ptr_char : "";
                }
            }
            return s + "}";
        }
        case QZ_NONE:
            return "none";
        default:
            return "?";
    }
}
}  // namespace

EventRecorder::EventRecorder(mc_sess_hndl_t session) : session_(session) {
    thread_ = std::thread([this] {
        int rc = mc_dispatch_1(session_, MC_DISPATCH_OPTS_ASSIGN);
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
        result_ = rc;
        changed_.notify_all();
    });
}

EventRecorder::~EventRecorder() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!returned_) {
            lock.unlock();
            mc_end_session_1(session_);
        }
    }
    thread_.join();
}

void EventRecorder::callback(mc_sess_hndl_t, mc_event_2_t* ev, void* arg) {
    auto* self = static_cast<EventRecorder*>(arg);
    Event e;
    e.reg = ev->mc_registration_id;
    e.errnum = ev->mc_error.mc_errnum;
    e.flags = ev->mc_event_flags;
    e.handle = ev->mc_rsrc_hndl;
    e.count = ev->mc_attr_count;
    e.node = ev->mc_node_name ? ev->mc_node_name : "";
    for (uint32_t i = 0; i < ev->mc_attr_count; ++i) {
        e.names.emplace_back(ev->mc_attrs[i].mc_at_name);
        e.values.push_back(valueText(ev->mc_attrs[i].mc_at_dtype, ev->mc_attrs[i].mc_at_value));
    }
    mc_free_response_1(ev);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(std::move(e));
    self->changed_.notify_all();
}

bool EventRecorder::waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
}

std::vector<Event> EventRecorder::events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

int EventRecorder::dispatchResult() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return returned_; });
    return returned_ ? result_ : -1;
}

qz_resource_handle_t define(mc_sess_hndl_t s, const std::string& cls, const std::string& name,
                            const std::string& host) {
    mc_attribute_t attrs[2] = {};
    attrs[0].mc_at_name = const_cast<char*>("Name");
    attrs[0].mc_at_id = -1;
    attrs[0].mc_at_dtype = QZ_CHAR_PTR;
    attrs[0].mc_at_value.ptr_char = const_cast<char*>(name.c_str());
    attrs[1].mc_at_name = const_cast<char*>("Hostname");
    attrs[1].mc_at_id = -1;
    attrs[1].mc_at_dtype = QZ_CHAR_PTR;
    attrs[1].mc_at_value.ptr_char = const_cast<char*>(host.c_str());
    mc_define_rsp_t* r = nullptr;
    EXPECT_EQ(mc_define_resource_bp_1(s, &r, cls.c_str(), attrs, 2, nullptr), 0);
    qz_resource_handle_t h{};
    if (r != nullptr) {
        EXPECT_EQ(r->mc_error.mc_errnum, 0) << r->mc_error.mc_error_msg;
        h = r->mc_rsrc_hndl;
        mc_free_response_1(r);
    }
    return h;
}

int32_t setHostname(mc_sess_hndl_t s, const qz_resource_handle_t& h, const std::string& host) {
    mc_attribute_t a = {};
    a.mc_at_name = const_cast<char*>("Hostname");
    a.mc_at_id = -1;
    a.mc_at_dtype = QZ_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(host.c_str());
    mc_set_rsp_t* r = nullptr;
    EXPECT_EQ(mc_set_handle_bp_1(s, &r, &h, &a, 1), 0);
    int32_t e = r ? r->mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

int32_t setPower(mc_sess_hndl_t s, const std::string& cls, const std::string& name,
                 uint32_t power) {
    qz_structured_data_t* in = qz_sd_new(2);
    in->elements[0].data_type = QZ_CHAR_PTR;
    in->elements[0].value.ptr_char = strdup(name.c_str());
    in->elements[1].data_type = QZ_UINT32;
    in->elements[1].value.val_uint32 = power;
    mc_action_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_invoke_class_action_bp_1(s, &r, &n, cls.c_str(), "SetPower", in), 0);
    qz_sd_free(in);
    int32_t e = (r && n > 0) ? r[0].mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

int32_t enumerateError(mc_sess_hndl_t s, const std::string& cls) {
    mc_enumerate_rsp_t* r = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(mc_enumerate_resources_bp_1(s, &r, &n, cls.c_str(), nullptr), 0);
    int32_t e = r ? r->mc_error.mc_errnum : -1;
    mc_free_response_1(r);
    return e;
}

}  // namespace wbxtest
