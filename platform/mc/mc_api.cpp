// The C calls of libqz_mc: each builds a request, lets the session carry it, and turns the
// answer's elements into the response records of mc/mc.h inside one ResponseArena. A call that
// got no answer sets the thread's error record and returns its result; no exception leaves.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action_groups.h"
#include "cu/cu.h"
#include "mc/mc.h"
#include "response_arena.h"
#include "response_errors.h"
#include "session.h"

namespace nimba::mc {

using wbx::ElementOp;
using wbx::Op;

namespace {

// Sets the thread's error record and hands rc back, so that a caller can write "return fail(...)".
// The text goes in as the argument of "%1$s", not as the format itself, so a percent sign in a
// daemon's message or a class name is not taken for a conversion.
int fail(int rc, const std::string& why) {
    cu_set_error_1(rc, nullptr, "qzmc.cat", 1, rc, "%1$s", why.c_str());
    return rc;
}

// Moves the values of in to the response: afterwards in still has its names and ids, but its
// values belong to the arena. The caller provides room for in.size() records at out.
void fillAttrs(ResponseArena& a, std::vector<wbx::Attr>& in, mc_attribute_t* out) {
    for (size_t i = 0; i < in.size(); ++i) {
        out[i].mc_at_name = a.str(in[i].name);
        out[i].mc_at_id = in[i].id;
        // The type has to be read before the next line moves the value away.
        out[i].mc_at_dtype = in[i].value.type();
        out[i].mc_at_value = a.adopt(std::move(in[i].value));
    }
}

// Builds request attributes from the caller's array. Each value is deep-copied because an
// OwnedValue frees what it points to, and the originals stay the caller's. A NULL name is sent as
// an empty string, and a count of 0 never touches attrs, which may then be NULL.
std::vector<wbx::Attr> toAttrs(const mc_attribute_t* attrs, uint32_t count) {
    std::vector<wbx::Attr> out;
    for (uint32_t i = 0; i < count; ++i) {
        wbx::Attr at;
        at.name = attrs[i].mc_at_name != nullptr ? attrs[i].mc_at_name : "";
        at.id = attrs[i].mc_at_id;
        at.value = wbx::OwnedValue::copyOf(attrs[i].mc_at_dtype, attrs[i].mc_at_value);
        out.push_back(std::move(at));
    }
    return out;
}

// A deep copy of optional structured data for a request; NULL gives an empty value of type
// QZ_NONE. The const_cast serves the union's pointer type, and copyOf takes the value by const
// reference.
wbx::OwnedValue sdValue(const qz_structured_data_t* sd) {
    if (sd == nullptr) return {};
    qz_value_t v;
    v.ptr_sd = const_cast<qz_structured_data_t*>(sd);
    return wbx::OwnedValue::copyOf(QZ_SD_PTR, v);
}

// The caller's input lent to a request without a copy (an action's input can be a list of
// thousands of names): the request is encoded while the lender lives, and the input goes back
// to the caller, never freed here.
class LentInput {
  public:
    // The request must outlive this object, and nothing else may assign q.input in the meantime:
    // assigning would free the caller's data, and the destructor would then release something that
    // was not lent.
    LentInput(wbx::Request& q, const qz_structured_data_t* sd) : q_(q) {
        if (sd == nullptr) return;
        qz_value_t v;
        v.ptr_sd = const_cast<qz_structured_data_t*>(sd);
        q_.input = wbx::OwnedValue::adopt(QZ_SD_PTR, v);
    }
    // Runs on every way out of the calling function, exceptions included, and before the request
    // declared outside it is destroyed. Without the release, the request's destructor would free
    // the caller's input.
    ~LentInput() { q_.input.release(); }
    LentInput(const LentInput&) = delete;
    LentInput& operator=(const LentInput&) = delete;

