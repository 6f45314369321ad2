// The nodes' WBX listeners (see node_listener.h): accepting, framing, and the answers of a node.
#include "node_listener.h"

#include <sys/time.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "mc/mc.h"
#include "qz/select.h"
#include "sec/host_proof.h"
#include "wbx/wire.h"

namespace simnodes {

namespace wbx = nimba::wbx;
namespace codec = nimba::codec;

namespace {

// Runs the nodes' listeners and connections on one I/O thread, so what a connection keeps needs no
// lock. Each accepted socket becomes a NodePeer, which reads a four-byte length and then a body,
// handles that frame and reads the next; a Hello must come first. Requests on the entry work on a
// copy of its state, and what is sent back passes through answer, which applies the node's fault
// and keeps the order. Entry changes may come from other threads; the notifier posts them to the
// I/O thread, where entryChanged passes them to the node's peers.
constexpr uint32_t kMaxFrame = 1024 * 1024;  // a node takes no large requests
constexpr const char* kClass = "XELO.ManagementServer";

// The entry's attributes as a selection or an event expression reads them.
class EntryValues : public qz::select::AttributeSource {
  public:
    explicit EntryValues(const EntryState& s) : s_(s) {}
    bool lookup(std::string_view name, std::size_t, qz::select::TypedValue* v) const override {
        // An undefined entry has no attributes at all, so each lookup fails.
        if (!s_.defined) return false;
        if (name == "Hostname") {
            if (s_.garbled) {
                v->type = QZ_UINT32;
                v->value.val_uint32 = 0xdeadbeef;
            } else {
                v->type = QZ_CHAR_PTR;
                // Points into the state's own string, so the value holds only as long as that
                // EntryState does. The cast is needed because the union member is not const.
                v->value.ptr_char = const_cast<char*>(s_.hostname.c_str());
            }
            return true;
        }
        if (name == "ManagerType") {
            v->type = QZ_CHAR_PTR;
            // Unlike Hostname this stays a string when garbled; both literals live for the whole
            // program.
            v->value.ptr_char = const_cast<char*>(s_.garbled ? "\x01?" : "NIMBA");
            return true;
        }
        if (name == "ConfigChanged") {
            v->type = QZ_UINT32;
            v->value.val_uint32 = s_.configChanged;
            return true;
        }
        return false;
    }

  private:
    // A reference, not a copy: the state must outlive this object, which is therefore made on the
    // spot for one evaluation or lookup.
    const EntryState& s_;
};

// The class as the node describes it to a client (wbx show, list).
wbx::ClassDef classDef() {
    wbx::ClassDef d;
    d.name = kClass;
    for (const char* name : {"Hostname", "ManagerType"}) {
        wbx::AttrDef a;
        a.name = name;
        a.type = QZ_CHAR_PTR;
        d.persRes.push_back(std::move(a));
    }
    wbx::AttrDef c;
    c.name = "ConfigChanged";
    c.type = QZ_UINT32;
    c.level = 2;
    d.dynRes.push_back(std::move(c));
    wbx::ActionDef sync;
    sync.name = "SyncData";
    d.resActions.push_back(std::move(sync));
    return d;
}

bool sameHandle(const qz_resource_handle_t& a, const qz_resource_handle_t& b) {
    // A newly defined entry gets a fresh handle, so a client holding the handle of an earlier
    // definition does not match and is told the resource is gone.
    return a.header == b.header && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

wbx::Attr attr(const EntryState& s, const std::string& name) {
    // An attribute the entry does not have keeps its name with a default value, so the client gets
    // one attribute for each name it asked for.
    wbx::Attr a;
    a.name = name;
    qz::select::TypedValue v;
    if (EntryValues(s).lookup(name, 0, &v)) {
        // Copied because the looked-up pointer leads into s, which may end before the answer is
        // encoded.
        a.value = wbx::OwnedValue::copyOf(v.type, v.value);
    }
    return a;
}

}  // namespace

// One peer of a node, with the event registrations it made.
class NodePeer : public std::enable_shared_from_this<NodePeer> {
  public:
    // timer_ takes its executor from the member socket_, not from the moved-from parameter; that
    // works because socket_ is declared, and so initialised, before timer_.
    NodePeer(asio::ip::tcp::socket socket, std::shared_ptr<Node> node)
        : socket_(std::move(socket)), node_(std::move(node)), timer_(socket_.get_executor()) {}

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // peer.
    void start() { readHeader(); }

