// Event registrations evaluated in the resource manager's process (see event_registry.h).
// Every job runs on the registry's worker thread; the handlers of the class and resource control
// points are called there with responses whose elements are collected (with a time limit, since
// a handler may complete its response on another thread).
#include "event_registry.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <set>

#include "handler_calls.h"
#include "mc/mc.h"
#include "qz/select.h"

namespace nimba::wbx {

using ostrel_rmf::RMAttributeIdResponse;
using ostrel_rmf::RMAttributeValueResponse;
using ostrel_rmf::RMRccp;
using ostrel_rmf::RMRcp;
using ostrel_rmf::RMResponseElement;
using ostrel_rmf::RMResponseOp;
using ostrel_rmf::RMResponseSink;

namespace {

std::map<int32_t, OwnedValue> fetchResource(RMRcp* rcp, const std::vector<int32_t>& ids) {
    if (ids.empty()) return {};
    return valuesOf(collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
        rcp->getAttributeValues(r, ids.data(), static_cast<uint32_t>(ids.size()));
    }));
}

std::map<int32_t, OwnedValue> fetchClass(RMRccp* rccp, const std::vector<int32_t>& ids) {
    if (ids.empty()) return {};
    return valuesOf(collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
        rccp->getClassAttributeValues(r, ids.data(), static_cast<uint32_t>(ids.size()));
    }));
}

std::string key(const qz_resource_handle_t& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

class MapSource : public qz::select::AttributeSource {
  public:
    explicit MapSource(const std::map<std::string, OwnedValue>& m) : m_(m) {}
    bool lookup(std::string_view name, std::size_t, qz::select::TypedValue* v) const override {
        auto it = m_.find(std::string(name));
        if (it == m_.end()) return false;
        v->type = it->second.type();
        v->value = it->second.value();
        return true;
    }

  private:
    const std::map<std::string, OwnedValue>& m_;
};

ErrorInfo error(int32_t errnum, std::string msg) {
    ErrorInfo e;
    e.errnum = errnum;
    e.msg = std::move(msg);
    return e;
}

void stamp(EventMsg& ev, const timeval* at = nullptr) {
    timeval tv{};
    if (at != nullptr) {
        tv = *at;
    } else {
        ::gettimeofday(&tv, nullptr);
    }
    ev.seconds = tv.tv_sec;
    ev.microseconds = static_cast<int32_t>(tv.tv_usec);
}

}  // namespace

ErrorInfo unreadable(const char* what, const std::string& text, const qz::select::ParseError& pe) {
    return error(MC_EBADEXPR, std::string("The ") + what + " \"" + text +
                                  "\" cannot be read at offset " + std::to_string(pe.position) +
                                  ": " + pe.message);
}

struct EventRegistry::Report {
    std::map<int32_t, OwnedValue> values;
    timeval at{};  // when the daemon reported: the events' timestamp
    // The resource was still in the lookups when it reported, so its removal is queued after the
    // report: the report counts even when the resource is gone by the time it is evaluated. One
    // made after the removal is dropped.
    bool live = true;
};

struct EventRegistry::Reg {
    uint32_t id = 0;
    RMRccp* rccp = nullptr;
    bool classLevel = false;
    std::optional<qz::select::Expression> select;
    std::map<std::string, int32_t> selectIds;  // persistent attributes the selection names
    std::optional<qz::select::Expression> expr;
    std::string exprAttr;
    int32_t exprAttrId = -1;
    std::map<int32_t, std::string> exprDyn;   // dynamic attributes the expression names
    std::map<int32_t, std::string> exprPers;  // persistent attributes the expression names
    std::vector<std::string> names;
    std::vector<int32_t> nameIds;

    struct Tracked {
        qz_resource_handle_t handle{};
        std::map<std::string, OwnedValue> cur, prev;
        // The requested attributes' values, by id, kept current: read when the resource is
        // taken in, then taken from its reports (notification of them is enabled) and from each
        // event's read. An event of a resource that can no longer be read carries these.
        std::map<int32_t, OwnedValue> requested;
        // The removal of the resource control point was taken in: only the last requested
        // values are kept, for the undefine notice that may follow; later reports are dropped.
        bool gone = false;
        // The registration holds monitoring and notification counts and a binding for it. Not
        // so once it is gone, nor for a resource first met in a report it made right before its
        // removal.
        bool counted = true;
    };
    std::map<std::string, Tracked> tracked;
    std::set<std::string> rejected;
    // Resources whose selection attributes this registration has enabled notification of
    // (tracked or rejected alike, so that a change that makes one match is reported).
    std::map<std::string, qz_resource_handle_t> selectWatched;
    Tracked classState;