  private:
    wbx::Request& q_;
};

// Runs body, turning exceptions into results.
template <typename F>
int guarded(F&& body) {
    // The handlers go from special to general: std::bad_alloc is itself a std::exception, so the
    // last handler placed first would turn a lack of memory into MC_EPROTO. The body's own
    // results, such as those of fail(), pass through unchanged.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(MC_ENOMEM, "out of memory");
    } catch (const codec::EncodeError& e) {
        return fail(MC_EINVAL, std::string("the request cannot be encoded: ") + e.what());
    } catch (const std::exception& e) {
        return fail(MC_EPROTO, e.what());
    }
}

// Looks up the session and makes the call.
int exchange(mc_sess_hndl_t session, wbx::Request& q, Answer* answer,
             std::shared_ptr<Session>* held = nullptr, mc_event_cb_2_t cb = nullptr,
             void* arg = nullptr, Session::ElementTake take = nullptr,
             codec::ValueMemory* memory = nullptr) {
    // The shared pointer keeps the session object alive for the whole call, even when another
    // thread ends the session and removes it from the table meanwhile. When the lookup finds
    // nothing, sessionEnded separates a handle whose session is over (MC_ESESSENDED) from one that
    // is not an open session (MC_EINVAL).
    auto s = findSession(session);
    if (!s && sessionEnded(session)) return fail(MC_ESESSENDED, "the session has ended");
    if (!s) return fail(MC_EINVAL, "not an open session");
    std::string why;
    // MC_OK here means that an answer arrived, not that the request succeeded: the daemon's own
    // error is in answer->end, and each caller decides whether it becomes a result code or goes
    // into the response. take, when given, sees the elements as they arrive, and memory is where
    // their data values are made.
    int rc = s->call(q, answer, &why, cb, arg, std::move(take), memory);
    if (rc != MC_OK) return fail(rc, why);
    if (held) *held = s;
    return MC_OK;
}

int queryCommon(mc_sess_hndl_t session, mc_query_rsp_t** response, wbx::Request& q,
                const char** names, uint32_t count) {
    // The arguments are checked before *response is touched, so bad arguments leave it as it was;
    // from the next step on, a failing call leaves it nullptr. names may be NULL when count is 0.
    if (response == nullptr || (count > 0 && names == nullptr)) {
        return fail(MC_EINVAL, "bad arguments");
    }
    *response = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) return fail(MC_EINVAL, "a NULL attribute name");
        q.names.emplace_back(names[i]);
    }
    Answer ans;
    if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
    // The arena owns everything built from here on. A return or an exception before release()
    // gives the caller nothing to free; after release() the caller owns the response and frees it
    // with mc_free_response_1.
    ResponseArena a;
    auto* r = static_cast<mc_query_rsp_t*>(a.root(sizeof(mc_query_rsp_t), 1));
    if (q.hasHandle) r->mc_rsrc_hndl = q.handle;
    size_t n = 0;
    // Values may come in several elements, so they are counted first and then written into one
    // array. With elements of 3 and 2 attributes, n is 5 and the second element is written from
    // index 3, the value of mc_attr_count at that point. The count is not set beforehand: it
    // relies on the root being zeroed.
    for (auto& e : ans.elements) n += e.op == ElementOp::Values ? e.attrs.size() : 0;
    r->mc_attrs = static_cast<mc_attribute_t*>(a.alloc(sizeof(mc_attribute_t) * n));
    for (auto& e : ans.elements) {
        if (e.op == ElementOp::Values) {
            fillAttrs(a, e.attrs, r->mc_attrs + r->mc_attr_count);
            r->mc_attr_count += static_cast<uint32_t>(e.attrs.size());
        } else if (e.error) {
            setFirstError(a, &r->mc_error, *e.error);
        }
    }
    // The errors of elements are offered before the error of the end, so that a specific one takes
    // precedence over the request's general one. okError comes last because it completes a record
    // that has no error.
    setFirstError(a, &r->mc_error, ans.end);
    okError(a, &r->mc_error);
    *response = static_cast<mc_query_rsp_t*>(a.release());
    return MC_OK;
}

// The rows of a query of many resources, written straight from the Rows blobs into the
// response's memory as each blob arrives: the records into one block grown by each blob's row
// count, names kept once per response, strings copied once.
class QueryRows {
  public:
    // The arena must outlive this object, which holds pointers into it: the block of records, the
    // kept names and the shared empty string.
    explicit QueryRows(ResponseArena& a) : a_(a) {}
    // Takes one Rows blob; a blob that cannot be read is remembered as the query's failure.
    void add(std::string_view blob) {
        // After a failure the remaining blobs of the answer are skipped: the whole query is going
        // to fail, and the caller learns why from unreadable() once the exchange is over.
        if (unreadable_) return;
        try {
            wbx::RowsReader rows(blob);
            const size_t more = rows.count();
            // Grows once per blob for all its rows: 100 rows held and a blob of 50 make room for
            // 150. The block may move, so rows_ is replaced and references to records are taken
            // only after this.
            rows_ = static_cast<mc_query_rsp_t*>(a_.grow(rows_, sizeof(mc_query_rsp_t) * count_,
                                                         sizeof(mc_query_rsp_t) * (count_ + more)));
            // One object serves all rows, since nextRow resets it for a row without an error.
            std::optional<wbx::ErrorInfo> error;
            for (uint32_t i = 0; i < more; ++i) {
                mc_query_rsp_t& one = rows_[count_];
                uint32_t n = 0;
                rows.nextRow(&one.mc_rsrc_hndl, &error, &n);
                if (error) fillError(a_, &one.mc_error, *error);
                // A record's message should not be NULL. Rows without an error message share one
                // empty string, instead of each taking memory for its own.
                if (one.mc_error.mc_error_msg == nullptr) one.mc_error.mc_error_msg = empty();
                one.mc_attrs = static_cast<mc_attribute_t*>(a_.alloc(sizeof(mc_attribute_t) * n));
                for (uint32_t k = 0; k < n; ++k) {
                    mc_attribute_t& at = one.mc_attrs[k];
                    std::string_view name;
                    qz_value_t value;
                    std::optional<std::string_view> text;
                    rows.nextAttr(&name, &at.mc_at_id, &at.mc_at_dtype, &value, &text);
                    at.mc_at_name = nameOf(name);
                    // Only a non-NULL string comes as text, and it is a view of the blob, so it
                    // must be copied. A NULL string takes the other branch with a zeroed value, as
                    // do values of other types.
                    if (text) {
                        at.mc_at_value.ptr_char = a_.str(*text);
                    } else {
                        // The decoded value is malloc'd and belongs to this code, so an OwnedValue
                        // holds it until the arena takes it over.
                        at.mc_at_value = a_.adopt(wbx::OwnedValue::adopt(at.mc_at_dtype, value));
                    }
                    ++one.mc_attr_count;
                }
                // Counted only after its attributes are complete, so count_ covers whole rows even
                // when decoding stops in the middle of one.
                ++count_;
            }
            // Bytes left over after the last row also make the blob unreadable, even though every
            // row in it was decoded.
            rows.finish();
        } catch (const codec::DecodeError& x) {
            // The failure is stored as text instead of thrown on, because add() runs inside the
            // session's call while the answer is still being received.
            unreadable_ = std::string("unreadable rows: ") + x.what();
        } catch (const std::bad_alloc&) {
            unreadable_ = "no memory for the rows";
        }
    }
    const std::optional<std::string>& unreadable() const { return unreadable_; }
    // Every row into the response.
    void finish(mc_query_list_rsp_t* r) {
        // When no blob came, rows_ is still nullptr; the response then gets a pointer into its own
        // memory together with a count of 0.
        r->mc_rsrcs = count_ > 0 ? rows_ : static_cast<mc_query_rsp_t*>(a_.alloc(1));
        r->mc_count = static_cast<uint32_t>(count_);
    }