    // The node's entry changed: each registration that covers it hears of it.
    void entryChanged(EntryChange change, const EntryState& before, const EntryState& after) {
        // A closed peer can live on while a handler still holds it; it gets no more events.
        if (!socket_.is_open()) return;
        for (const auto& reg : regs_) {
            // A removal is judged by the last state, since EntryValues finds no attributes in an
            // undefined entry.
            const EntryState& s = change == EntryChange::Removed ? before : after;
            if (reg.select && !reg.select->evaluate(EntryValues(s))) continue;
            // The event expression is not consulted for a removal: each registration whose
            // selection covers the entry is told.
            if (change == EntryChange::Removed) {
                sendEvent(reg, s, MC_EVENT_UNASSIGN | MC_EVENT_UNASSIGN_UNDEF);
                continue;
            }
            // The expression also gets the values from before the change, for example
            // ConfigChanged 3 beside the new 4. For a new definition there are none, hence the
            // null pointer.
            EntryValues prev(before);
            if (!reg.expression->evaluate(EntryValues(after),
                                          change == EntryChange::Defined ? nullptr : &prev)) {
                continue;
            }
            sendEvent(reg, after, 0);
        }
    }

  private:
    struct Reg {
        uint32_t id = 0;
        // Empty when the client gave no selection, which covers the entry whatever its values.
        std::optional<qz::select::Expression> select;
        // Set in each registration that is kept, since RegEvent returns early without one;
        // sendEvent dereferences it on that ground.
        std::optional<qz::select::Expression> expression;
        std::vector<std::string> names;
    };

    void sendEvent(const Reg& reg, const EntryState& s, uint32_t flags) {
        wbx::EventMsg ev;
        ev.flags = flags;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        ev.seconds = now.tv_sec;
        ev.microseconds = static_cast<int32_t>(now.tv_usec);
        ev.hasHandle = true;
        ev.handle = s.handle;
        // The first attribute the expression uses goes ahead of the names asked for. An expression
        // on ConfigChanged with the name Hostname thus sends ConfigChanged, then Hostname.
        const auto& uses = reg.expression->attributes();
        if (!uses.empty()) ev.attrs.push_back(attr(s, uses.front().name));
        for (const auto& n : reg.names) ev.attrs.push_back(attr(s, n));
        ev.node = node_->name();
        // The frame carries the registration's id, not a request's, so the client can tell which
        // registration fired.
        answer(wbx::frame(wbx::Kind::Event, reg.id,
                          [&](codec::Writer& w) { wbx::encodeEvent(w, ev); }));
    }

    void readHeader() {
        // The handler's copy keeps the peer alive while the read is pending. The listener holds
        // peers weakly, so once no handler is left the peer is destroyed.
        auto self = shared_from_this();
        asio::async_read(
            socket_, asio::buffer(header_, 4), [self](const asio::error_code& ec, size_t) {
                if (ec) return self->close();
                // The length comes lowest byte first: the bytes 00 01 00 00 mean 256.
                uint32_t n = uint32_t(self->header_[0]) | uint32_t(self->header_[1]) << 8 |
                             uint32_t(self->header_[2]) << 16 | uint32_t(self->header_[3]) << 24;
                // Checked before the body is sized, so the length word alone cannot ask for more
                // than 1 MiB: 1048577 closes the connection, as does 4.
                if (n < 5 || n > kMaxFrame) return self->close();
                self->body_.resize(n);
                self->readBody();
            });
    }

    void readBody() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(body_), [self](const asio::error_code& ec, size_t) {
            if (ec) return self->close();
            if (!self->handle()) return self->close();
            // The next header is read only after this frame was handled, so requests are taken one
            // at a time and body_ can be reused.
            self->readHeader();
        });
    }

