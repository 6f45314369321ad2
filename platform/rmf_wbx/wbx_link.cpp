// The framework's link to wbxd (see wbx/link.h). The link's own thread connects, reconnects
// after a loss and lets go of old responses; each request runs on the framework's pool, calling
// the handler with a response whose sink turns every element into an Element frame and the
// completing element into the End frame. Responses are kept until a while after they
// completed, since a handler may complete its response on a thread of its own.
//
// Reading: the connection is read on the pool, one pool thread at a time (the read role, held
// by one queued or running read job). The job waits for requests; once some have come it hands
// the role on (it queues the next read job, and the requests after the first), and only then
// serves the first request itself, so that a request starts on the thread that read it, without
// the wake-up of another, and no handler ever keeps the connection from being read while a
// pool thread is free. The read job goes to the front of the pool's queue, so that requests
// queued behind busy handlers never keep the connection unread; one that finds nothing to read
// while requests are queued goes right behind the next instead of waiting, so that the thread
// that read a batch serves it on while it keeps up (the pool wakes another only for work left
// waiting), looking at the connection between two requests.
// A job that finds the connection lost tells the link's thread, which closes it and reconnects.
//
// Writing: every frame joins the connection's output under connMutex_; the thread that finds
// nobody writing writes the output (all of it, again and again, until none is left) with the
// lock let go, so that answers of requests served at once leave together and no thread waits
// for the socket while another writes.
//
// Locks: connMutex_ guards the socket, its generation and its output; stateMutex_ the stop
// flag and the read role; responsesMutex_ the list of live responses. None is held while a
// handler runs; stateMutex_ is never taken under connMutex_.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "cu/thread_annotations.h"
#include "event_registry.h"
#include "handler_calls.h"
#include "mc/mc.h"
#include "qz/select.h"
#include "qz/values.h"
#include "resource_query.h"
#include "rm/rm.h"
#include "vorl/vorl.h"
#include "wbx/link.h"
#include "wbx/wire.h"