  private:
    // Made on first use, so a response in which every row has a message does not pay for it.
    char* empty() {
        if (empty_ == nullptr) empty_ = a_.str("");
        return empty_;
    }
    // A response names a few attributes over and over.
    char* nameOf(std::string_view name) {
        // A linear search is enough for the handful of names in one query: 1000 rows of 3
        // attributes keep 3 strings, not 3000. Records therefore share name pointers, and changing
        // a name in one record changes it in the others.
        for (auto& [seen, kept] : names_) {
            if (seen == name) return kept;
        }
        char* kept = a_.str(name);
        // The key views the kept copy, not the name passed in, which points into a blob that is
        // gone by the time the next one is searched.
        names_.emplace_back(std::string_view(kept, name.size()), kept);
        return kept;
    }
    ResponseArena& a_;
    char* empty_ = nullptr;
    std::vector<std::pair<std::string_view, char*>> names_;
    mc_query_rsp_t* rows_ = nullptr;  // a block of the response
    size_t count_ = 0;                // rows decoded into it
    std::optional<std::string> unreadable_;
};

// A query of many resources; byList: of q.handles (none: nothing to ask), else by q.select.
int queryListCommon(mc_sess_hndl_t session, mc_query_list_rsp_t** response, wbx::Request& q,
                    bool byList, const char* className, const char** names, uint32_t count) {
    // className is checked here for both callers, while the list of handles is checked by the
    // caller that has one. As in queryCommon, *response is reset only once the arguments are
    // accepted.
    if (response == nullptr || className == nullptr || (count > 0 && names == nullptr)) {
        return fail(MC_EINVAL, "bad arguments");
    }
    *response = nullptr;
    q.op = Op::QueryResources;
    q.className = className;
    for (uint32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) return fail(MC_EINVAL, "a NULL attribute name");
        q.names.emplace_back(names[i]);
    }
    // The arena comes before the rows because they write into it during the exchange; on an early
    // return its destructor drops the rows received so far.
    ResponseArena a;
    QueryRows rows(a);
    Answer ans;
    wbx::ErrorInfo end;
    // An empty list is answered here with no rows and no error, without looking at the session.
    // Sent on, it would be the very request that a select query without a selection makes, which
    // asks for the whole class.
    if (!byList || !q.handles.empty()) {
        // The rows are decoded as they come, while the rest of them is on its way.
        auto take = [&rows](const wbx::ElementView& e) {
            // Returning false declines an element; those not taken here are looked at in
            // ans.elements after the exchange.
            if (e.op != ElementOp::Rows) return false;
            rows.add(e.blob);
            return true;
        };
        if (int rc = exchange(session, q, &ans, nullptr, nullptr, nullptr, take, &a); rc != MC_OK)
            return rc;
        // Checked after the exchange, since take has no way to report a blob that could not be
        // read: it accepts the element and add() remembers the failure.
        if (rows.unreadable()) return fail(MC_EPROTO, *rows.unreadable());
        // The first element error with a nonzero errnum wins, and the error of the end counts only
        // when there is none. With element errors 0, 5 and 7 and an end error 9, the response
        // reports 5.
        for (auto& e : ans.elements) {
            if (e.error && end.errnum == 0) end = std::move(*e.error);
        }
        if (end.errnum == 0) end = std::move(ans.end);
    }
    // The root is made only now, after the rows: they are a separate block of the same arena, and
    // finish() links them in.
    auto* r = static_cast<mc_query_list_rsp_t*>(a.root(sizeof(mc_query_list_rsp_t), 1));
    // Filled even when errnum is 0, so that whatever text came with a successful end is carried
    // over too.
    fillError(a, &r->mc_error, end);
    okError(a, &r->mc_error);
    rows.finish(r);
    *response = static_cast<mc_query_list_rsp_t*>(a.release());
    return MC_OK;
}

int setCommon(mc_sess_hndl_t session, mc_set_rsp_t** response, wbx::Request& q,
              const mc_attribute_t* attrs, uint32_t count) {
    // Checked before toAttrs, which reads attrs[0] as soon as count is not 0.
    if (response == nullptr || (count > 0 && attrs == nullptr)) {
        return fail(MC_EINVAL, "bad arguments");
    }
    *response = nullptr;
    q.attrs = toAttrs(attrs, count);
    Answer ans;
    if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
    ResponseArena a;
    auto* r = static_cast<mc_set_rsp_t*>(a.root(sizeof(mc_set_rsp_t), 1));
    if (q.hasHandle) r->mc_rsrc_hndl = q.handle;
    for (auto& e : ans.elements) {
        // An element may carry an error record with errnum 0, which is a success and must not
        // count as failed. With results 0, 5 and 7, mc_failed_count is 2. An error of the end is
        // reported in mc_error but not counted.
        if (e.error && e.error->errnum != 0) {
            ++r->mc_failed_count;
            setFirstError(a, &r->mc_error, *e.error);
        }
    }
    setFirstError(a, &r->mc_error, ans.end);
    okError(a, &r->mc_error);
    *response = static_cast<mc_set_rsp_t*>(a.release());
    return MC_OK;
}

