// The query of many resources in one request (see resource_query.h).
//
// Two ways to the same answer:
//   - the class read: the class reads the asked persistent attributes of every selected
//     resource in one pass of its table (RMRccp::readResourceRows), encoded as they are visited;
//     then, outside the table's lock, each resource is looked up and reserved, its dynamic
//     values taken as it keeps them (RMRcp::currentDynamicValue, or readDynamic for the ones it
//     does not keep) and its row written from the encoded bytes;
//   - the per-resource read, for a class that cannot read so and for the resources of a class
//     read that need their own handlers (an attribute their variety lacks, a handle of the list
//     without row): the class's own listing, then each resource's getAttributeValues and
//     readDynamic.
// Either way a resource removed between the listing (or the table's pass) and its reading is
// left out of a selection's answer, and a handle of the list naming none answers MC_ERSRC_GONE.
#include "resource_query.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "event_registry.h"
#include "handler_calls.h"
#include "mc/mc.h"
#include "piece_crew.h"
#include "qz/values.h"
#include "rm/rm.h"

namespace nimba::wbx {

using namespace ostrel_rmf;

namespace {

// Rows are handed on in batches of about this many encoded bytes, or of this many rows; the
// first batch holds at most kFirstBatchRows, so that the first rows go on at once.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchRows = 2048;
constexpr size_t kFirstBatchRows = 256;
// A class read visits its table this many rows at a time, the first piece as many as the
// first batch holds.
constexpr size_t kPieceRows = 1024;
constexpr size_t kFirstPieceRows = kFirstBatchRows;

// One named attribute of the request: a persistent or a dynamic resource attribute, and its
// place among the ids of its kind.
struct Column {
    std::string name;
    bool dynamic = false;
    int32_t id = -1;
    size_t slot = 0;
};

// What the request asks, each id once per kind in the order first asked.
struct Asked {
    std::vector<Column> columns;
    std::vector<int32_t> persIds, dynIds;
};

// The request's names as columns; an error for a name that is no resource attribute.
ErrorInfo askedOf(const RMClassDefinitions& d, const Request& q, Asked* a) {
    for (const auto& n : q.names) {
        Column c;
        c.name = n;
        c.id = indexOf(d.persResAttrs, d.persResAttrCount, n);
        if (c.id < 0) {
            c.dynamic = true;
            c.id = indexOf(d.dynResAttrs, d.dynResAttrCount, n);
        }
        if (c.id < 0) {
            return errorOf(
                RM_COMMON_ERR_BAD_ATTR_ID,
                "The attribute " + n + " is not defined for the class " + q.className + ".");
        }
        std::vector<int32_t>& ids = c.dynamic ? a->dynIds : a->persIds;
        auto at = std::find(ids.begin(), ids.end(), c.id);
        c.slot = static_cast<size_t>(at - ids.begin());
        if (at == ids.end()) ids.push_back(c.id);
        a->columns.push_back(std::move(c));
    }
    return {};
}

// Where rows are written: beginRow and its attributes on writer(), then rowDone().
class RowOut {
  public:
    virtual ~RowOut() = default;
    RowsWriter& writer() { return writer_; }
    virtual void rowDone() = 0;

  protected:
    RowsWriter writer_;
};

// The rows written so far, handed on a batch at a time.
class Batches : public RowOut {
  public:
    explicit Batches(const std::function<void(std::string&&)>& emit) : emit_(emit) {}
    // After each row: a full batch goes.
    void rowDone() override {
        if (full(writer_.size(), writer_.rows())) flush();
    }
    void flush() {
        if (writer_.rows() == 0) return;
        emit_(writer_.release());
        ++batches_;
    }
    // The rows of a piece written elsewhere (rows and marks: the end of each), as if each had
    // been written here: the same batches go.
    void take(const RowsWriter& rows, const std::vector<RowsWriter::Mark>& ends) {
        RowsWriter::Mark from, last;
        size_t size = writer_.size();
        uint32_t count = writer_.rows();
        for (const RowsWriter::Mark& end : ends) {
            size += (end.handles - last.handles) + (end.bodies - last.bodies);
            last = end;
            if (full(size, ++count)) {
                writer_.appendRows(rows, from, end);
                flush();
                from = end;
                size = writer_.size();
                count = 0;
            }
        }
        writer_.appendRows(rows, from, last);
    }