namespace nimba::wbx {

using namespace ostrel_rmf;

namespace {

using Clock = std::chrono::steady_clock;

SdDef sdDef(const RMSDDefs* d) {
    SdDef s;
    if (d == nullptr) return s;
    s.present = true;
    for (uint32_t i = 0; i < d->element_count; ++i) {
        s.elements.emplace_back(d->elements[i].data_type,
                                d->elements[i].name != nullptr ? d->elements[i].name : "");
    }
    return s;
}

std::vector<AttrDef> persDefs(const RMPersAttrDefs* d, uint32_t n) {
    std::vector<AttrDef> out;
    for (uint32_t i = 0; i < n; ++i) {
        AttrDef a;
        a.name = d[i].name != nullptr ? d[i].name : "";
        a.type = d[i].data_type;
        a.properties = d[i].properties;
        a.variety = d[i].variety_mask;
        if (d[i].default_value != nullptr) {
            a.hasDefault = true;
            if (qz_type_is_array(a.type)) {
                qz_array_t* arr = qz_array_new(d[i].default_count);
                if (arr == nullptr) throw std::bad_alloc();
                qz_value_t v;
                v.ptr_array = arr;
                OwnedValue owned = OwnedValue::adopt(a.type, v);
                qz_data_type_t et = qz_array_element_type(a.type);
                for (uint32_t j = 0; j < d[i].default_count; ++j) {
                    if (qz_value_copy(et, d[i].default_value[j], &arr->elements[j]) != 0) {
                        throw std::bad_alloc();
                    }
                }
                a.defaultValue = std::move(owned);
            } else if (d[i].default_count > 0) {
                a.defaultValue = OwnedValue::copyOf(a.type, d[i].default_value[0]);
            }
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<AttrDef> dynDefs(const RMDynAttrDefs* d, uint32_t n) {
    std::vector<AttrDef> out;
    for (uint32_t i = 0; i < n; ++i) {
        AttrDef a;
        a.name = d[i].name != nullptr ? d[i].name : "";
        a.type = d[i].data_type;
        a.level = d[i].level;
        a.variety = d[i].variety_mask;
        a.sd = sdDef(d[i].sd_def);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<ActionDef> actionDefs(const RMActionDefs* d, uint32_t n) {
    std::vector<ActionDef> out;
    for (uint32_t i = 0; i < n; ++i) {
        ActionDef a;
        a.name = d[i].name != nullptr ? d[i].name : "";
        a.variety = d[i].variety_mask;
        a.input = sdDef(d[i].input_def);
        a.output = sdDef(d[i].output_def);
        out.push_back(std::move(a));
    }
    return out;
}

ClassDef classDef(RMRccp* rccp) {
    const RMClassDefinitions& d = rccp->getClassDefinitions();
    ClassDef c;
    c.name = rccp->getClassName();
    c.persClass = persDefs(d.persClassAttrs, d.persClassAttrCount);
    c.dynClass = dynDefs(d.dynClassAttrs, d.dynClassAttrCount);
    c.persRes = persDefs(d.persResAttrs, d.persResAttrCount);
    c.dynRes = dynDefs(d.dynResAttrs, d.dynResAttrCount);
    c.classActions = actionDefs(d.classActions, d.classActionCount);
    c.resActions = actionDefs(d.resActions, d.resActionCount);
    return c;
}

int32_t persIndex(const RMPersAttrDefs* d, uint32_t n, const std::string& name) {
    for (uint32_t i = 0; i < n; ++i) {
        if (d[i].name != nullptr && name == d[i].name) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t actionIndex(const RMActionDefs* d, uint32_t n, const std::string& name) {
    for (uint32_t i = 0; i < n; ++i) {
        if (d[i].name != nullptr && name == d[i].name) return static_cast<int32_t>(i);
    }
    return -1;
}

std::string hostName() {
    char host[256] = {0};
    if (::gethostname(host, sizeof(host) - 1) != 0) return "";
    return host;
}

}  // namespace

class WbxLink : public RMConnector,
                public RMEventSink,
                public std::enable_shared_from_this<WbxLink> {
  public:
    explicit WbxLink(RMRmcp& rmcp) : rmcp_(rmcp), node_(hostName()) {
        // Made here, before any thread can notify, so that no notification races its making.
        events_ = std::make_unique<EventRegistry>(
            rmcp_,
            [this](uint32_t regId, EventMsg&& ev) {
                uint64_t gen;
                {
                    nimba::MutexLock lock(connMutex_);
                    gen = gen_;
                }
                send(gen, frame(Kind::Event, regId, [&](codec::Writer& w) { encodeEvent(w, ev); }));
            },
            node_);
    }
    ~WbxLink() override {
        stopThread();
        events_.reset();  // its worker sends through this object
        reap(true);
    }

    void attach(RMRmcp& rmcp) override;
    void detach(RMRmcp& rmcp) override;

    void persistentClassAttrsModified(RMRccp* rccp, const rm_attribute_value_t* list,
                                      uint32_t count) override {
        if (events_) events_->persistentClass(rccp, list, count);
    }
    void dynamicClassAttrsModified(RMRccp* rccp, const rm_attribute_value_t* list,
                                   uint32_t count) override {
        if (events_) events_->dynamicClass(rccp, list, count);
    }
    void persistentResourceAttrsModified(RMRcp* rcp, const rm_attribute_value_t* list,
                                         uint32_t count) override {
        if (events_) events_->persistentResource(rcp, list, count);
    }
    void dynamicResourceAttrsModified(RMRcp* rcp, const rm_attribute_value_t* list,
                                      uint32_t count) override {
        if (events_) events_->dynamicResource(rcp, list, count);
    }
    void resourcesUndefined(RMRccp* rccp, const qz_resource_handle_t* handles,
                            uint32_t count) override {
        if (events_) events_->undefined(rccp, handles, count);
    }
    void resourceMade(RMRccp* rccp, const qz_resource_handle_t& handle) override {
        if (events_) events_->made(rccp, handle);
    }
    void resourceRemoved(RMRccp* rccp, const qz_resource_handle_t& handle) override {
        if (events_) events_->removed(rccp, handle);
    }

    bool attached() const {
        nimba::MutexLock lock(connMutex_);
        return fd_ >= 0;
    }
    void drainEvents() {
        if (events_) events_->drain();
    }

    // Sends whole frames on connection generation gen (dropped when that connection is gone).
    // The frames join the connection's output; a thread that finds nobody writing writes it
    // all, so that threads answering at once leave their frames to it instead of waiting for
    // the socket one after the other, and their answers go out in one write.
    void send(uint64_t gen, std::string_view framed);
    void sendEnd(uint64_t gen, uint32_t id, const ErrorInfo& e) { send(gen, endFrame(id, e)); }

    EventRegistry* events() { return events_.get(); }

  private:
    class StreamSink;

    bool connectOnce(std::string* why, bool* refused);
    void run();
    // The read role on the pool (see the file's comment): reads connection gen until requests
    // come, hands the role on, serves the first.
    void readAndServe(uint64_t gen);
    // Something to read on the connection of reader_ (a whole frame read already, or the
    // socket's input, end or error); for the running read job only.
    bool inputWaiting();
    // Queues the read job for gen; false (the role let go) when the pool does not take it.
    bool postRead(uint64_t gen) REQUIRES(stateMutex_);
    void serve(uint64_t gen, uint32_t id, const std::shared_ptr<Request>& q);
    // The configuration refresh of every class; the first error a class answered, if any.
    ErrorInfo refreshClasses();
    // A response whose elements go to request id; *made is its sink.
    template <typename Response>
    Response* newResponse(uint64_t gen, uint32_t id, Op op, RMRccp* rccp,
                          std::shared_ptr<StreamSink>* made);
    void reap(bool all);
    void stopThread();

    RMRmcp& rmcp_;
    std::string node_;
    std::unique_ptr<EventRegistry> events_;

    // Guards the socket, its generation and its output. The socket is written by one thread
    // at a time (the one that set writing_), outside the lock; it is closed only while nobody
    // writes.
    mutable nimba::Mutex connMutex_;
    nimba::CondVar written_;  // a write finished
    int fd_ GUARDED_BY(connMutex_) = -1;
    uint64_t gen_ GUARDED_BY(connMutex_) = 0;
    std::string output_ GUARDED_BY(connMutex_);  // whole frames for connection gen_
    std::string writeBuffer_ GUARDED_BY(connMutex_);  // the writer's, kept between writes
    bool writing_ GUARDED_BY(connMutex_) = false;
    // Closes fd_ once nobody writes on it; what was queued for it goes.
    void closeConnectionLocked() REQUIRES(connMutex_);

    nimba::Mutex stateMutex_;
    nimba::CondVar stateChanged_;
    bool stopping_ GUARDED_BY(stateMutex_) = false;
    bool readRole_ GUARDED_BY(stateMutex_) = false;     // a read job is queued or runs
    bool readRunning_ GUARDED_BY(stateMutex_) = false;  // it uses the socket now
    bool readLost_ GUARDED_BY(stateMutex_) = false;     // it found the connection lost
    // The frame reader of connection generation readerGen_: used only by the running read job
    // (one at a time; the pool's queue orders one job's use before the next's).
    std::unique_ptr<FrameReader> reader_;
    uint64_t readerGen_ = 0;
    std::string readBody_;  // the frame the read job decodes, its capacity kept
    std::thread thread_;  // started by attach(), joined by stopThread()

    struct Live {
        std::shared_ptr<RMResponse> response;
        std::shared_ptr<StreamSink> sink;
        Clock::rep made;  // when the request began
    };
    nimba::Mutex responsesMutex_;
    // In the order the requests began; those that began within the grace of reap() cannot be
    // due, so its walk ends at the first of them.
    std::list<Live> responses_ GUARDED_BY(responsesMutex_);
};

// Turns the elements of one response into frames.
class WbxLink::StreamSink : public RMResponseSink {
  public:
    StreamSink(WbxLink& link, uint64_t gen, uint32_t id, Op op, RMRccp* rccp)
        : link_(link), gen_(gen), id_(id), op_(op), rccp_(rccp) {}

    void element(RMResponseElement&& e) override {
        if (e.op == RMResponseOp::AddHandle && e.hasHandle && !e.error && !e.completes) {
            // An enumeration's handles travel many to one element while the handler runs.
            nimba::MutexLock lock(mutex_);
            if (inHandler_) {
                handles_.push_back(e.handle);
                if (handles_.size() >= kBatchHandles) flushLocked();
                return;
            }
        }
        // The element is encoded as it is, without a copy of its values: attributes by name
        // (the class's names of their ids), the data, the error.
        const RMClassDefinitions* d = rccp_ ? &rccp_->getClassDefinitions() : nullptr;
        const RMPersAttrDefs* defs = nullptr;
        uint32_t ndefs = 0;
        if (d != nullptr) {
            defs = op_ == Op::QueryClassAttrs ? d->persClassAttrs : d->persResAttrs;
            ndefs = op_ == Op::QueryClassAttrs ? d->persClassAttrCount : d->persResAttrCount;
        }
        std::optional<ErrorInfo> error;
        if (e.error) error = fromRecord(e.error.get());
        qz_value_t none{};
        const bool hasData = e.data.type() != QZ_NONE && e.data.type() != QZ_UNKNOWN;
        auto encode = [&](codec::Writer& w) {
            encodeElementHead(w, static_cast<ElementOp>(static_cast<uint8_t>(e.op)), e.id,
                              e.hasHandle ? &e.handle : nullptr);
            w.u32(static_cast<uint32_t>(e.values.size()));
            for (const auto& v : e.values) {
                const char* name = nullptr;
                if (v.id >= 0 && static_cast<uint32_t>(v.id) < ndefs) name = defs[v.id].name;
                encodeAttr(w, name != nullptr ? std::string_view(name) : std::string_view(), v.id,
                           v.value.type(), v.value.value());
            }
            encodeElementTail(w, hasData ? e.data.type() : QZ_NONE,
                              hasData ? e.data.value() : none, error ? &*error : nullptr);
        };
        {
            nimba::MutexLock lock(mutex_);
            batchLocked();
            try {
                appendFrame(&pending_, Kind::Element, id_, encode);
            } catch (const codec::EncodeError& ex) {
                pending_ += endFrame(
                    id_, errorOf(65537, std::string("answer not encodable: ") + ex.what()));
            }
            if (e.completes) {
                appendFrame(&pending_, Kind::End, id_,
                            [](codec::Writer& w) { encodeError(w, ErrorInfo{}); });
            }
            if (!inHandler_ || e.completes || pending_.size() >= kFlushBytes) flushLocked();
        }
        if (op_ == Op::Define && e.op == RMResponseOp::HandleResult && e.hasHandle && !e.error &&
            link_.events() != nullptr) {
            link_.events()->rescan(rccp_);
        }
        if (e.completes) completedAt_.store(Clock::now().time_since_epoch().count());
    }

    // The handler call returned: what it produced goes out now, and every element it (or a
    // thread of its own) produces from here on goes out at once.
    void handlerReturned() {
        nimba::MutexLock lock(mutex_);
        inHandler_ = false;
        flushLocked();
    }

    // When the response completed (0: not yet).
    Clock::rep completedAt() const { return completedAt_.load(); }

  private:
    // Elements made while the handler runs are written in batches of about this size.
    static constexpr size_t kFlushBytes = 64 * 1024;

    // Handles are batched up to this many in one Handles element (about 43 KB).
    static constexpr size_t kBatchHandles = 2048;

    // The batched handles become one element at the end of pending_.
    void batchLocked() REQUIRES(mutex_) {
        if (handles_.empty()) return;
        Element out;
        if (handles_.size() == 1) {
            out.op = ElementOp::AddHandle;
            out.hasHandle = true;
            out.handle = handles_[0];
        } else {
            out.op = ElementOp::Handles;
            out.blob = encodeHandles(handles_);
        }
        handles_.clear();
        pending_ += frame(Kind::Element, id_, [&](codec::Writer& w) { encodeElement(w, out); });
    }

    // Sends under the sink's mutex (lock order: a sink's mutex_, then the link's connMutex_).
    void flushLocked() REQUIRES(mutex_) {
        batchLocked();
        if (pending_.empty()) return;
        link_.send(gen_, pending_);
        pending_.clear();
    }

    WbxLink& link_;
    uint64_t gen_;
    uint32_t id_;
    Op op_;
    RMRccp* rccp_;
    std::atomic<Clock::rep> completedAt_{0};

    // Also held while what it guards is written, so that frames go out in order.
    nimba::Mutex mutex_;
    std::string pending_ GUARDED_BY(mutex_);  // whole frames not yet written
    // AddHandle elements not yet framed.
    std::vector<qz_resource_handle_t> handles_ GUARDED_BY(mutex_);
    bool inHandler_ GUARDED_BY(mutex_) = true;
};

template <typename Response>
Response* WbxLink::newResponse(uint64_t gen, uint32_t id, Op op, RMRccp* rccp,
                               std::shared_ptr<StreamSink>* made) {
    auto sink = std::make_shared<StreamSink>(*this, gen, id, op, rccp);
    *made = sink;
    auto response = std::make_shared<Response>(sink);
    Response* raw = response.get();
    nimba::MutexLock lock(responsesMutex_);
    responses_.push_back(
        Live{std::move(response), std::move(sink), Clock::now().time_since_epoch().count()});
    return raw;
}

void WbxLink::send(uint64_t gen, std::string_view framed) {
    // Beyond this much queued, a sender waits for the writer (the peer does not read as fast
    // as the handlers answer), as it would wait for the socket.
    constexpr size_t kMaxQueued = 4 * 1024 * 1024;
    // A writer's buffer that grew beyond this is not kept.
    constexpr size_t kKeepBuffer = 256 * 1024;
    nimba::UniqueLock lock(connMutex_);
    while (writing_ && fd_ >= 0 && gen == gen_ && output_.size() >= kMaxQueued) {
        written_.wait(connMutex_);
    }
    if (fd_ < 0 || gen != gen_) return;
    output_.append(framed);
    if (writing_) return;  // the thread writing takes it along
    writing_ = true;
    std::string batch;
    batch.swap(writeBuffer_);
    while (!output_.empty() && fd_ >= 0 && gen == gen_) {
        batch.swap(output_);
        int fd = fd_;
        lock.unlock();
        bool ok = writeFrame(fd, batch);
        if (!ok) ::shutdown(fd, SHUT_RDWR);  // the reader notices
        batch.clear();
        lock.lock();
        written_.notify_all();
        if (!ok) output_.clear();
    }
    writing_ = false;
    if (batch.capacity() <= kKeepBuffer) batch.swap(writeBuffer_);
    written_.notify_all();
}

void WbxLink::closeConnectionLocked() {
    if (fd_ < 0) return;
    // A writer blocked on a peer that does not read gives up at once.
    ::shutdown(fd_, SHUT_RDWR);
    written_.wait(connMutex_, [&]() REQUIRES(connMutex_) { return !writing_; });
    ::close(fd_);
    fd_ = -1;
    output_.clear();
}

void WbxLink::reap(bool all) {
    auto now = Clock::now().time_since_epoch().count();
    auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    std::list<Live> dead;
    {
        nimba::MutexLock lock(responsesMutex_);
        for (auto it = responses_.begin(); it != responses_.end();) {
            if (!all && now - it->made <= grace) break;  // it and every later one are young
            auto at = it->sink->completedAt();
            if (all || (at != 0 && now - at > grace)) {
                dead.splice(dead.end(), responses_, it++);
            } else {
                ++it;
            }
        }
    }
}

bool WbxLink::connectOnce(std::string* why, bool* refused) {
    *refused = false;
    int fd = connectLocal();
    if (fd < 0) {
        *why = std::string("cannot reach wbxd: ") + std::strerror(errno);
        return false;
    }
    auto fail = [&](std::string text, bool refusal) {
        ::close(fd);
        *why = std::move(text);
        *refused = refusal;
        return false;
    };
    auto exchange = [&](const std::string& framed, ErrorInfo* answer) {
        std::string body;
        if (!writeFrame(fd, framed) || !readFrame(fd, &body, requestTimeout())) return false;
        codec::Reader r(body);
        Header h = decodeHeader(r);
        if (h.kind != Kind::End) return false;
        *answer = decodeError(r);
        return true;
    };
    try {
        ErrorInfo answer;
        std::string hello = frame(Kind::Hello, 0, [&](codec::Writer& w) {
            w.u8(static_cast<uint8_t>(Role::ResourceManager));
            w.u32(0);
            w.string(std::string_view(rmcp_.getName()));
        });
        if (!exchange(hello, &answer)) return fail("wbxd did not answer the hello", false);
        if (answer.errnum != 0) return fail(answer.msg, true);
        std::vector<ClassDef> defs;
        for (RMRccp* rccp : rmcp_.getRccps()) defs.push_back(classDef(rccp));
        std::string attachFrame = frame(Kind::Attach, 1, [&](codec::Writer& w) {
            w.string(std::string_view(rmcp_.getName()));
            w.u32(static_cast<uint32_t>(defs.size()));
            for (const auto& d : defs) encodeClassDef(w, d);
        });
        if (!exchange(attachFrame, &answer)) return fail("wbxd did not answer the attach", false);
        if (answer.errnum != 0) return fail(answer.msg, true);
    } catch (const codec::DecodeError& e) {
        return fail(std::string("unreadable answer from wbxd: ") + e.what(), false);
    }
    nimba::MutexLock lock(connMutex_);
    fd_ = fd;
    ++gen_;
    return true;
}

void WbxLink::attach(RMRmcp&) {
    std::string why;
    bool refused = false;
    bool up = connectOnce(&why, &refused);
    if (!up && refused) {
        throw RMOperError("WbxLink::attach", __LINE__, __FILE__, why.c_str(), 0);
    }
    {
        nimba::MutexLock lock(stateMutex_);
        stopping_ = false;
    }
    if (up) rmcp_.connectionChanged(1);
    thread_ = std::thread([this] { run(); });
}

void WbxLink::stopThread() {
    {
        nimba::MutexLock lock(stateMutex_);
        stopping_ = true;
        stateChanged_.notify_all();
    }
    {
        // What was sent before the stop (the answer to a stop request) leaves first.
        nimba::MutexLock lock(connMutex_);
        written_.wait(connMutex_, [&]() REQUIRES(connMutex_) { return !writing_; });
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    {
        // A read job that uses the socket sees its end now; one not yet started will not use it.
        nimba::MutexLock lock(stateMutex_);
        stateChanged_.wait(stateMutex_, [&]() REQUIRES(stateMutex_) { return !readRunning_; });
    }
    nimba::MutexLock lock(connMutex_);
    closeConnectionLocked();
}

void WbxLink::detach(RMRmcp&) {
    stopThread();
    if (events_) {
        events_->clear();
        events_->drain();
    }
}

bool WbxLink::inputWaiting() {
    // What has come is taken in at once (also an error or the end: the read finds out which),
    // so that the read that follows needs no system call of its own.
    return reader_->ready() || reader_->takeArrived();
}

bool WbxLink::postRead(uint64_t gen) {
    readRole_ = true;
    auto self = shared_from_this();
    // At the front: requests queued behind busy handlers must not keep the connection unread.
    if (!rmcp_.postFront([self, gen] { self->readAndServe(gen); })) readRole_ = false;
    return readRole_;
}

void WbxLink::run() {
    auto backoff = std::chrono::milliseconds(100);
    auto lastReap = Clock::now();
    for (;;) {
        int fd;
        uint64_t gen;
        {
            nimba::MutexLock lock(connMutex_);
            fd = fd_;
            gen = gen_;
        }
        if (fd < 0) {
            {
                nimba::MutexLock lock(stateMutex_);
                if (stopping_) return;
                if (stateChanged_.wait_for(stateMutex_, backoff,
                                           [&]() REQUIRES(stateMutex_) { return stopping_; }))
                    return;
            }
            std::string why;
            bool refused = false;
            if (connectOnce(&why, &refused)) {
                backoff = std::chrono::milliseconds(100);
                rmcp_.connectionChanged(1);
            } else {
                if (refused) {
                    std::fprintf(stderr, "%s: wbxd refused the attach: %s\n", rmcp_.getName(),
                                 why.c_str());
                }
                backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
            }
            continue;
        }
        bool lost = false;
        {
            nimba::MutexLock lock(stateMutex_);
            if (stopping_) return;
            // (A pool that takes no more work is stopping: the stop comes next.)
            if (!readRole_ && !readLost_) postRead(gen);
            stateChanged_.wait_for(stateMutex_, std::chrono::milliseconds(200),
                                   [&]() REQUIRES(stateMutex_) { return stopping_ || readLost_; });
            if (stopping_) return;
            if (readLost_ && !readRole_) {
                readLost_ = false;
                lost = true;
            }
        }
        if (Clock::now() - lastReap > std::chrono::milliseconds(200)) {
            reap(false);
            lastReap = Clock::now();
        }
        if (lost) {
            {
                nimba::MutexLock lock(connMutex_);
                closeConnectionLocked();
            }
            events_->clear();
            rmcp_.connectionChanged(0);
        }
    }
}

void WbxLink::readAndServe(uint64_t gen) {
    {
        nimba::MutexLock lock(stateMutex_);
        if (stopping_) {
            readRole_ = false;
            stateChanged_.notify_all();
            return;
        }
        readRunning_ = true;
    }
    int fd;
    {
        nimba::MutexLock lock(connMutex_);
        fd = gen == gen_ ? fd_ : -1;
    }
    if (fd >= 0 && (!reader_ || readerGen_ != gen)) {
        reader_ = std::make_unique<FrameReader>(fd);
        readerGen_ = gen;
    }
    if (fd >= 0 && !inputWaiting()) {
        // Nothing has come yet: the next queued request goes first, on this thread, and the
        // connection is looked at again after it (or at once by any thread that frees before).
        auto self = shared_from_this();
        if (rmcp_.postAfterNext([self, gen] { self->readAndServe(gen); })) {
            nimba::MutexLock lock(stateMutex_);
            readRunning_ = false;
            if (stopping_) stateChanged_.notify_all();
            return;
        }
    }
    std::vector<std::pair<uint32_t, std::shared_ptr<Request>>> got;
    bool lost = false;
    if (fd < 0) {
        lost = true;  // a job of a connection that is gone already
    } else {
        while (got.empty() && !lost) {
            // Every frame that has come in; the requests among them are served. The wait for
            // the first looks at the stop flag twice a second.
            bool first = true;
            do {
                std::string& body = readBody_;
                if (!reader_->read(&body, first ? std::chrono::milliseconds(500)
                                                : std::chrono::milliseconds(30000))) {
                    if (first && reader_->timedOut()) break;
                    lost = true;
                    break;
                }
                first = false;
                try {
                    codec::Reader r(body);
                    Header h = decodeHeader(r);
                    if (h.kind == Kind::Request) {
                        got.emplace_back(h.id, std::make_shared<Request>(decodeRequest(r)));
                    }
                } catch (const codec::DecodeError&) {
                    lost = true;
                    break;
                }
            } while (reader_->ready());
            if (got.empty() && !lost) {
                nimba::MutexLock lock(stateMutex_);
                if (stopping_) break;
            }
        }
    }
    {
        nimba::MutexLock lock(stateMutex_);
        readRunning_ = false;
        readRole_ = false;
        if (lost && fd >= 0) readLost_ = true;
        if (!lost && !stopping_ && !got.empty()) postRead(gen);
        // Only a loss (for the link's thread) or a stop (stopThread waits for the socket to be
        // let go) needs telling; waking the link's thread for every request would cost a wake-up.
        if (lost || stopping_) stateChanged_.notify_all();
    }
    for (size_t i = 1; i < got.size(); ++i) {
        auto self = shared_from_this();
        uint32_t id = got[i].first;
        std::shared_ptr<Request> q = got[i].second;
        if (!rmcp_.post([self, gen, id, q] { self->serve(gen, id, q); })) {
            sendEnd(gen, id, errorOf(MC_ENOT_RESPONDING, "The resource manager is not serving."));
        }
    }
    if (!got.empty()) serve(gen, got[0].first, got[0].second);
}

ErrorInfo WbxLink::refreshClasses() {
    // The subsystem controller's refresh reaches every class's configuration refresh, in the
    // order the classes were made; a class that has none (the framework's common error for an
    // unsupported request) is passed over, the first other error is the answer.
    ErrorInfo first;
    for (RMRccp* rccp : rmcp_.getRccps()) {
        RMSimpleResponse response;
        rccp->refreshConfig(&response);
        response.waitComplete();
        for (const RMResponseElement& e : response.takeElements()) {
            if (e.error == nullptr || e.error->cu_error_id == RM_COMMON_ERR_NOT_SUPPORTED) continue;
            if (first.errnum == 0) first = fromRecord(e.error.get());
        }
    }
    return first;
}

void WbxLink::serve(uint64_t gen, uint32_t id, const std::shared_ptr<Request>& qp) {
    Request& q = *qp;
    RMRcp* rcp = nullptr;
    std::shared_ptr<StreamSink> sink;  // of the response the handler is called with
    auto release = [&] {
        if (sink) sink->handlerReturned();
        sink.reset();
        if (rcp != nullptr) rcp->unreserve();
        rcp = nullptr;
    };
    try {
        if (q.op == Op::Locate) {
            for (RMRccp* rccp : rmcp_.getRccps()) {
                if (q.hasHandle && rccp->findRcpByHandle(&q.handle) != nullptr) {
                    Element e;
                    e.op = ElementOp::Located;
                    e.text = rccp->getClassName();
                    send(gen,
                         frame(Kind::Element, id, [&](codec::Writer& w) { encodeElement(w, e); }));
                    break;
                }
            }
            sendEnd(gen, id, ErrorInfo{});
            return;
        }
        if (q.op == Op::Subsystem) {
            if (q.object == VORL_OBJ_SUBSYSTEM && q.subAction == VORL_ACTION_STOP) {
                sendEnd(gen, id, ErrorInfo{});
                RMDaemon::stop(0);
            } else if (q.object == VORL_OBJ_SUBSYSTEM && q.subAction == VORL_ACTION_REFRESH) {
                sendEnd(gen, id, refreshClasses());
            } else {
                sendEnd(gen, id, errorOf(MC_EBADREQUEST, "Unknown subsystem request."));
            }
            return;
        }
        if (q.op == Op::UnregEvent) {
            events_->remove(q.regId);
            sendEnd(gen, id, ErrorInfo{});
            return;
        }
        RMRccp* rccp = rmcp_.findRccpByName(q.className.c_str());
        if (rccp == nullptr) {
            sendEnd(
                gen, id,
                errorOf(MC_ERM_NOT_RUNNING, "The class " + q.className + " is not served here."));
            return;
        }
        const RMClassDefinitions& d = rccp->getClassDefinitions();
        if (q.op == Op::RegEvent) {
            ErrorInfo e = events_->add(q);
            if (e.errnum == 0) {
                // The id first, so that the client knows the registration before its events;
                // the answer ends once the registration is in force, so that a change the
                // client makes after the answer is seen.
                Element el;
                el.op = ElementOp::Done;
                el.id = static_cast<int32_t>(q.regId);
                send(gen,
                     frame(Kind::Element, id, [&](codec::Writer& w) { encodeElement(w, el); }));
                events_->start(q.regId);
            }
            sendEnd(gen, id, e);
            return;
        }
        bool needsRcp = q.op == Op::QueryAttrs || q.op == Op::SetAttrs || q.op == Op::InvokeAction;
        if (needsRcp) {
            rcp = rccp->findAndReserveRcp(&q.handle);
            if (rcp == nullptr) {
                sendEnd(gen, id, errorOf(MC_ERSRC_GONE, "The resource is not defined."));
                return;
            }
        }
        bool classAttrs = q.op == Op::QueryClassAttrs || q.op == Op::SetClassAttrs;
        const RMPersAttrDefs* defs = classAttrs ? d.persClassAttrs : d.persResAttrs;
        uint32_t ndefs = classAttrs ? d.persClassAttrCount : d.persResAttrCount;

        // Names to ids; an unknown name is answered before the handler runs.
        auto idOf = [&](const std::string& name, int32_t given) {
            if (!name.empty()) return persIndex(defs, ndefs, name);
            return (given >= 0 && static_cast<uint32_t>(given) < ndefs) ? given : -1;
        };
        switch (q.op) {
            case Op::Enumerate: {
                if (q.select && !q.select->empty()) {
                    // A selection that does not parse is the client's error, answered as every
                    // selection of WBX is, before the class (whose own error it would be) sees it.
                    qz::select::ParseError pe;
                    if (!qz::select::Expression::parse(*q.select, &pe)) {
                        sendEnd(gen, id, unreadable("selection", *q.select, pe));
                        break;
                    }
                }
                auto* r = newResponse<RMEnumResourcesResponse>(gen, id, q.op, rccp, &sink);
                if (q.select && !q.select->empty()) {
                    rccp->enumerateSelectResources(r, q.select->c_str());
                } else {
                    rccp->enumerateResources(r);
                }
                break;
            }
            case Op::QueryResources: {
                if (q.handles.empty() && q.select && !q.select->empty()) {
                    qz::select::ParseError pe;
                    if (!qz::select::Expression::parse(*q.select, &pe)) {
                        sendEnd(gen, id, unreadable("selection", *q.select, pe));
                        break;
                    }
                }
                ErrorInfo end = queryResources(rccp, q, *events_, [&](std::string&& rows) {
                    Element e;
                    e.op = ElementOp::Rows;
                    e.blob = std::move(rows);
                    send(gen,
                         frame(Kind::Element, id, [&](codec::Writer& w) { encodeElement(w, e); }));
                });
                sendEnd(gen, id, end);
                break;
            }
            case Op::QueryAttrs:
            case Op::QueryClassAttrs: {
                std::vector<int32_t> ids;
                for (const auto& n : q.names) {
                    int32_t i = idOf(n, -1);
                    if (i < 0) {
                        sendEnd(
                            gen, id,
                            errorOf(65542, "The attribute " + n + " is not defined for the class " +
                                               q.className + "."));
                        release();
                        return;
                    }
                    ids.push_back(i);
                }
                auto* r = newResponse<RMAttributeValueResponse>(gen, id, q.op, rccp, &sink);
                if (q.op == Op::QueryAttrs) {
                    rcp->getAttributeValues(r, ids.data(), static_cast<uint32_t>(ids.size()));
                } else {
                    rccp->getClassAttributeValues(r, ids.data(), static_cast<uint32_t>(ids.size()));
                }
                break;
            }
            case Op::SetAttrs:
            case Op::SetClassAttrs:
            case Op::Define: {
                std::vector<rm_attribute_value_t> vals;
                for (const auto& a : q.attrs) {
                    int32_t i = idOf(a.name, a.id);
                    if (i < 0) {
                        sendEnd(gen, id,
                                errorOf(65542, "The attribute " + a.name +
                                                   " is not defined for the class " + q.className +
                                                   "."));
                        release();
                        return;
                    }
                    rm_attribute_value_t v{};
                    v.rm_attribute_id = i;
                    v.rm_data_type = a.value.type();
                    v.rm_value = a.value.value();
                    vals.push_back(v);
                }
                uint32_t n = static_cast<uint32_t>(vals.size());
                if (q.op == Op::SetAttrs) {
                    auto* r = newResponse<RMAttributeIdResponse>(gen, id, q.op, rccp, &sink);
                    rcp->setAttributeValues(r, vals.data(), n);
                } else if (q.op == Op::SetClassAttrs) {
                    auto* r = newResponse<RMAttributeIdResponse>(gen, id, q.op, rccp, &sink);
                    rccp->setClassAttributeValues(r, vals.data(), n);
                } else {
                    auto* r = newResponse<RMDefineResourceResponse>(gen, id, q.op, rccp, &sink);
                    const qz_structured_data_t* options =
                        q.input.type() == QZ_SD_PTR ? q.input.value().ptr_sd : nullptr;
                    rccp->defineResource(r, options, vals.data(), n);
                }
                break;
            }
            case Op::InvokeAction:
            case Op::InvokeClassAction: {
                bool cls = q.op == Op::InvokeClassAction;
                int32_t index = cls ? actionIndex(d.classActions, d.classActionCount, q.action)
                                    : actionIndex(d.resActions, d.resActionCount, q.action);
                if (index < 0) {
                    sendEnd(
                        gen, id,
                        errorOf(65550, "The action " + q.action + " is not defined for the class " +
                                           q.className + "."));
                    release();
                    return;
                }
                const qz_structured_data_t* input =
                    q.input.type() == QZ_SD_PTR ? q.input.value().ptr_sd : nullptr;
                auto* r = newResponse<RMActionResponse>(gen, id, q.op, rccp, &sink);
                if (cls) {
                    rccp->invokeClassAction(r, index, input);
                } else {
                    rcp->invokeAction(r, index, input);
                }
                break;
            }
            case Op::Undefine: {
                auto* r = newResponse<RMUndefineResourcesResponse>(gen, id, q.op, rccp, &sink);
                const qz_structured_data_t* options =
                    q.input.type() == QZ_SD_PTR ? q.input.value().ptr_sd : nullptr;
                if (q.hasHandle) {
                    rccp->undefineResources(r, options, &q.handle, 1);
                } else {
                    rccp->undefineResources(r, options, q.handles.data(),
                                            static_cast<uint32_t>(q.handles.size()));
                }
                break;
            }
            case Op::Validate: {
                auto* r =
                    newResponse<RMValidateResourceHandlesResponse>(gen, id, q.op, rccp, &sink);
                rccp->validateResourceHandles(r, &q.handle, 1);
                break;
            }
            default:
                sendEnd(gen, id, errorOf(MC_EBADREQUEST, "Not a request for a resource manager."));
                break;
        }
    } catch (const std::exception& e) {
        if (sink) sink->handlerReturned();
        cu_error_t* err = RMMapExceptionToError(e);
        sendEnd(gen, id, err ? fromRecord(err) : errorOf(65537, e.what()));
        cu_rel_error_1(err);
    }
    release();
}

std::shared_ptr<WbxLink> linkToWbx(RMRmcp& rmcp) {
    auto link = std::make_shared<WbxLink>(rmcp);
    rmcp.setConnector(link);
    rmcp.setEventSink(link);
    return link;
}

bool linkIsAttached(const WbxLink& link) { return link.attached(); }
void linkDrainEvents(WbxLink& link) { link.drainEvents(); }

}  // namespace nimba::wbx