int actionCommon(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                 wbx::Request& q, const char* action, const qz_structured_data_t* input) {
    // Both outputs are reset after this check, so a later failure leaves a NULL response with a
    // count of 0.
    if (response == nullptr || count == nullptr || action == nullptr) {
        return fail(MC_EINVAL, "bad arguments");
    }
    *response = nullptr;
    *count = 0;
    q.action = action;
    // Declared after the check and before the exchange: the request is encoded during the
    // exchange, when the loan must be in force. The caller must not change or free the input until
    // the call returns.
    LentInput lent(q, input);
    ResponseArena a;
    ActionGroups groups(a);
    Answer ans;
    // Results are grouped as they arrive, and their data is made directly in the arena passed as
    // memory, so the records can point at it without another copy.
    auto take = [&groups](const wbx::ElementView& e) { return groups.take(e); };
    if (int rc = exchange(session, q, &ans, nullptr, nullptr, nullptr, take, &a); rc != MC_OK) {
        return rc;
    }
    uint32_t n = 0;
    // A nullptr means that memory ran out while grouping or finishing. An error from the action
    // itself is no failure of the call: it is in the records and the call returns MC_OK. The
    // handle is copied into the records of a resource action; a class action has none.
    if (groups.finish(q.hasHandle ? &q.handle : nullptr, ans.end, &n) == nullptr) {
        return fail(MC_ENOMEM, "out of memory");
    }
    *count = n;
    *response = static_cast<mc_action_rsp_t*>(a.release());
    return MC_OK;
}

// An answer that carries one handle result (define, undefine, validate).
template <typename Rsp>
void handleResult(ResponseArena& a, Rsp* r, Answer& ans) {
    // Elements of other kinds are skipped. A handle in the answer replaces the one already in the
    // record, which matters for an undefine, where the caller's handle was written first.
    for (auto& e : ans.elements) {
        if (e.op != ElementOp::HandleResult) continue;
        if (e.hasHandle) r->mc_rsrc_hndl = e.handle;
        if (e.error) setFirstError(a, &r->mc_error, *e.error);
    }
    setFirstError(a, &r->mc_error, ans.end);
    okError(a, &r->mc_error);
}

// Turns a definition's elements into an array and its length. An absent definition and one without
// elements look alike to the caller: in.present is not consulted, and both give a count of 0.
void fillSd(ResponseArena& a, const wbx::SdDef& in, mc_sd_def_t** out, uint32_t* n) {
    *n = static_cast<uint32_t>(in.elements.size());
    *out = static_cast<mc_sd_def_t*>(a.alloc(sizeof(mc_sd_def_t) * in.elements.size()));
    for (size_t i = 0; i < in.elements.size(); ++i) {
        (*out)[i].mc_dtype = in.elements[i].first;
        (*out)[i].mc_name = a.str(in.elements[i].second);
    }
}

}  // namespace

// Builds the event record for a callback inside an arena of its own, so each event is freed
// separately from other responses. The registration id is the caller's argument, since EventMsg
// has none, and an event that names no node is given host.
mc_event_2_t* makeEvent(const wbx::EventMsg& evIn, uint32_t regId, const std::string& host) {
    try {
        wbx::EventMsg& ev = const_cast<wbx::EventMsg&>(evIn);
        ResponseArena a;
        auto* e = static_cast<mc_event_2_t*>(a.root(sizeof(mc_event_2_t), 1));
        fillError(a, &e->mc_error, ev.error);
        e->mc_event_flags = ev.flags;
        e->mc_timestamp.tv_sec = static_cast<time_t>(ev.seconds);
        e->mc_timestamp.tv_usec = ev.microseconds;
        if (ev.hasHandle) e->mc_rsrc_hndl = ev.handle;
        e->mc_registration_id = regId;
        e->mc_attrs =
            static_cast<mc_attribute_t*>(a.alloc(sizeof(mc_attribute_t) * ev.attrs.size()));
        // This moves the attribute values out of the event, so one EventMsg can be turned into a
        // record with its values once.
        fillAttrs(a, ev.attrs, e->mc_attrs);
        e->mc_attr_count = static_cast<uint32_t>(ev.attrs.size());
        e->mc_node_name = a.str(ev.node.empty() ? host : ev.node);
        return static_cast<mc_event_2_t*>(a.release());
    } catch (const std::exception&) {
        return nullptr;  // out of memory: the event is lost, the session goes on
    }
}

}  // namespace nimba::mc

using namespace nimba;
using namespace nimba::mc;