    std::vector<int32_t> selectIdList() const;
    std::vector<int32_t> exprPersIds() const;
    // The persistent attributes whose notification the registration enables on every resource
    // it tracks: the expression's and the requested ones, each once.
    std::vector<int32_t> notifiedIds() const;
    bool requests(int32_t id) const;
    // The registration's first scan (with its immediate evaluation) has run. Until then a
    // rescan or a report leaves it alone: taking a resource in earlier would skip that
    // resource's immediate evaluation.
    bool scanned = false;
    // The class-level state (monitoring, notification, persistent values) is set up.
    bool classStarted = false;
    bool immediate = false;  // MC_REG_OPTS_IMMED_EVAL: the first scan evaluates at once
    // Resources the immediate first scan passed over while they were still being made: each is
    // evaluated at once when it is announced, as the scan would have.
    std::set<std::string> immediateWhenMade;
};

EventRegistry::EventRegistry(ostrel_rmf::RMRmcp& rmcp, SendEvent send, std::string node)
    : rmcp_(rmcp), send_(std::move(send)), node_(std::move(node)) {
    worker_ = std::thread([this] { workerLoop(); });
}

EventRegistry::~EventRegistry() {
    clear();
    drain();
    {
        nimba::MutexLock lock(jobsMutex_);
        stop_ = true;
        jobsChanged_.notify_all();
    }
    worker_.join();
}

void EventRegistry::post(std::function<void()> job) {
    nimba::MutexLock lock(jobsMutex_);
    if (stop_) return;
    jobs_.push_back(std::move(job));
    jobsChanged_.notify_all();
}