    // Answers one frame; false when the connection ends.
    bool handle() {
        try {
            codec::Reader r(body_);
            wbx::Header h = wbx::decodeHeader(r);
            if (!hello_ && h.kind != wbx::Kind::Hello) return false;
            switch (h.kind) {
                case wbx::Kind::Hello:
                    // A second Hello ends the connection.
                    if (hello_) return false;
                    hello_ = true;
                    answer(wbx::endFrame(h.id, 0, node_->name()));
                    return true;
                case wbx::Kind::Challenge:
                    r.expectEnd();
                    // Refuses a second challenge while one is open and any challenge after a proof
                    // was tried, whether or not it succeeded; the connection itself stays.
                    if (!challenge_.empty() || proved_) {
                        answer(
                            wbx::endFrame(h.id, MC_EBADREQUEST, "One host proof per connection."));
                        return true;
                    }
                    // Kept here because prove checks the signature against it.
                    challenge_ = nimba::sec::randomChallenge();
                    answer(wbx::frame(wbx::Kind::Challenge, h.id, [&](codec::Writer& w) {
                        wbx::encodeChallenge(w, wbx::ChallengeMsg{challenge_, node_->name()});
                    }));
                    return true;
                case wbx::Kind::Prove:
                    prove(h.id, wbx::decodeProve(r));
                    return true;
                case wbx::Kind::Request: {
                    wbx::Request q = wbx::decodeRequest(r);
                    r.expectEnd();
                    if (q.op == wbx::Op::Ping) {
                        // Ping tells the client who the node takes it for: "UNAUTHENT" until a
                        // host proof succeeds.
                        answer(wbx::endFrame(h.id, 0, identity_));
                    } else if (q.className == kClass || q.hasHandle ||
                               q.op == wbx::Op::UnregEvent || q.op == wbx::Op::ListClasses) {
                        // A request by handle, for removing a registration or for the class list
                        // is let through without the class name; serveEntry compares the handle
                        // where one matters.
                        serveEntry(h.id, q);
                    } else {
                        answer(wbx::endFrame(h.id, MC_ERM_NOT_RUNNING,
                                             "The resource class " + q.className +
                                                 " is not served on " + node_->name() + "."));
                    }
                    return true;
                }
                default:
                    return false;
            }
        } catch (const std::exception&) {
            return false;  // not the protocol, or no challenge could be made
        }
    }

    void element(uint32_t id, const wbx::Element& e) {
        answer(wbx::frame(wbx::Kind::Element, id,
                          [&](codec::Writer& w) { wbx::encodeElement(w, e); }));
    }