extern "C" {

int mc_start_session_2(const qz_contact_t* contacts, uint32_t count, mc_session_opts_t options,
                       mc_sess_hndl_t* session) {
    return guarded([&] {
        if (session == nullptr) return fail(MC_EINVAL, "no session pointer");
        *session = nullptr;
        std::shared_ptr<Session> s;
        std::string why;
        // No host identity is passed here; that is the one difference from
        // mc_start_session_host_1. *session stays nullptr unless the open succeeds, and gets its
        // handle only once the session is in the table where later calls look it up.
        int rc = Session::open(contacts, count, options, nullptr, &s, &why);
        if (rc != MC_OK) return fail(rc, why);
        *session = addSession(std::move(s));
        return MC_OK;
    });
}

int mc_start_session_host_1(const qz_contact_t* contacts, uint32_t count, mc_session_opts_t options,
                            const mc_host_identity_t* identity, mc_sess_hndl_t* session) {
    return guarded([&] {
        if (session == nullptr) return fail(MC_EINVAL, "no session pointer");
        *session = nullptr;
        // The host name and the private key file are required. The public key file and the source
        // address are optional, and their fields keep their defaults when the caller gives NULL.
        if (identity == nullptr || identity->mc_host_name == nullptr ||
            identity->mc_private_key_file == nullptr) {
            return fail(MC_EINVAL, "no host identity");
        }
        HostIdentity id;
        id.host = identity->mc_host_name;
        id.privateKeyFile = identity->mc_private_key_file;
        if (identity->mc_public_key_file != nullptr)
            id.publicKeyFile = identity->mc_public_key_file;
        if (identity->mc_source_address != nullptr) id.sourceAddress = identity->mc_source_address;
        std::shared_ptr<Session> s;
        std::string why;
        int rc = Session::open(contacts, count, options, &id, &s, &why);
        if (rc != MC_OK) return fail(rc, why);
        *session = addSession(std::move(s));
        return MC_OK;
    });
}

int mc_session_identity_1(mc_sess_hndl_t session, char** identity) {
    return guarded([&] {
        if (identity == nullptr) return fail(MC_EINVAL, "bad arguments");
        *identity = nullptr;
        wbx::Request q;
        // There is no operation of its own for this: the answer to a ping carries the identity as
        // the message of its end record, with errnum 0. When errnum is not 0, the same field holds
        // the error text.
        q.op = Op::Ping;
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        if (ans.end.errnum != 0) return fail(MC_EPROTO, ans.end.msg);
        *identity = ::strdup(ans.end.msg.c_str());
        // The string is a plain strdup copy, not an arena response: the caller frees it with
        // free(), not with mc_free_response_1.
        return *identity != nullptr ? MC_OK : fail(MC_ENOMEM, "no memory");
    });
}

int mc_handle_node_name_1(mc_sess_hndl_t session, const qz_resource_handle_t* handle, char** node) {
    return guarded([&] {
        if (handle == nullptr || node == nullptr) return fail(MC_EINVAL, "bad arguments");
        *node = nullptr;
        wbx::Request q;
        q.op = Op::NodeOf;
        q.hasHandle = true;
        q.handle = *handle;
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        // As with the identity, the end's message is the result on success and the reason on
        // failure. Here a refusal is reported as MC_EINVAL, and the node name is again a strdup
        // copy for free().
        if (ans.end.errnum != 0) return fail(MC_EINVAL, ans.end.msg);
        *node = ::strdup(ans.end.msg.c_str());
        return *node != nullptr ? MC_OK : fail(MC_ENOMEM, "no memory");
    });
}

int mc_end_session_1(mc_sess_hndl_t session) {
    return guarded([&] {
        // The session leaves the table before it is ended, so a new call can no longer find it,
        // and of two threads ending the same session only one gets the pointer. Calls already
        // under way keep their own shared pointer.
        auto s = removeSession(session);
        if (!s && sessionEnded(session)) return fail(MC_ESESSENDED, "the session has ended");
        if (!s) return fail(MC_EINVAL, "not an open session");
        s->end();
        return MC_OK;
    });
}

int mc_ping_1(mc_sess_hndl_t session) {
    return guarded([&] {
        wbx::Request q;
        q.op = Op::Ping;
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        // Two things must hold: an answer came, and its end has errnum 0.
        return ans.end.errnum == 0 ? MC_OK : fail(MC_EPROTO, ans.end.msg);
    });
}

int mc_enumerate_resources_bp_1(mc_sess_hndl_t session, mc_enumerate_rsp_t** response,
                                uint32_t* count, const char* className, const char* select) {
    return guarded([&] {
        if (response == nullptr || count == nullptr || className == nullptr) {
            return fail(MC_EINVAL, "bad arguments");
        }
        *response = nullptr;
        *count = 0;
        wbx::Request q;
        q.op = Op::Enumerate;
        q.className = className;
        // A NULL select leaves the optional unset, which is different on the wire from an empty
        // selection string.
        if (select != nullptr) q.select = std::string(select);
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_enumerate_rsp_t*>(a.root(sizeof(mc_enumerate_rsp_t), 1));
        std::vector<qz_resource_handle_t> handles;
        for (auto& e : ans.elements) {
            // Handles come singly or packed many to a blob, and both kinds are gathered in order
            // of arrival. An AddHandle without a handle falls through to the error check.
            if (e.op == ElementOp::AddHandle && e.hasHandle) {
                handles.push_back(e.handle);
            } else if (e.op == ElementOp::Handles) {
                try {
                    wbx::decodeHandles(e.blob, &handles);
                } catch (const codec::DecodeError& x) {
                    // Caught here to name the handle list in the message. The handles gathered so
                    // far are dropped, since a partial list would look complete to the caller.
                    return fail(MC_EPROTO, std::string("unreadable handle list: ") + x.what());
                }
            } else if (e.error) {
                setFirstError(a, &r->mc_error, *e.error);
            }
        }
        r->mc_rsrc_hndls = static_cast<qz_resource_handle_t*>(
            a.alloc(sizeof(qz_resource_handle_t) * handles.size()));
        // mc_count serves as the write index and ends as the number of handles; it relies on the
        // root being zeroed. The separate *count below is the number of response records, which is
        // 1 however many handles there are.
        for (const auto& h : handles) r->mc_rsrc_hndls[r->mc_count++] = h;
        setFirstError(a, &r->mc_error, ans.end);
        okError(a, &r->mc_error);
        *response = static_cast<mc_enumerate_rsp_t*>(a.release());
        *count = 1;
        return MC_OK;
    });
}

int mc_query_p_handle_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** response,
                           const qz_resource_handle_t* handle, const char** names, uint32_t count) {
    return guarded([&] {
        if (handle == nullptr) return fail(MC_EINVAL, "no handle");
        wbx::Request q;
        q.op = Op::QueryAttrs;
        q.hasHandle = true;
        q.handle = *handle;
        // queryCommon copies q.handle into the response because hasHandle is set; the class query
        // below leaves it unset and gets no handle.
        return queryCommon(session, response, q, names, count);
    });
}

int mc_query_select_bp_1(mc_sess_hndl_t session, mc_query_list_rsp_t** response,
                         const char* className, const char* select, const char** names,
                         uint32_t count) {
    return guarded([&] {
        wbx::Request q;
        if (select != nullptr) q.select = std::string(select);
        // The false says that q.select decides what is matched, even when it is unset; with true,
        // an empty handle list would mean nothing to ask.
        return queryListCommon(session, response, q, false, className, names, count);
    });
}