  private:
    // The first batch is cut short, so that the first rows go on at once.
    bool full(size_t size, uint32_t rows) const {
        return size >= kBatchBytes || rows >= (batches_ == 0 ? kFirstBatchRows : kBatchRows);
    }
    const std::function<void(std::string&&)>& emit_;
    size_t batches_ = 0;  // emitted so far
};

// The rows of one piece, written on a thread of the crew, kept with the end of each.
class PieceRows : public RowOut {
  public:
    void rowDone() override { ends_.push_back(writer_.mark()); }
    const RowsWriter& rows() const { return writer_; }
    const std::vector<RowsWriter::Mark>& ends() const { return ends_; }

  private:
    std::vector<RowsWriter::Mark> ends_;
};

void writeGone(RowOut& out, const qz_resource_handle_t& h) {
    ErrorInfo gone = errorOf(MC_ERSRC_GONE, "The resource is not defined.");
    out.writer().beginRow(h, &gone, 0);
    out.rowDone();
}

// A reserved resource, let go at the end of the scope at the latest.
class Held {
  public:
    explicit Held(RMRcp* rcp) : rcp_(rcp) {}
    ~Held() { letGo(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    RMRcp* get() const { return rcp_; }
    void letGo() {
        if (rcp_ != nullptr) rcp_->unreserve();
        rcp_ = nullptr;
    }

  private:
    RMRcp* rcp_;
};

// ---- the per-resource read ------------------------------------------------------------------

// One resource as its handlers answer it.
struct HandlerRead {
    std::optional<ErrorInfo> error;
    std::map<int32_t, OwnedValue> pers, dyn;
};

HandlerRead readThroughHandlers(RMRcp* rcp, const Asked& a, EventRegistry& events) {
    HandlerRead r;
    try {
        if (!a.persIds.empty()) {
            auto els = collect<RMAttributeValueResponse>([&](RMAttributeValueResponse* resp) {
                rcp->getAttributeValues(resp, a.persIds.data(),
                                        static_cast<uint32_t>(a.persIds.size()));
            });
            if (!els) {
                r.error = errorOf(MC_ENOT_RESPONDING,
                                  "The resource did not answer its attributes in time.");
            } else {
                for (auto& e : *els) {
                    if (e.op == RMResponseOp::Values) {
                        for (auto& v : e.values) {
                            qz_data_type_t t = v.value.type();
                            r.pers[v.id] = OwnedValue::adopt(t, v.value.release());
                        }
                    } else if (e.error && !r.error) {
                        r.error = fromRecord(e.error.get());
                    }
                }
            }
        }
        r.dyn = events.readDynamic(rcp, a.dynIds);
    } catch (const std::exception& ex) {
        cu_error_t* err = RMMapExceptionToError(ex);
        if (!r.error) r.error = err ? fromRecord(err) : errorOf(65537, ex.what());
        cu_rel_error_1(err);
    }
    return r;
}

void writeHandlerRead(RowOut& out, const qz_resource_handle_t& h, const Asked& a,
                      const HandlerRead& r) {
    uint32_t n = 0;
    for (const auto& c : a.columns) n += (c.dynamic ? r.dyn : r.pers).count(c.id) ? 1 : 0;
    RowsWriter& w = out.writer();
    w.beginRow(h, r.error ? &*r.error : nullptr, n);
    for (const auto& c : a.columns) {
        const auto& from = c.dynamic ? r.dyn : r.pers;
        auto it = from.find(c.id);
        if (it != from.end()) w.attr(c.name, c.id, it->second.type(), it->second.value());
    }
    out.rowDone();
}

// Reads rcp (reserved by the caller, who unreserves it) through its handlers and writes its
// row, unless it was removed meanwhile from a selection's answer.
void readAndWrite(RMRcp* rcp, const qz_resource_handle_t& h, bool byList, const Asked& a,
                  EventRegistry& events, RowOut& out) {
    HandlerRead r = readThroughHandlers(rcp, a, events);
    // Removed while it was read: as if removed before.
    if (rcp->isDeleted() && !byList) return;
    writeHandlerRead(out, h, a, r);
}

// The handles the class's own listing answers for the request's selection (every resource
// without one), or the listing's error.
ErrorInfo listed(RMRccp* rccp, const Request& q, std::vector<qz_resource_handle_t>* out) {
    auto els = collect<RMEnumResourcesResponse>([&](RMEnumResourcesResponse* r) {
        if (q.select && !q.select->empty()) {
            rccp->enumerateSelectResources(r, q.select->c_str());
        } else {
            rccp->enumerateResources(r);
        }
    });
    if (!els) {
        return errorOf(MC_ENOT_RESPONDING,
                       "The class " + q.className + " did not list its " + "resources in time.");
    }
    for (auto& e : *els) {
        if (e.op == RMResponseOp::AddHandle && e.hasHandle) {
            out->push_back(e.handle);
        } else if (e.error) {
            return fromRecord(e.error.get());
        }
    }
    return {};
}

ErrorInfo queryEach(RMRccp* rccp, const Request& q, const Asked& a, EventRegistry& events,
                    Batches& out) {
    const bool byList = !q.handles.empty();
    std::vector<qz_resource_handle_t> handles;
    if (byList) {
        handles = q.handles;
    } else if (ErrorInfo e = listed(rccp, q, &handles); e.errnum != 0) {
        return e;
    }
    for (const auto& h : handles) {
        Held rcp(rccp->findAndReserveRcp(&h));
        if (rcp.get() == nullptr) {
            // Gone since the listing: it is not listed. A handle asked for by name is answered.
            if (byList) writeGone(out, h);
            continue;
        }
        readAndWrite(rcp.get(), h, byList, a, events, out);
    }
    return {};
}

// ---- the class read -------------------------------------------------------------------------

// The dynamic values of one resource, encoded, by slot of Asked::dynIds.
class DynamicValues {
  public:
    explicit DynamicValues(size_t n) : spans_(n) {}
    void clear() {
        values_.release();
        for (auto& s : spans_) s.reset();
    }
    void put(size_t slot, qz_data_type_t type, const qz_value_t& v) {
        size_t begin = values_.size();
        values_.value(type, v);
        spans_[slot] = {begin, values_.size()};
    }
    bool has(size_t slot) const { return spans_[slot].has_value(); }
    std::string_view value(size_t slot) const {
        return std::string_view(values_.buffer())
            .substr(spans_[slot]->first, spans_[slot]->second - spans_[slot]->first);
    }

  private:
    codec::Writer values_;
    std::vector<std::optional<std::pair<size_t, size_t>>> spans_;
};

// The dynamic values of rcp: those it keeps current, then the others as it answers them while
// monitored. An exception drops them all and is the row's error.
std::optional<ErrorInfo> readDynamicValues(RMRcp* rcp, const RMClassDefinitions& d,
                                           const Asked& a, EventRegistry& events,
                                           DynamicValues* out) {
    out->clear();
    try {
        std::vector<int32_t> ask;
        for (size_t s = 0; s < a.dynIds.size(); ++s) {
            const int32_t id = a.dynIds[s];
            const qz_data_type_t type = d.dynResAttrs[id].data_type;
            if (!rcp->currentDynamicValue(id, [&](const qz_value_t& v) { out->put(s, type, v); }))
                ask.push_back(id);
        }
        if (!ask.empty()) {
            for (auto& [id, v] : events.readDynamic(rcp, ask)) {
                size_t s = static_cast<size_t>(
                    std::find(a.dynIds.begin(), a.dynIds.end(), id) - a.dynIds.begin());
                if (s < a.dynIds.size()) out->put(s, v.type(), v.value());
            }
        }
    } catch (const std::exception& ex) {
        out->clear();
        cu_error_t* err = RMMapExceptionToError(ex);
        ErrorInfo e = err ? fromRecord(err) : errorOf(65537, ex.what());
        cu_rel_error_1(err);
        return e;
    }
    return std::nullopt;
}

// Whether rcp's variety has every asked persistent attribute (the class's pass read them for
// any resource; the handlers answer an error for an attribute the variety lacks).
bool varietyHasAll(RMRcp* rcp, const RMClassDefinitions& d, const Asked& a) {
    for (int32_t id : a.persIds) {
        if (!RMVarietyHas(d.persResAttrs[id].variety_mask, rcp->getResourceVariety())) return false;
    }
    return true;
}

// One piece of a class read: its rows as the pass visited them, their persistent values
// encoded.
struct Piece {
    struct Visited {
        qz_resource_handle_t handle;
        bool hasRow;
        size_t firstEnd;  // the first of its persistent values' ends in ends
    };
    std::vector<Visited> rows;
    codec::Writer values;
    std::vector<size_t> ends;

    // The encoded persistent value k of a row.
    std::string_view value(const Visited& r, size_t k) const {
        size_t end = ends[r.firstEnd + k];
        size_t begin = r.firstEnd + k == 0 ? 0 : ends[r.firstEnd + k - 1];
        return std::string_view(values.buffer()).substr(begin, end - begin);
    }
};

// The pieces after the first of a long read, each written on the crew into rows of its own,
// then moved into the batches in the read's order by whichever thread completes the piece
// that is next in turn. A failure drops the pieces after it; finish() answers it.
class Pipeline {
  public:
    explicit Pipeline(Batches& out) : out_(out) {}
    ~Pipeline() { waitAll(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Runs work on the crew; the rows it writes follow those of the work handed before.
    void hand(std::function<void(PieceRows&)> work) {
        auto slot = std::make_shared<Slot>();
        {
            nimba::MutexLock lock(mutex_);
            slots_.push_back(slot);
            ++outstanding_;
        }
        PieceCrew::shared().post([this, slot, work = std::move(work)] {
            try {
                work(slot->rows);
            } catch (...) {
                slot->error = std::current_exception();
            }
            completed(*slot);
        });
    }
    // Whether a handed piece failed (the rest of the read is of no use).
    bool failed() {
        nimba::MutexLock lock(mutex_);
        return failure_ != nullptr;
    }
    // Waits until every handed piece is done and its rows taken; throws the first failure.
    void finish() {
        waitAll();
        std::exception_ptr failure;
        {
            nimba::MutexLock lock(mutex_);
            failure = failure_;
        }
        if (failure) std::rethrow_exception(failure);
    }
    // Waits until every handed piece is done and its rows taken or dropped.
    void waitAll() {
        nimba::MutexLock lock(mutex_);
        idle_.wait(mutex_, [this]() REQUIRES(mutex_) { return outstanding_ == 0; });
    }

  private:
    struct Slot {
        PieceRows rows;
        std::exception_ptr error;
        bool done = false;  // under mutex_
    };

    void completed(Slot& done) {
        nimba::UniqueLock lock(mutex_);
        done.done = true;
        if (emitting_) return;  // the thread taking rows comes to it
        emitting_ = true;
        while (!slots_.empty() && slots_.front()->done) {
            std::shared_ptr<Slot> next = std::move(slots_.front());
            slots_.pop_front();
            const bool skip = failure_ != nullptr;
            lock.unlock();
            std::exception_ptr error = next->error;
            if (!skip && !error) {
                try {
                    out_.take(next->rows.rows(), next->rows.ends());
                } catch (...) {
                    error = std::current_exception();
                }
            }
            next.reset();
            lock.lock();
            if (error && failure_ == nullptr) failure_ = error;
            --outstanding_;
        }
        emitting_ = false;
        if (outstanding_ == 0) idle_.notify_all();
    }

    Batches& out_;  // only by the thread taking rows (emitting_)
    nimba::Mutex mutex_;
    nimba::CondVar idle_;
    std::deque<std::shared_ptr<Slot>> slots_ GUARDED_BY(mutex_);  // handed, rows not taken yet
    size_t outstanding_ GUARDED_BY(mutex_) = 0;
    bool emitting_ GUARDED_BY(mutex_) = false;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
};

// The class read's sink: each piece's rows with their persistent values, encoded as they are
// visited (under the table's lock, so nothing else is called then); at the end of the piece,
// outside the lock, each row's resource is reserved, its dynamic values read and its row
// written, so that a piece's rows go on while the next piece is read. The first piece is
// written by the request's thread; later ones (a long read) on the crew, several at once.
class ClassRows : public RMRowSink {
  public:
    ClassRows(RMRccp* rccp, const Asked& a, const Request& q, EventRegistry& events, Batches& out)
        : rccp_(rccp), defs_(rccp->getClassDefinitions()), asked_(a), request_(q),
          byList_(!q.handles.empty()), events_(events), out_(out),
          piece_(std::make_unique<Piece>()), pipeline_(out) {}

    void row(const qz_resource_handle_t& handle, const qz_value_t* const values[]) override {
        Piece& p = *piece_;
        p.rows.push_back({handle, true, p.ends.size()});
        for (size_t k = 0; k < asked_.persIds.size(); ++k) {
            qz_value_t zero{};
            p.values.value(defs_.persResAttrs[asked_.persIds[k]].data_type,
                           values[k] != nullptr ? *values[k] : zero);
            p.ends.push_back(p.values.size());
        }
    }
    void noRow(uint32_t index) override {
        Piece& p = *piece_;
        p.rows.push_back({request_.handles[index], false, p.ends.size()});
        for (size_t k = 0; k < asked_.persIds.size(); ++k) p.ends.push_back(p.values.size());
    }
    void endOfPiece() override;
    // After the last piece: waits for the pieces on the crew; throws what one of them threw.
    void finish() { pipeline_.finish(); }
    // Waits for the pieces on the crew, whatever they did.
    void settle() { pipeline_.waitAll(); }

    // Whether a row was written already (a failure after that cannot be answered another way).
    bool wroteAny() const { return wroteAny_.load(); }

  private:
    using Visited = Piece::Visited;
    void writePiece(const Piece& p, RowOut& out);
    void write(const Piece& p, const Visited& r, Held& rcp, DynamicValues& dyn, RowOut& out);

    RMRccp* rccp_;
    const RMClassDefinitions& defs_;
    const Asked& asked_;
    const Request& request_;
    const bool byList_;
    EventRegistry& events_;
    Batches& out_;
    std::unique_ptr<Piece> piece_;  // the piece being visited
    size_t pieces_ = 0;             // pieces ended so far
    std::atomic<bool> wroteAny_{false};
    Pipeline pipeline_;  // last: waited for before the rest goes
};

void ClassRows::endOfPiece() {
    std::unique_ptr<Piece> p = std::exchange(piece_, std::make_unique<Piece>());
    if (pieces_++ == 0) {
        // The first piece goes on at once; a read of one piece starts no other thread.
        writePiece(*p, out_);
        return;
    }
    if (pipeline_.failed()) pipeline_.finish();  // throws: the rest is of no use
    std::shared_ptr<const Piece> piece(std::move(p));
    pipeline_.hand([this, piece](PieceRows& out) { writePiece(*piece, out); });
}

void ClassRows::writePiece(const Piece& p, RowOut& out) {
    // The rows' resources are reserved a few dozen at once (one look-up under the class's lock
    // for each group), and each is let go once its row is written (or on the way out of an
    // exception); a small group's objects are still in the cache when their rows are written.
    constexpr size_t kGroup = 64;
    struct Reserved {
        std::vector<RMRcp*> rcps;
        ~Reserved() {
            for (RMRcp* rcp : rcps) {
                if (rcp != nullptr) rcp->unreserve();
            }
        }
    } reserved;
    std::vector<qz_resource_handle_t> handles;
    DynamicValues dyn(asked_.dynIds.size());
    for (size_t first = 0; first < p.rows.size(); first += kGroup) {
        const size_t n = std::min(kGroup, p.rows.size() - first);
        handles.clear();
        for (size_t i = 0; i < n; ++i) handles.push_back(p.rows[first + i].handle);
        reserved.rcps = rccp_->findAndReserveRcps(handles.data(), n);
        for (size_t i = 0; i < n; ++i) {
            Held rcp(std::exchange(reserved.rcps[i], nullptr));
            write(p, p.rows[first + i], rcp, dyn, out);
        }
    }
}

void ClassRows::write(const Piece& p, const Visited& r, Held& rcp, DynamicValues& dyn,
                      RowOut& out) {
    wroteAny_.store(true);
    // Removed since the pass: as a lookup now would, it finds nothing.
    if (rcp.get() != nullptr && rcp.get()->isDeleted()) rcp.letGo();
    if (rcp.get() == nullptr) {
        // A row without a resource object: not listed (the class lists what it holds).
        if (byList_) writeGone(out, r.handle);
        return;
    }
    if (!r.hasRow || !varietyHasAll(rcp.get(), defs_, asked_)) {
        readAndWrite(rcp.get(), r.handle, byList_, asked_, events_, out);
        return;
    }
    std::optional<ErrorInfo> error = readDynamicValues(rcp.get(), defs_, asked_, events_, &dyn);
    const bool gone = rcp.get()->isDeleted();
    rcp.letGo();
    // Removed while it was read: as if removed before.
    if (gone && !byList_) return;
    uint32_t n = 0;
    for (const auto& c : asked_.columns) n += !c.dynamic || dyn.has(c.slot) ? 1 : 0;
    RowsWriter& w = out.writer();
    w.beginRow(r.handle, error ? &*error : nullptr, n);
    for (const auto& c : asked_.columns) {
        if (!c.dynamic) {
            w.encodedAttr(c.name, c.id, p.value(r, c.slot));
        } else if (dyn.has(c.slot)) {
            w.encodedAttr(c.name, c.id, dyn.value(c.slot));
        }
    }
    out.rowDone();
}

// The class read; false (nothing written) when the class cannot read so.
bool queryByClass(RMRccp* rccp, const Request& q, const Asked& a, EventRegistry& events,
                  Batches& out) {
    ClassRows rows(rccp, a, q, events, out);
    RMRowRead read;
    read.select = q.select ? q.select->c_str() : nullptr;
    if (!q.handles.empty()) {
        read.handles = q.handles.data();
        read.handleCount = static_cast<uint32_t>(q.handles.size());
    }
    read.ids = a.persIds.data();
    read.idCount = static_cast<uint32_t>(a.persIds.size());
    read.pieceRows = static_cast<uint32_t>(kPieceRows);
    read.firstPieceRows = static_cast<uint32_t>(kFirstPieceRows);
    try {
        if (!rccp->readResourceRows(read, rows)) return false;
        rows.finish();
        return true;
    } catch (const std::exception&) {
        // Before any row, the per-resource read answers what the class's own listing answers.
        rows.settle();
        if (rows.wroteAny()) throw;
        return false;
    }
}

}  // namespace

ErrorInfo queryResources(RMRccp* rccp, const Request& q, EventRegistry& events,
                         const std::function<void(std::string&&)>& emit) {
    Asked a;
    if (ErrorInfo e = askedOf(rccp->getClassDefinitions(), q, &a); e.errnum != 0) return e;
    Batches out(emit);
    ErrorInfo end;
    if (!queryByClass(rccp, q, a, events, out)) end = queryEach(rccp, q, a, events, out);
    out.flush();
    return end;
}

}  // namespace nimba::wbx