void EventRegistry::workerLoop() {
    nimba::UniqueLock lock(jobsMutex_);
    for (;;) {
        jobsChanged_.wait(jobsMutex_,
                          [&]() REQUIRES(jobsMutex_) { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: event evaluation failed: %s\n", rmcp_.getName(), e.what());
        }
        lock.lock();
        busy_ = false;
        jobsChanged_.notify_all();
    }
}

void EventRegistry::drain() {
    nimba::MutexLock lock(jobsMutex_);
    jobsChanged_.wait(jobsMutex_,
                      [&]() REQUIRES(jobsMutex_) { return stop_ || (jobs_.empty() && !busy_); });
}

ErrorInfo EventRegistry::add(const Request& q) {
    RMRccp* rccp = rmcp_.findRccpByName(q.className.c_str());
    if (rccp == nullptr) {
        return error(MC_ERM_NOT_RUNNING, "The class " + q.className + " is not served here.");
    }
    const auto& d = rccp->getClassDefinitions();
    auto reg = std::make_shared<Reg>();
    reg->id = q.regId;
    reg->rccp = rccp;
    qz::select::ParseError pe;
    reg->expr = qz::select::Expression::parse(q.expression, &pe);
    if (!reg->expr) return unreadable("event expression", q.expression, pe);
    const auto& uses = reg->expr->attributes();
    if (uses.empty()) return error(MC_EBADEXPR, "The event expression names no attribute.");
    reg->exprAttr = uses[0].name;
    int32_t dc = indexOf(d.dynClassAttrs, d.dynClassAttrCount, reg->exprAttr);
    int32_t dr = indexOf(d.dynResAttrs, d.dynResAttrCount, reg->exprAttr);
    int32_t pc = indexOf(d.persClassAttrs, d.persClassAttrCount, reg->exprAttr);
    int32_t pr = indexOf(d.persResAttrs, d.persResAttrCount, reg->exprAttr);
    reg->classLevel = dr < 0 && (dc >= 0 || (pr < 0 && pc >= 0));
    for (const auto& u : uses) {
        int32_t id = reg->classLevel ? indexOf(d.dynClassAttrs, d.dynClassAttrCount, u.name)
                                     : indexOf(d.dynResAttrs, d.dynResAttrCount, u.name);
        if (id >= 0) {
            reg->exprDyn[id] = u.name;
            continue;
        }
        id = reg->classLevel ? indexOf(d.persClassAttrs, d.persClassAttrCount, u.name)
                             : indexOf(d.persResAttrs, d.persResAttrCount, u.name);
        if (id < 0) {
            return error(MC_EBADEXPR, "The event expression names " + u.name +
                                          ", which is not an attribute of " + q.className + ".");
        }
        reg->exprPers[id] = u.name;
    }
    for (auto& [id, name] : reg->exprDyn) {
        if (name == reg->exprAttr) reg->exprAttrId = id;
    }
    for (auto& [id, name] : reg->exprPers) {
        if (name == reg->exprAttr) reg->exprAttrId = id;
    }
    for (const auto& n : q.names) {
        int32_t id = reg->classLevel ? indexOf(d.persClassAttrs, d.persClassAttrCount, n)
                                     : indexOf(d.persResAttrs, d.persResAttrCount, n);
        if (id < 0) {
            return error(65542, "The attribute " + n + " is not a persistent attribute of " +
                                    q.className + ".");
        }
        reg->names.push_back(n);
        reg->nameIds.push_back(id);
    }
    if (q.select && !q.select->empty()) {
        reg->select = qz::select::Expression::parse(*q.select, &pe);
        if (!reg->select) return unreadable("selection", *q.select, pe);
        for (const auto& u : reg->select->attributes()) {
            int32_t id = indexOf(d.persResAttrs, d.persResAttrCount, u.name);
            if (id < 0) {
                return error(MC_EBADEXPR, "The selection names " + u.name +
                                              ", which is not a persistent attribute of " +
                                              q.className + ".");
            }
            reg->selectIds[u.name] = id;
        }
    }
    reg->immediate = (q.options & MC_REG_OPTS_IMMED_EVAL) != 0;
    nimba::MutexLock lock(mutex_);
    regs_[reg->id] = reg;
    return {};
}

void EventRegistry::start(uint32_t regId) {
    std::shared_ptr<Reg> reg;
    {
        nimba::MutexLock lock(mutex_);
        auto it = regs_.find(regId);
        if (it == regs_.end()) return;
        reg = it->second;
    }
    // Set when the job is destroyed: after it ran, threw, or was dropped at shutdown.
    struct Ran {
        std::promise<void> done;
        ~Ran() { done.set_value(); }
    };
    auto ran = std::make_shared<Ran>();
    std::future<void> firstScan = ran->done.get_future();
    post([this, reg, ran] { scan(reg, reg->immediate); });
    ran.reset();
    firstScan.wait();
}

void EventRegistry::remove(uint32_t regId) {
    std::shared_ptr<Reg> reg;
    {
        nimba::MutexLock lock(mutex_);
        auto it = regs_.find(regId);
        if (it == regs_.end()) return;
        reg = it->second;
        regs_.erase(it);
    }
    post([this, reg] { release(reg); });
}

void EventRegistry::clear() {
    std::map<uint32_t, std::shared_ptr<Reg>> all;
    {
        nimba::MutexLock lock(mutex_);
        all.swap(regs_);
    }
    for (auto& entry : all) {
        std::shared_ptr<Reg> reg = entry.second;
        post([this, reg] { release(reg); });
    }
}

std::vector<std::shared_ptr<EventRegistry::Reg>> EventRegistry::regsOf(RMRccp* rccp) {
    std::vector<std::shared_ptr<Reg>> out;
    nimba::MutexLock lock(mutex_);
    for (auto& [id, reg] : regs_) {
        if (reg->rccp == rccp) out.push_back(reg);
    }
    return out;
}

void EventRegistry::rescan(RMRccp* rccp) {
    post([this, rccp] {
        for (auto& reg : regsOf(rccp)) {
            if (!reg->classLevel && reg->scanned) scan(reg, false);
        }
    });
}

// Persistent-attribute notification of (resource or class, attribute) is enabled at the first
// registration that needs it and disabled at the last; classKey() names the class entry.
std::string EventRegistry::classKey(RMRccp* rccp) {
    return "class:" + std::string(rccp->getClassName());
}

std::vector<int32_t> EventRegistry::countUp(const std::string& k, const std::vector<int32_t>& ids) {
    std::vector<int32_t> first;
    nimba::MutexLock lock(mutex_);
    for (int32_t id : ids) {
        if (notifies_[{k, id}]++ == 0) first.push_back(id);
    }
    return first;
}

std::vector<int32_t> EventRegistry::countDown(const std::string& k,
                                              const std::vector<int32_t>& ids) {
    std::vector<int32_t> last;
    nimba::MutexLock lock(mutex_);
    for (int32_t id : ids) {
        auto m = notifies_.find({k, id});
        if (m != notifies_.end() && --m->second <= 0) {
            notifies_.erase(m);
            last.push_back(id);
        }
    }
    return last;
}

std::map<int32_t, OwnedValue> EventRegistry::enablePers(RMRcp* rcp,
                                                        const std::vector<int32_t>& ids) {
    auto first = countUp(key(*rcp->getResourceHandle()), ids);
    if (first.empty()) return {};
    return valuesOf(collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
        rcp->enablePersResourceAttrsNotification(r, first.data(),
                                                 static_cast<uint32_t>(first.size()));
    }));
}