int mc_query_handles_bp_1(mc_sess_hndl_t session, mc_query_list_rsp_t** response,
                          const char* className, const qz_resource_handle_t* handles,
                          uint32_t handleCount, const char** names, uint32_t count) {
    return guarded([&] {
        // A NULL list is accepted with a handleCount of 0, and queryListCommon then answers with
        // an empty response.
        if (handleCount > 0 && handles == nullptr) return fail(MC_EINVAL, "no handles");
        wbx::Request q;
        if (handleCount > 0) q.handles.assign(handles, handles + handleCount);
        return queryListCommon(session, response, q, true, className, names, count);
    });
}

int mc_query_p_class_bp_1(mc_sess_hndl_t session, mc_query_rsp_t** response, const char* className,
                          const char** names, uint32_t count) {
    return guarded([&] {
        if (className == nullptr) return fail(MC_EINVAL, "no class");
        wbx::Request q;
        q.op = Op::QueryClassAttrs;
        q.className = className;
        return queryCommon(session, response, q, names, count);
    });
}

int mc_set_handle_bp_1(mc_sess_hndl_t session, mc_set_rsp_t** response,
                       const qz_resource_handle_t* handle, const mc_attribute_t* attrs,
                       uint32_t count) {
    return guarded([&] {
        if (handle == nullptr) return fail(MC_EINVAL, "no handle");
        wbx::Request q;
        q.op = Op::SetAttrs;
        q.hasHandle = true;
        q.handle = *handle;
        return setCommon(session, response, q, attrs, count);
    });
}

int mc_set_class_bp_1(mc_sess_hndl_t session, mc_set_rsp_t** response, const char* className,
                      const mc_attribute_t* attrs, uint32_t count) {
    return guarded([&] {
        if (className == nullptr) return fail(MC_EINVAL, "no class");
        wbx::Request q;
        q.op = Op::SetClassAttrs;
        q.className = className;
        return setCommon(session, response, q, attrs, count);
    });
}

int mc_invoke_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                          const qz_resource_handle_t* handle, const char* action,
                          const qz_structured_data_t* input) {
    return guarded([&] {
        if (handle == nullptr) return fail(MC_EINVAL, "no handle");
        wbx::Request q;
        q.op = Op::InvokeAction;
        q.hasHandle = true;
        q.handle = *handle;
        return actionCommon(session, response, count, q, action, input);
    });
}

int mc_invoke_class_action_bp_1(mc_sess_hndl_t session, mc_action_rsp_t** response, uint32_t* count,
                                const char* className, const char* action,
                                const qz_structured_data_t* input) {
    return guarded([&] {
        if (className == nullptr) return fail(MC_EINVAL, "no class");
        wbx::Request q;
        q.op = Op::InvokeClassAction;
        q.className = className;
        return actionCommon(session, response, count, q, action, input);
    });
}