    // A request on XELO.ManagementServer or its resource.
    void serveEntry(uint32_t id, const wbx::Request& q) {
        ManagementEntry& entry = node_->entry();
        // One copy serves the whole request, so its parts agree with each other even if a control
        // thread changes the entry meanwhile.
        EntryState s = entry.state();
        auto gone = [&] {
            answer(wbx::endFrame(id, MC_ERSRC_GONE, "The resource is not defined."));
        };
        // On a bad expression this sends the error answer itself, so callers only return.
        auto parse = [&](const std::string& text, std::optional<qz::select::Expression>* out) {
            qz::select::ParseError e;
            *out = qz::select::Expression::parse(text, &e);
            if (!*out) {
                answer(wbx::endFrame(id, MC_EBADEXPR, "\"" + text + "\": " + e.message));
            }
            return out->has_value();
        };
        switch (q.op) {
            case wbx::Op::Enumerate: {
                std::optional<qz::select::Expression> select;
                if (q.select && !q.select->empty() && !parse(*q.select, &select)) return;
                // No entry or no match is not an error: the client gets the end frame alone.
                if (s.defined && (!select || select->evaluate(EntryValues(s)))) {
                    wbx::Element e;
                    e.op = wbx::ElementOp::Handles;
                    e.blob = wbx::encodeHandles({s.handle});
                    element(id, e);
                }
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::QueryAttrs: {
                if (!s.defined || !sameHandle(q.handle, s.handle)) return gone();
                wbx::Element e;
                e.op = wbx::ElementOp::Values;
                e.hasHandle = true;
                e.handle = s.handle;
                for (const auto& n : q.names) e.attrs.push_back(attr(s, n));
                element(id, e);
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::InvokeAction: {
                if (!s.defined || !sameHandle(q.handle, s.handle)) return gone();
                if (q.action != "SyncData") {
                    answer(wbx::endFrame(id, MC_EBADREQUEST, "No action " + q.action + "."));
                    return;
                }
                // The type is checked before the pointer is read from the union, and only real
                // structured data reaches syncData.
                if (q.input.type() != QZ_SD_PTR || q.input.value().ptr_sd == nullptr) {
                    answer(wbx::endFrame(id, MC_EBADREQUEST, "SyncData needs its input."));
                    return;
                }
                wbx::OwnedValue out = entry.syncData(q.input);
                // When the entry is set to answer without data this is skipped and the client gets
                // only the successful end.
                if (out.type() == QZ_SD_PTR) {
                    wbx::Element e;
                    e.op = wbx::ElementOp::ActionResult;
                    e.hasHandle = true;
                    e.handle = s.handle;
                    e.data = std::move(out);
                    element(id, e);
                    wbx::Element c;
                    c.op = wbx::ElementOp::ElementComplete;
                    element(id, c);
                }
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::Undefine: {
                // remove comes last, so it runs only for a matching handle. It fails when another
                // thread removed the entry after the copy was taken, and the client then gets the
                // same answer as for a stale handle.
                if (!s.defined || !sameHandle(q.handle, s.handle) || !entry.remove()) {
                    return gone();
                }
                wbx::Element e;
                e.op = wbx::ElementOp::HandleResult;
                e.hasHandle = true;
                // Taken from the copy, which still has the handle after the removal.
                e.handle = s.handle;
                element(id, e);
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::RegEvent: {
                Reg reg;
                if (q.select && !q.select->empty() && !parse(*q.select, &reg.select)) return;
                if (!parse(q.expression, &reg.expression)) return;
                reg.names = q.names;
                // Ids start at 1 and count per connection.
                reg.id = ++nextReg_;
                wbx::Element done;
                done.op = wbx::ElementOp::Done;
                done.id = static_cast<int32_t>(reg.id);
                element(id, done);
                answer(wbx::endFrame(id, 0, ""));
                regs_.push_back(reg);
                // Comes after the answer is queued, so the client knows the registration's id
                // before its first event. No earlier values are passed here, as nothing changed.
                if ((q.options & MC_REG_OPTS_IMMED_EVAL) && s.defined &&
                    (!reg.select || reg.select->evaluate(EntryValues(s))) &&
                    reg.expression->evaluate(EntryValues(s))) {
                    sendEvent(reg, s, 0);
                }
                return;
            }
            case wbx::Op::ListClasses: {
                wbx::Element e;
                e.op = wbx::ElementOp::ClassInfo;
                e.text = kClass;
                e.text2 = "simnodes";
                element(id, e);
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::ClassDefinitions: {
                wbx::Element e;
                e.op = wbx::ElementOp::Definitions;
                e.text = kClass;
                e.text2 = "simnodes";
                codec::Writer w;
                wbx::encodeClassDef(w, classDef());
                e.blob = w.release();
                element(id, e);
                answer(wbx::endFrame(id, 0, ""));
                return;
            }
            case wbx::Op::UnregEvent:
                // An unknown id removes nothing and still gets a successful end.
                regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                                           [&](const Reg& g) { return g.id == q.regId; }),
                            regs_.end());
                answer(wbx::endFrame(id, 0, ""));
                return;
            default:
                answer(wbx::endFrame(
                    id, MC_EBADREQUEST,
                    "The node does not take this request on " + std::string(kClass) + "."));
                return;
        }
    }

    void prove(uint32_t id, const wbx::ProveMsg& p) {
        // Used up at once, so each challenge serves for one proof whatever the outcome. The clear
        // is needed because a moved-from string has no defined content.
        std::string challenge = std::move(challenge_);
        challenge_.clear();
        std::string why;
        bool ok = false;
        // The checks go from cheap to costly; the signature is verified only when the names fit
        // and a key is known.
        if (challenge.empty() || proved_) {
            why = "no challenge to prove";
        } else if (!nimba::sec::isProvableHostName(p.host)) {
            why = "not a host name";
        } else if (!nimba::sec::namesThisHost(p.serverName, node_->name(), node_->address())) {
            why = "the proof was made for another host";
        } else if (std::string token = node_->serverToken(); token.empty()) {
            why = "this node knows no management server's key";
        } else {
            ok = nimba::sec::verifyHostProof(
                token, nimba::sec::proofMessage(challenge, p.host, p.serverName), p.signature,
                &why);
        }
        // Set on failure as well, which leaves one attempt per connection; a refused peer may go
        // on but stays "UNAUTHENT".
        proved_ = true;
        if (!ok) {
            std::fprintf(stderr, "simnodes: %s refused the host proof of %s: %s\n",
                         node_->name().c_str(), p.host.c_str(), why.c_str());
            answer(wbx::endFrame(id, MC_EPERM, "Host authentication refused: " + why + "."));
            return;
        }
        identity_ = "root@" + p.host;
        answer(wbx::endFrame(id, 0, identity_));
    }

    // Queues an answer as the node's fault allows: at once, after the delay, or never.
    void answer(std::string framed) {
        int delay = 0;
        // Read when the answer is queued, so a later change of the fault does not touch answers
        // already waiting. With Silent the request was still carried out and only its answer is
        // dropped.
        Fault f = node_->fault(&delay);
        if (f == Fault::Silent) return;
        out_.push_back({std::move(framed), f == Fault::Slow ? delay : 0});
        // Writes on one socket must not overlap, so a new answer starts the chain only when none
        // is running; otherwise the running write reaches it in turn.
        if (!writing_) writeNext();
    }

    void writeNext() {
        if (out_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        auto self = shared_from_this();
        auto send = [self] {
            // The buffer refers to the front element, so it is popped only when the write has
            // finished. Answers added meanwhile do not move it, because push_back on a deque keeps
            // references valid.
            asio::async_write(self->socket_, asio::buffer(self->out_.front().framed),
                              [self](const asio::error_code& ec, size_t) {
                                  if (ec) return self->close();
                                  self->out_.pop_front();
                                  self->writeNext();
                              });
        };
        // The delay starts when an answer reaches the front, so delays add up: two answers queued
        // together with 500 ms leave after about 500 and 1000 ms.
        if (out_.front().delayMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(out_.front().delayMs));
            timer_.async_wait([send](const asio::error_code& ec) {
                // A cancelled timer means the peer was closed, and nothing more is sent.
                if (!ec) send();
            });
        } else {
            send();
        }
    }

    void close() {
        asio::error_code ignored;
        // Pending reads, writes and waits then finish with an error and let go of the peer.
        // Several handlers may each call close; the error code form keeps a repeated close from
        // throwing.
        timer_.cancel();
        socket_.close(ignored);
    }

    struct Out {
        std::string framed;
        int delayMs;
    };
    asio::ip::tcp::socket socket_;
    std::shared_ptr<Node> node_;
    asio::steady_timer timer_;
    unsigned char header_[4] = {};
    std::string body_;
    bool hello_ = false;
    bool proved_ = false;
    std::string challenge_;
    std::string identity_ = "UNAUTHENT";
    std::deque<Out> out_;
    bool writing_ = false;
    std::vector<Reg> regs_;
    uint32_t nextReg_ = 0;
};

NodeListener::NodeListener() = default;

NodeListener::~NodeListener() { stop(); }

void NodeListener::add(std::shared_ptr<Node> node, int listenFd) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
    // The acceptor takes over the descriptor, which must already be bound and listening, as
    // nothing here does that.
    a->assign(asio::ip::tcp::v4(), listenFd);
    // nodes_, acceptors_ and peers_ grow together, so one index finds a node's place in all three.
    size_t index = nodes_.size();
    node->entry().setNotifier([this, index](EntryChange c, const EntryState& before,
                                            const EntryState& after) {
        // Both states are copied into the handler because the references end when the notifier
        // returns.
        asio::post(io_, [this, index, c, before, after] { entryChanged(index, c, before, after); });
    });
    nodes_.push_back(std::move(node));
    acceptors_.push_back(std::move(a));
    peers_.emplace_back();
}

void NodeListener::entryChanged(size_t index, EntryChange change, const EntryState& before,
                                const EntryState& after) {
    auto& peers = peers_[index];
    for (auto it = peers.begin(); it != peers.end();) {
        // Locking keeps the peer alive during the call; entries of peers that are gone are dropped
        // on the way.
        if (auto p = it->lock()) {
            p->entryChanged(change, before, after);
            ++it;
        } else {
            it = peers.erase(it);
        }
    }
}

void NodeListener::start() {
    // The accepts are queued before the thread starts because run returns at once when it has no
    // work.
    for (size_t i = 0; i < acceptors_.size(); ++i) accept(i);
    thread_ = std::thread([this] { io_.run(); });
}

void NodeListener::accept(size_t index) {
    acceptors_[index]->async_accept(
        [this, index](const asio::error_code& ec, asio::ip::tcp::socket s) {
            // Closing the acceptor ends the chain here; after another error it accepts again.
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                asio::error_code ignored;
                // Lets small frames leave without waiting for more data; a failure here only costs
                // time.
                s.set_option(asio::ip::tcp::no_delay(true), ignored);
                auto peer = std::make_shared<NodePeer>(std::move(s), nodes_[index]);
                peers_[index].push_back(peer);
                // The pending read started here keeps the peer alive once the local pointer is
                // gone.
                peer->start();
            }
            accept(index);
        });
}

void NodeListener::stop() {
    if (!thread_.joinable()) return;
    // Posted so that the acceptors are closed on the thread that uses them. io_.stop then makes
    // run return although peers may still have reads pending.
    asio::post(io_, [this] {
        for (auto& a : acceptors_) {
            asio::error_code ignored;
            a->close(ignored);
        }
        io_.stop();
    });
    thread_.join();
}

}  // namespace simnodes