void EventRegistry::disablePers(RMRcp* rcp, const std::string& k, const std::vector<int32_t>& ids) {
    auto last = countDown(k, ids);
    if (last.empty() || rcp == nullptr) return;
    collect<RMAttributeIdResponse>([&](RMAttributeIdResponse* r) {
        rcp->disablePersResourceAttrsNotification(r, last.data(),
                                                  static_cast<uint32_t>(last.size()));
    });
}

std::vector<int32_t> EventRegistry::Reg::selectIdList() const {
    std::vector<int32_t> out;
    for (auto& [n, id] : selectIds) out.push_back(id);
    return out;
}

std::vector<int32_t> EventRegistry::Reg::exprPersIds() const {
    std::vector<int32_t> out;
    for (auto& [id, n] : exprPers) out.push_back(id);
    return out;
}

std::vector<int32_t> EventRegistry::Reg::notifiedIds() const {
    std::set<int32_t> all(nameIds.begin(), nameIds.end());
    for (auto& [id, n] : exprPers) all.insert(id);
    return {all.begin(), all.end()};
}

bool EventRegistry::Reg::requests(int32_t id) const {
    return std::find(nameIds.begin(), nameIds.end(), id) != nameIds.end();
}

// ---- worker-thread jobs -----------------------------------------------------------------------

void EventRegistry::startClass(const std::shared_ptr<Reg>& reg) {
    std::vector<rm_monitoring_data_t> items;
    {
        nimba::MutexLock lock(mutex_);
        for (auto& [id, name] : reg->exprDyn) {
            if (monitors_[{classKey(reg->rccp), id}]++ == 0) items.push_back({id, 0});
        }
    }
    if (!items.empty()) {
        collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
            reg->rccp->startMonitoringClassAttrs(r, items.data(),
                                                 static_cast<uint32_t>(items.size()));
        });
    }
    auto pers = reg->exprPersIds();
    auto first = countUp(classKey(reg->rccp), pers);
    if (!first.empty()) {
        collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
            reg->rccp->enablePersClassAttrsNotification(r, first.data(),
                                                        static_cast<uint32_t>(first.size()));
        });
    }
    // The persistent attributes the expression names are known from the start.
    for (auto& [id, v] : fetchClass(reg->rccp, pers))
        reg->classState.cur[reg->exprPers[id]] = std::move(v);
}

void EventRegistry::watchSelection(const std::shared_ptr<Reg>& reg, RMRcp* rcp) {
    if (!reg->select || reg->selectIds.empty()) return;
    const qz_resource_handle_t h = *rcp->getResourceHandle();
    if (!reg->selectWatched.emplace(key(h), h).second) return;
    enablePers(rcp, reg->selectIdList());
}

void EventRegistry::scan(const std::shared_ptr<Reg>& reg, bool immediate) {
    {
        nimba::MutexLock lock(mutex_);
        if (!regs_.count(reg->id)) return;  // removed meanwhile
    }
    reg->scanned = true;
    if (reg->classLevel) {
        if (!reg->classStarted) {
            reg->classStarted = true;
            startClass(reg);
        }
        if (immediate) {
            std::vector<int32_t> dyn;
            for (auto& [id, n] : reg->exprDyn) dyn.push_back(id);
            auto vals = reportValues([&](RMAttributeValueResponse* r) {
                reg->rccp->reportDynAttributeValues(dyn.data(), static_cast<uint32_t>(dyn.size()),
                                                    r);
            });
            std::map<std::string, OwnedValue> cur;
            for (auto& [n, v] : reg->classState.cur)
                cur[n] = OwnedValue::copyOf(v.type(), v.value());
            for (auto& [id, v] : vals) {
                if (reg->exprDyn.count(id)) cur[reg->exprDyn[id]] = std::move(v);
            }
            MapSource row(cur);
            std::map<std::string, OwnedValue> none;
            MapSource prev(none);
            if (reg->expr->evaluate(row, &prev)) emit(reg, nullptr, nullptr, cur);
        }
        return;
    }
    for (RMRcp* rcp : reg->rccp->reserveAllRcps()) {
        const std::string k = key(*rcp->getResourceHandle());
        if (!rcp->isWhole()) {
            // Still being made (a define answered a moment ago): taken in when it is announced
            // (made()), which comes after this scan.
            if (immediate) reg->immediateWhenMade.insert(k);
        } else if (!reg->tracked.count(k) && !reg->rejected.count(k)) {
            consider(reg, rcp, immediate);
        }
        rcp->unreserve();
    }
}