int mc_define_resource_bp_1(mc_sess_hndl_t session, mc_define_rsp_t** response,
                            const char* className, const mc_attribute_t* attrs, uint32_t count,
                            const qz_structured_data_t* options) {
    return guarded([&] {
        if (response == nullptr || className == nullptr || (count > 0 && attrs == nullptr)) {
            return fail(MC_EINVAL, "bad arguments");
        }
        *response = nullptr;
        wbx::Request q;
        q.op = Op::Define;
        q.className = className;
        q.attrs = toAttrs(attrs, count);
        // Unlike an action's input, the options are copied, so the request owns them and frees
        // them with its other fields.
        q.input = sdValue(options);
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_define_rsp_t*>(a.root(sizeof(mc_define_rsp_t), 1));
        handleResult(a, r, ans);
        *response = static_cast<mc_define_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_undefine_resource_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                              const qz_resource_handle_t* handle,
                              const qz_structured_data_t* options) {
    return guarded([&] {
        if (response == nullptr || handle == nullptr) return fail(MC_EINVAL, "bad arguments");
        *response = nullptr;
        wbx::Request q;
        q.op = Op::Undefine;
        q.hasHandle = true;
        q.handle = *handle;
        q.input = sdValue(options);
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_undefine_rsp_t*>(a.root(sizeof(mc_undefine_rsp_t), 1));
        // Written first so that the response names the resource even when no handle comes back;
        // handleResult overwrites it if the answer has one.
        r->mc_rsrc_hndl = *handle;
        handleResult(a, r, ans);
        *response = static_cast<mc_undefine_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_undefine_resources_bp_1(mc_sess_hndl_t session, mc_undefine_rsp_t** response,
                               uint32_t* rsp_count, const char* className,
                               const qz_resource_handle_t* handles, uint32_t count,
                               const qz_structured_data_t* options) {
    return guarded([&] {
        if (response == nullptr || rsp_count == nullptr || className == nullptr ||
            handles == nullptr || count == 0) {
            return fail(MC_EINVAL, "bad arguments");
        }
        *response = nullptr;
        *rsp_count = 0;
        wbx::Request q;
        q.op = Op::Undefine;
        // The class has to be given because hasHandle stays unset for a list; the handles travel
        // together in one request.
        q.className = className;
        q.handles.assign(handles, handles + count);
        q.input = sdValue(options);
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_undefine_rsp_t*>(a.root(sizeof(mc_undefine_rsp_t), count));
        // One element per handle in the caller's order; a handle the answer does not name
        // carries the request's own error (or success).
        std::vector<bool> answered(count, false);
        for (auto& e : ans.elements) {
            if (e.op != ElementOp::HandleResult || !e.hasHandle) continue;
            for (uint32_t i = 0; i < count; ++i) {
                // An entry that already has its result is passed over, so duplicates each get
                // their own. For handles A, B, A and results A, A, B, the first A fills entry 0,
                // the second fills entry 2 and B fills entry 1. A result for a handle that is not
                // in the list matches nothing and is ignored.
                if (answered[i] || std::memcmp(&handles[i], &e.handle, sizeof(e.handle)) != 0) {
                    continue;
                }
                answered[i] = true;
                if (e.error) setFirstError(a, &r[i].mc_error, *e.error);
                break;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            r[i].mc_rsrc_hndl = handles[i];
            // An entry without a result of its own takes the outcome of the whole request, so a
            // request refused as a whole shows its error in every record.
            if (!answered[i]) setFirstError(a, &r[i].mc_error, ans.end);
            okError(a, &r[i].mc_error);
        }
        *rsp_count = count;
        *response = static_cast<mc_undefine_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_validate_rsrc_hndl_bp_1(mc_sess_hndl_t session, mc_valid_rsp_t** response,
                               const qz_resource_handle_t* handles, uint32_t count) {
    return guarded([&] {
        if (response == nullptr || handles == nullptr || count == 0) {
            return fail(MC_EINVAL, "bad arguments");
        }
        *response = nullptr;
        ResponseArena a;
        auto* r = static_cast<mc_valid_rsp_t*>(a.root(sizeof(mc_valid_rsp_t), count));
        // One request and one answer for each handle, in turn, so the time grows with count. If an
        // exchange fails, the results so far are dropped with the arena and *response stays
        // nullptr; a handle that is merely invalid is reported in its own record and the loop goes
        // on.
        for (uint32_t i = 0; i < count; ++i) {
            wbx::Request q;
            q.op = Op::Validate;
            q.hasHandle = true;
            q.handle = handles[i];
            Answer ans;
            if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
            r[i].mc_rsrc_hndl = handles[i];
            handleResult(a, &r[i], ans);
        }
        *response = static_cast<mc_valid_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_reg_event_select_bp_2(mc_sess_hndl_t session, mc_reg_rsp_t** response, mc_reg_opts_t options,
                             const char* className, const char* select, const char** names,
                             uint32_t count, const char* expression, const char* rearm,
                             mc_event_cb_2_t callback, void* arg) {
    return guarded([&] {
        if (response == nullptr || className == nullptr || expression == nullptr ||
            callback == nullptr || (count > 0 && names == nullptr)) {
            return fail(MC_EINVAL, "bad arguments");
        }
        // Refused before anything is sent, and before *response is reset.
        if (rearm != nullptr) return fail(MC_EINVAL, "re-arm expressions are not supported");
        *response = nullptr;
        wbx::Request q;
        q.op = Op::RegEvent;
        q.className = className;
        if (select != nullptr) q.select = std::string(select);
        for (uint32_t i = 0; i < count; ++i) {
            if (names[i] == nullptr) return fail(MC_EINVAL, "a NULL attribute name");
            q.names.emplace_back(names[i]);
        }
        q.expression = expression;
        q.options = options;
        Answer ans;
        // The callback goes in with the request, not after the answer, so the session can know it
        // before the first event for the new registration arrives.
        if (int rc = exchange(session, q, &ans, nullptr, callback, arg); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_reg_rsp_t*>(a.root(sizeof(mc_reg_rsp_t), 1));
        for (auto& e : ans.elements) {
            // The registration id is the id of the Done element; 0 or a negative id means that
            // none was given.
            if (e.op == ElementOp::Done && e.id > 0) {
                r->mc_registration_id = static_cast<uint32_t>(e.id);
            }
        }
        setFirstError(a, &r->mc_error, ans.end);
        okError(a, &r->mc_error);
        // A registration can get its id and still end in an error. The session then drops it, and
        // the id is cleared so that the caller does not try to unregister it. The lookup is
        // repeated and may find nothing, because the session can have ended since the exchange.
        if (r->mc_error.mc_errnum != 0 && r->mc_registration_id != 0) {
            if (auto s = findSession(session)) s->forgetRegistration(r->mc_registration_id);
            r->mc_registration_id = 0;
        }
        *response = static_cast<mc_reg_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_unreg_event_bp_1(mc_sess_hndl_t session, mc_unreg_rsp_t** response, mc_reg_id_t id) {
    return guarded([&] {
        if (response == nullptr) return fail(MC_EINVAL, "bad arguments");
        *response = nullptr;
        wbx::Request q;
        q.op = Op::UnregEvent;
        q.regId = id;
        Answer ans;
        std::shared_ptr<Session> s;
        if (int rc = exchange(session, q, &ans, &s); rc != MC_OK) return rc;
        // Forgotten only once the daemon has agreed: after a refusal the registration may still be
        // live, and its events still need their callback. The session comes from the exchange
        // itself, so this works even if it has left the table since.
        if (ans.end.errnum == 0) s->forgetRegistration(id);
        ResponseArena a;
        auto* r = static_cast<mc_unreg_rsp_t*>(a.root(sizeof(mc_unreg_rsp_t), 1));
        r->mc_registration_id = id;
        setFirstError(a, &r->mc_error, ans.end);
        okError(a, &r->mc_error);
        *response = static_cast<mc_unreg_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_dispatch_1(mc_sess_hndl_t session, mc_dispatch_opts_t options) {
    return guarded([&] {
        (void)options;
        // Holding the shared pointer keeps the session object valid while events are dispatched,
        // even if mc_end_session_1 is called meanwhile, from a callback or from another thread.
        auto s = findSession(session);
        // The end of the session is returned as a bare result here, without setting the error
        // record as the other calls do.
        if (!s && sessionEnded(session)) return MC_ESESSENDED;
        if (!s) return fail(MC_EINVAL, "not an open session");
        int rc = s->dispatch(session);
        if (rc != MC_ESESSENDED) fail(rc, "the connection to the WBX daemon was lost");
        return rc;
    });
}

// Takes the pointer that a call stored in *response. The names, values and arrays inside a
// response belong to its arena and must not be freed one by one.
void mc_free_response_1(void* response) { ResponseArena::free(response); }

int mc_list_classes_1(mc_sess_hndl_t session, mc_class_rsp_t** response, uint32_t* count) {
    return guarded([&] {
        if (response == nullptr || count == nullptr) return fail(MC_EINVAL, "bad arguments");
        *response = nullptr;
        *count = 0;
        wbx::Request q;
        q.op = Op::ListClasses;
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        size_t n = 0;
        // Only ClassInfo elements become records, so they are counted first, and i advances
        // separately from the loop over all elements.
        for (auto& e : ans.elements) n += e.op == ElementOp::ClassInfo ? 1 : 0;
        ResponseArena a;
        auto* r = static_cast<mc_class_rsp_t*>(a.root(sizeof(mc_class_rsp_t), n));
        size_t i = 0;
        for (auto& e : ans.elements) {
            if (e.op != ElementOp::ClassInfo) continue;
            okError(a, &r[i].mc_error);
            r[i].mc_class_name = a.str(e.text);
            r[i].mc_rm_name = a.str(e.text2);
            ++i;
        }
        *count = static_cast<uint32_t>(n);
        *response = static_cast<mc_class_rsp_t*>(a.release());
        return MC_OK;
    });
}

int mc_qdef_class_1(mc_sess_hndl_t session, mc_class_def_rsp_t** response, const char* className) {
    return guarded([&] {
        if (response == nullptr || className == nullptr) return fail(MC_EINVAL, "bad arguments");
        *response = nullptr;
        wbx::Request q;
        q.op = Op::ClassDefinitions;
        q.className = className;
        Answer ans;
        if (int rc = exchange(session, q, &ans); rc != MC_OK) return rc;
        ResponseArena a;
        auto* r = static_cast<mc_class_def_rsp_t*>(a.root(sizeof(mc_class_def_rsp_t), 1));
        // Taken from the request, so the response names the class even when no definitions came.
        r->mc_class_name = a.str(className);
        for (auto& e : ans.elements) {
            if (e.op != ElementOp::Definitions) continue;
            // The reader works on e.blob in place, which ans keeps alive for the whole loop. A
            // blob that cannot be decoded ends the call through guarded, and the arena drops what
            // was built.
            codec::Reader rd(e.blob);
            wbx::ClassDef d = wbx::decodeClassDef(rd);
            // Exactly one of the two pointers is set in each group, and the code below tests attrs
            // to tell which. A new group has to keep to this, because the other pointer is used
            // without a check.
            struct Group {
                uint32_t kind;
                std::vector<wbx::AttrDef>* attrs;
                std::vector<wbx::ActionDef>* actions;
            };
            Group groups[] = {{MC_DEF_PERS_CLASS, &d.persClass, nullptr},
                              {MC_DEF_DYN_CLASS, &d.dynClass, nullptr},
                              {MC_DEF_PERS_RSRC, &d.persRes, nullptr},
                              {MC_DEF_DYN_RSRC, &d.dynRes, nullptr},
                              {MC_DEF_CLASS_ACTION, nullptr, &d.classActions},
                              {MC_DEF_RSRC_ACTION, nullptr, &d.resActions}};
            size_t n = 0;
            for (auto& g : groups) n += g.attrs ? g.attrs->size() : g.actions->size();
            r->mc_defs = static_cast<mc_def_t*>(a.alloc(sizeof(mc_def_t) * n));
            for (auto& g : groups) {
                size_t count = g.attrs ? g.attrs->size() : g.actions->size();
                for (size_t i = 0; i < count; ++i) {
                    mc_def_t& o = r->mc_defs[r->mc_def_count++];
                    o.mc_kind = g.kind;
                    // The id is the position within its own group and starts again at 0 for each.
                    // With 2 persistent class attributes and 3 persistent resource attributes,
                    // mc_defs[2] has id 0 and kind MC_DEF_PERS_RSRC, so an id identifies a
                    // definition only together with mc_kind.
                    o.mc_id = static_cast<int32_t>(i);
                    if (g.attrs) {
                        wbx::AttrDef& ad = (*g.attrs)[i];
                        o.mc_name = a.str(ad.name);
                        o.mc_dtype = ad.type;
                        o.mc_properties = ad.properties;
                        o.mc_variety = ad.variety;
                        o.mc_has_default = ad.hasDefault ? 1 : 0;
                        // Read before the default is moved into the arena. mc_has_default tells
                        // whether there is a default at all.
                        o.mc_default_dtype = ad.defaultValue.type();
                        o.mc_default = a.adopt(std::move(ad.defaultValue));
                        fillSd(a, ad.sd, &o.mc_sd, &o.mc_sd_count);
                    } else {
                        wbx::ActionDef& ac = (*g.actions)[i];
                        o.mc_name = a.str(ac.name);
                        // An action has no type of its own and is reported as structured data:
                        // mc_sd describes its input and mc_out_sd its output, which attributes
                        // leave unused. It has no default, hence QZ_NONE.
                        o.mc_dtype = QZ_SD_PTR;
                        o.mc_variety = ac.variety;
                        o.mc_default_dtype = QZ_NONE;
                        fillSd(a, ac.input, &o.mc_sd, &o.mc_sd_count);
                        fillSd(a, ac.output, &o.mc_out_sd, &o.mc_out_sd_count);
                    }
                }
            }
        }
        setFirstError(a, &r->mc_error, ans.end);
        okError(a, &r->mc_error);
        *response = static_cast<mc_class_def_rsp_t*>(a.release());
        return MC_OK;
    });
}

}  // extern "C"