void EventRegistry::consider(const std::shared_ptr<Reg>& reg, RMRcp* rcp, bool immediate) {
    const qz_resource_handle_t h = *rcp->getResourceHandle();
    std::string k = key(h);
    watchSelection(reg, rcp);
    if (reg->select) {
        std::vector<int32_t> ids;
        for (auto& [n, id] : reg->selectIds) ids.push_back(id);
        auto vals = fetchResource(rcp, ids);
        std::map<std::string, OwnedValue> row;
        for (auto& [n, id] : reg->selectIds) {
            auto it = vals.find(id);
            if (it != vals.end()) row[n] = std::move(it->second);
        }
        MapSource src(row);
        if (!reg->select->evaluate(src)) {
            reg->rejected.insert(k);
            return;
        }
    }
    reg->rejected.erase(k);
    Reg::Tracked& t = reg->tracked[k];
    t.handle = h;

    {
        // The count and the call together, so that a read of current values (readDynamic) on a
        // request thread never stops the monitoring this starts.
        nimba::MutexLock calls(monitoringMutex_);
        std::vector<rm_monitoring_data_t> items;
        {
            nimba::MutexLock lock(mutex_);
            for (auto& [id, name] : reg->exprDyn) {
                if (monitors_[{k, id}]++ == 0) items.push_back({id, 0});
            }
        }
        if (!items.empty()) {
            collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
                rcp->startMonitoringResourceAttrs(r, items.data(),
                                                  static_cast<uint32_t>(items.size()));
            });
        }
    }
    rcp->addBinding();

    // The persistent attributes the expression names and the requested ones are known from the
    // start, and kept current by the reports that follow: notification first, so that a change
    // after the read is reported. A first enable answers the current values of what it enabled;
    // the rest are read.
    std::vector<int32_t> pers = reg->notifiedIds();
    std::map<int32_t, OwnedValue> known = enablePers(rcp, pers);
    std::vector<int32_t> unread;
    for (int32_t id : pers) {
        if (!known.count(id)) unread.push_back(id);
    }
    for (auto& [id, v] : fetchResource(rcp, unread)) known[id] = std::move(v);
    t.requested.clear();
    for (auto& [id, v] : known) {
        auto e = reg->exprPers.find(id);
        if (e != reg->exprPers.end()) t.cur[e->second] = OwnedValue::copyOf(v.type(), v.value());
        if (reg->requests(id)) t.requested[id] = std::move(v);
    }

    if (immediate && !reg->exprDyn.empty()) {
        std::vector<int32_t> dyn;
        for (auto& [id, n] : reg->exprDyn) dyn.push_back(id);
        auto vals = reportValues([&](RMAttributeValueResponse* r) {
            rcp->reportDynAttributeValues(dyn.data(), static_cast<uint32_t>(dyn.size()), r);
        });
        for (auto& [id, v] : vals) t.cur[reg->exprDyn[id]] = std::move(v);
    }
    if (immediate) {
        MapSource row(t.cur);
        std::map<std::string, OwnedValue> none;
        MapSource prev(none);
        // The requested values were read a moment ago: the event carries those.
        if (reg->expr->evaluate(row, &prev)) emit(reg, &h, nullptr, t.cur);
    }
}

void EventRegistry::emit(const std::shared_ptr<Reg>& reg, const qz_resource_handle_t* h, RMRcp* rcp,
                         std::map<std::string, OwnedValue>& current, const timeval* at) {
    EventMsg ev;
    stamp(ev, at);
    ev.node = node_;
    if (h != nullptr) {
        ev.hasHandle = true;
        ev.handle = *h;
    }
    Attr first;
    first.name = reg->exprAttr;
    first.id = reg->exprAttrId;
    auto it = current.find(reg->exprAttr);
    if (it != current.end()) {
        first.value = OwnedValue::copyOf(it->second.type(), it->second.value());
    }
    ev.attrs.push_back(std::move(first));
    Reg::Tracked* t = h != nullptr ? &reg->tracked[key(*h)] : &reg->classState;
    // Read now when the resource can be; a resource being removed (its values may go before its
    // control point does) or gone answers fewer or none, and those keep the values last known.
    std::map<int32_t, OwnedValue> read;
    if (h == nullptr) {
        read = fetchClass(reg->rccp, reg->nameIds);
    } else if (rcp != nullptr) {
        read = fetchResource(rcp, reg->nameIds);
    }
    for (auto& [id, v] : read) t->requested[id] = std::move(v);
    appendRequested(reg, t->requested, ev);
    send_(reg->id, std::move(ev));
}

void EventRegistry::appendRequested(const std::shared_ptr<Reg>& reg,
                                    const std::map<int32_t, OwnedValue>& known, EventMsg& ev) {
    for (size_t i = 0; i < reg->names.size(); ++i) {
        Attr a;
        a.name = reg->names[i];
        a.id = reg->nameIds[i];
        auto v = known.find(a.id);
        if (v != known.end()) a.value = OwnedValue::copyOf(v->second.type(), v->second.value());
        ev.attrs.push_back(std::move(a));
    }
}

void EventRegistry::onReport(RMRccp* rccp, const qz_resource_handle_t& h, bool dynamic,
                             const std::shared_ptr<Report>& report) {
    if (!report->live) return;  // made after the removal
    std::string k = key(h);
    for (auto& reg : regsOf(rccp)) {
        if (reg->classLevel || !reg->scanned) continue;
        RMRcp* rcp = nullptr;
        auto unreserve = [&] {
            if (rcp != nullptr) rcp->unreserve();
            rcp = nullptr;
        };
        auto t = reg->tracked.find(k);
        if (t != reg->tracked.end() && t->second.gone) continue;  // nothing after its removal
        if (t == reg->tracked.end()) {
            // A resource the registration has not seen (defined later), or one whose
            // persistent attributes changed and may match the selection now.
            if (reg->rejected.count(k) && (dynamic || !reg->select)) continue;
            rcp = rccp->findAndReserveRcp(&h);
            if (rcp != nullptr) {
                reg->rejected.erase(k);
                consider(reg, rcp, false);
            } else if (!reg->select) {
                // Removed right after it reported, before the registration took it in. With no
                // selection the registration covers it all the same: the report is evaluated
                // (the requested values could not be read) and its undefine event follows.
                Reg::Tracked& met = reg->tracked[k];
                met.handle = h;
                met.counted = false;
            }
            t = reg->tracked.find(k);
            if (t == reg->tracked.end()) {
                unreserve();
                continue;
            }
        }
        const auto& names = dynamic ? reg->exprDyn : reg->exprPers;
        bool touched = false;
        for (auto& [id, v] : report->values) {
            if (!dynamic && reg->requests(id))
                t->second.requested[id] = OwnedValue::copyOf(v.type(), v.value());
            auto n = names.find(id);
            if (n == names.end()) continue;
            touched = true;
            auto old = t->second.cur.find(n->second);
            if (old != t->second.cur.end()) {
                t->second.prev[n->second] = std::move(old->second);
            } else {
                t->second.prev.erase(n->second);
            }
            t->second.cur[n->second] = OwnedValue::copyOf(v.type(), v.value());
        }
        if (!touched) {
            unreserve();
            continue;
        }
        MapSource row(t->second.cur);
        MapSource prev(t->second.prev);
        if (reg->expr->evaluate(row, &prev)) {
            // A resource removed since it reported cannot be read any more: the event carries
            // the requested values known, which its reports kept current.
            if (rcp == nullptr && t->second.counted) rcp = rccp->findAndReserveRcp(&h);
            emit(reg, &h, rcp, t->second.cur, &report->at);
        }
        unreserve();
    }
}

void EventRegistry::onClassReport(RMRccp* rccp, bool dynamic,
                                  const std::shared_ptr<Report>& report) {
    const auto& d = rccp->getClassDefinitions();
    int32_t defined = indexOf(d.dynClassAttrs, d.dynClassAttrCount, "ResourceDefined");
    for (auto& reg : regsOf(rccp)) {
        if (!reg->scanned) continue;  // its first scan comes and sees the current state
        if (!reg->classLevel) {
            if (dynamic && defined >= 0 && report->values.count(defined)) scan(reg, false);
            continue;
        }
        bool touched = false;
        auto& st = reg->classState;
        const auto& names = dynamic ? reg->exprDyn : reg->exprPers;
        for (auto& [id, v] : report->values) {
            auto n = names.find(id);
            if (n == names.end()) continue;
            touched = true;
            auto old = st.cur.find(n->second);
            if (old != st.cur.end()) {
                st.prev[n->second] = std::move(old->second);
            } else {
                st.prev.erase(n->second);
            }
            st.cur[n->second] = OwnedValue::copyOf(v.type(), v.value());
        }
        if (!touched) continue;
        MapSource row(st.cur);
        MapSource prev(st.prev);
        if (reg->expr->evaluate(row, &prev)) emit(reg, nullptr, nullptr, st.cur, &report->at);
    }
}

void EventRegistry::onUndefined(RMRccp* rccp, const std::vector<qz_resource_handle_t>& handles) {
    for (auto& reg : regsOf(rccp)) {
        for (const auto& h : handles) {
            std::string k = key(h);
            reg->rejected.erase(k);
            if (reg->selectWatched.erase(k)) countDown(k, reg->selectIdList());
            auto t = reg->tracked.find(k);
            if (t == reg->tracked.end()) continue;
            if (t->second.counted) dropCounts(reg, k);
            EventMsg ev;
            stamp(ev);
            ev.node = node_;
            ev.error = error(MC_ERSRC_GONE, "The resource was undefined.");
            ev.flags = MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF;
            ev.hasHandle = true;
            ev.handle = h;
            Attr first;
            first.name = reg->exprAttr;
            first.id = reg->exprAttrId;
            ev.attrs.push_back(std::move(first));
            appendRequested(reg, t->second.requested, ev);
            reg->tracked.erase(t);
            send_(reg->id, std::move(ev));
        }
    }
}

void EventRegistry::dropCounts(const std::shared_ptr<Reg>& reg, const std::string& k) {
    countDown(k, reg->notifiedIds());
    nimba::MutexLock lock(mutex_);
    for (auto& [id, name] : reg->exprDyn) {
        auto m = monitors_.find({k, id});
        if (m != monitors_.end() && --m->second <= 0) monitors_.erase(m);
    }
}

void EventRegistry::onMade(RMRccp* rccp, const qz_resource_handle_t& h) {
    const std::string k = key(h);
    RMRcp* rcp = nullptr;
    for (auto& reg : regsOf(rccp)) {
        // A registration whose first scan has not run yet finds the resource in that scan.
        if (reg->classLevel || !reg->scanned) continue;
        const bool immediate = reg->immediateWhenMade.erase(k) > 0;
        if (reg->tracked.count(k) || reg->rejected.count(k)) continue;
        if (rcp == nullptr) {
            rcp = rccp->findAndReserveRcp(&h);
            if (rcp == nullptr) return;  // removed again meanwhile
        }
        consider(reg, rcp, immediate);
    }
    if (rcp != nullptr) rcp->unreserve();
}

void EventRegistry::onRemoved(RMRccp* rccp, const qz_resource_handle_t& h) {
    const std::string k = key(h);
    for (auto& reg : regsOf(rccp)) {
        reg->rejected.erase(k);
        reg->immediateWhenMade.erase(k);
        if (reg->selectWatched.erase(k)) countDown(k, reg->selectIdList());
        auto t = reg->tracked.find(k);
        if (t == reg->tracked.end() || t->second.gone) continue;
        if (t->second.counted) dropCounts(reg, k);
        t->second.counted = false;
        t->second.gone = true;
        t->second.cur.clear();
        t->second.prev.clear();
    }
}

void EventRegistry::release(const std::shared_ptr<Reg>& reg) {
    for (auto& [k, h] : reg->selectWatched) {
        RMRcp* rcp = reg->rccp->findAndReserveRcp(&h);
        disablePers(rcp, k, reg->selectIdList());
        if (rcp != nullptr) rcp->unreserve();
    }
    reg->selectWatched.clear();
    for (auto& [k, t] : reg->tracked) {
        if (!t.counted) continue;  // none held, or they went with the resource
        RMRcp* rcp = reg->rccp->findAndReserveRcp(&t.handle);
        disablePers(rcp, k, reg->notifiedIds());
        {
            nimba::MutexLock calls(monitoringMutex_);
            std::vector<int32_t> stop;
            {
                nimba::MutexLock lock(mutex_);
                for (auto& [id, name] : reg->exprDyn) {
                    auto m = monitors_.find({k, id});
                    if (m != monitors_.end() && --m->second <= 0) {
                        monitors_.erase(m);
                        stop.push_back(id);
                    }
                }
            }
            if (rcp == nullptr) continue;
            if (!stop.empty()) {
                collect<RMAttributeIdResponse>([&](RMAttributeIdResponse* r) {
                    rcp->stopMonitoringResourceAttrs(r, stop.data(),
                                                     static_cast<uint32_t>(stop.size()));
                });
            }
        }
        rcp->removeBinding();
        rcp->unreserve();
    }
    reg->tracked.clear();
    if (reg->classLevel) {
        std::vector<int32_t> stop;
        {
            nimba::MutexLock lock(mutex_);
            for (auto& [id, name] : reg->exprDyn) {
                auto m = monitors_.find({classKey(reg->rccp), id});
                if (m != monitors_.end() && --m->second <= 0) {
                    monitors_.erase(m);
                    stop.push_back(id);
                }
            }
        }
        if (!stop.empty()) {
            collect<RMAttributeIdResponse>([&](RMAttributeIdResponse* r) {
                reg->rccp->stopMonitoringClassAttrs(r, stop.data(),
                                                    static_cast<uint32_t>(stop.size()));
            });
        }
        if (reg->classStarted) {
            auto last = countDown(classKey(reg->rccp), reg->exprPersIds());
            if (!last.empty()) {
                collect<RMAttributeIdResponse>([&](RMAttributeIdResponse* r) {
                    reg->rccp->disablePersClassAttrsNotification(
                        r, last.data(), static_cast<uint32_t>(last.size()));
                });
            }
        }
    }
}

std::map<int32_t, OwnedValue> EventRegistry::readDynamic(RMRcp* rcp,
                                                         const std::vector<int32_t>& ids) {
    std::map<int32_t, OwnedValue> out;
    if (ids.empty()) return out;
    const std::string k = key(*rcp->getResourceHandle());
    nimba::MutexLock calls(monitoringMutex_);
    std::vector<rm_monitoring_data_t> start;
    {
        nimba::MutexLock lock(mutex_);
        for (int32_t id : ids) {
            if (monitors_[{k, id}]++ == 0) start.push_back({id, 0});
        }
    }
    if (!start.empty()) {
        // A start of monitoring answers the current values of what it started (the family's
        // classes do); those it did not answer are asked below.
        out = valuesOf(collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* r) {
            rcp->startMonitoringResourceAttrs(r, start.data(), static_cast<uint32_t>(start.size()));
        }));
    }
    std::vector<int32_t> ask;
    for (int32_t id : ids) {
        if (!out.count(id)) ask.push_back(id);
    }
    if (!ask.empty()) {
        for (auto& [id, v] : reportValues([&](RMAttributeValueResponse* r) {
                 rcp->reportDynAttributeValues(ask.data(), static_cast<uint32_t>(ask.size()), r);
             })) {
            out[id] = std::move(v);
        }
    }
    std::vector<int32_t> stop;
    {
        nimba::MutexLock lock(mutex_);
        for (int32_t id : ids) {
            auto m = monitors_.find({k, id});
            if (m != monitors_.end() && --m->second <= 0) {
                monitors_.erase(m);
                stop.push_back(id);
            }
        }
    }
    if (!stop.empty()) {
        collect<RMAttributeIdResponse>([&](RMAttributeIdResponse* r) {
            rcp->stopMonitoringResourceAttrs(r, stop.data(), static_cast<uint32_t>(stop.size()));
        });
    }
    return out;
}

// ---- notifications ----------------------------------------------------------------------------

std::shared_ptr<EventRegistry::Report> EventRegistry::copyReport(const rm_attribute_value_t* list,
                                                                 uint32_t n) {
    auto report = std::make_shared<Report>();
    ::gettimeofday(&report->at, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        report->values[list[i].rm_attribute_id] =
            OwnedValue::copyOf(list[i].rm_data_type, list[i].rm_value);
    }
    return report;
}

void EventRegistry::postReport(RMRcp* rcp, bool dynamic, std::shared_ptr<Report> report) {
    RMRccp* rccp = rcp->getRccp();
    const qz_resource_handle_t h = *rcp->getResourceHandle();
    nimba::MutexLock lock(jobsMutex_);
    if (stop_) return;
    // Looked up with the queue held: a resource leaves the lookups before its removal is
    // queued, so one still there has its removal queued after this report.
    report->live = rccp->findRcpByHandle(&h) == rcp;
    jobs_.push_back([this, rccp, h, dynamic, report] { onReport(rccp, h, dynamic, report); });
    jobsChanged_.notify_all();
}

void EventRegistry::dynamicResource(RMRcp* rcp, const rm_attribute_value_t* list, uint32_t n) {
    postReport(rcp, true, copyReport(list, n));
}

void EventRegistry::persistentResource(RMRcp* rcp, const rm_attribute_value_t* list, uint32_t n) {
    postReport(rcp, false, copyReport(list, n));
}

void EventRegistry::dynamicClass(RMRccp* rccp, const rm_attribute_value_t* list, uint32_t n) {
    auto report = copyReport(list, n);
    post([this, rccp, report] { onClassReport(rccp, true, report); });
}

void EventRegistry::persistentClass(RMRccp* rccp, const rm_attribute_value_t* list, uint32_t n) {
    auto report = copyReport(list, n);
    post([this, rccp, report] { onClassReport(rccp, false, report); });
}

void EventRegistry::made(RMRccp* rccp, const qz_resource_handle_t& h) {
    post([this, rccp, h] { onMade(rccp, h); });
}

void EventRegistry::removed(RMRccp* rccp, const qz_resource_handle_t& h) {
    post([this, rccp, h] { onRemoved(rccp, h); });
}

void EventRegistry::undefined(RMRccp* rccp, const qz_resource_handle_t* handles, uint32_t n) {
    std::vector<qz_resource_handle_t> hs(handles, handles + n);
    post([this, rccp, hs] { onUndefined(rccp, hs); });
}

}  // namespace nimba::wbx
