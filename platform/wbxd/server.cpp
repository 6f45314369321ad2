// The WBX daemon's router (see server.h): accepting peers, the hello and attach exchanges,
// access checks, forwarding of requests by class (and by handle, after a look-up), passing
// answers and events back, deadlines, and the clean-up when a peer goes away.
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "daemon_log.h"
#include "mc/mc.h"
#include "sec/host_proof.h"
#include "vorl/vorl.h"

namespace nimba::wbxd {

namespace {

using wbx::ElementOp;
using wbx::Kind;
using wbx::Op;

constexpr size_t kReadBufferSize = 64 * 1024;

// How long a listener waits after accepting failed for want of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Workers checking host proofs: the look-ups in the trusted host list run one at a time (one
// lock around the library), name resolution and signature checks beside them.
constexpr size_t kVerifierWorkers = 3;
// Refusal lines traced per second at most.
constexpr size_t kRefusalLines = 100;

// "a.b.c.d:port" of a TCP socket's peer, and its own address.
std::string tcpPeer(int fd, in_addr* local) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET) {
        *local = a.sin_addr;
    }
    // getsockname() has written the size it used into len, so it is set again before the next call
    // reads it as the room available.
    len = sizeof(a);
    a = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
        return "a TCP peer";
    }
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// What route() has to ask the access rules before it forwards a request. With checked left false
// it asks nothing.
struct AccessRule {
    bool checked = false;
    Level level = Level::Class;
    Need need = Need::Read;
    // Also read at resource level: a query of many resources lists the class and reads its
    // resources, so it needs what an enumeration and a query each need.
    bool readsResources = false;
};

// An operation not listed here comes back unchecked, so a new one that route() can forward needs
// its own case if access to it is to be tested.
AccessRule accessOf(Op op) {
    switch (op) {
        case Op::Enumerate:
        case Op::QueryClassAttrs:
        case Op::ClassDefinitions:
            return {true, Level::Class, Need::Read};
        case Op::SetClassAttrs:
        case Op::InvokeClassAction:
        case Op::Define:
            return {true, Level::Class, Need::Write};
        case Op::QueryResources:
            return {true, Level::Class, Need::Read, true};
        case Op::QueryAttrs:
        case Op::Validate:
        case Op::RegEvent:
            return {true, Level::Resource, Need::Read};
        case Op::SetAttrs:
        case Op::InvokeAction:
        case Op::Undefine:
            return {true, Level::Resource, Need::Write};
        default:
            return {};
    }
}

// These operations name a resource and not its class, so onRequest() has to find the class through
// handles_ or a look-up before it can route them.
bool byHandle(Op op) {
    return op == Op::QueryAttrs || op == Op::SetAttrs || op == Op::InvokeAction ||
           op == Op::Undefine || op == Op::Validate;
}

// The name of user uid (its number when it has none); false when the user database could not
// be read (out of descriptors, for example), so that the answer is not kept.
bool lookUpUserName(uid_t uid, std::string* name) {
    passwd pw{};
    passwd* res = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    *name = rc == 0 && res != nullptr ? std::string(res->pw_name) : std::to_string(uid);
    // A user without an entry gives rc 0 and a null res: that is a definite answer, the number as
    // text, and may be kept. Only a non-zero rc makes the answer a passing one.
    return rc == 0;
}

std::string userName(uid_t uid) {
    std::string name;
    lookUpUserName(uid, &name);
    return name;
}

}  // namespace

// Keeps each user's name for ten seconds, so a burst of connections from one user reads the user
// database once, and a renamed user is seen under the new name soon after.
std::string Server::userNameOf(uid_t uid) {
    constexpr auto kUserNameLife = std::chrono::seconds(10);
    auto now = std::chrono::steady_clock::now();
    auto it = userNames_.find(uid);
    if (it != userNames_.end() && now - it->second.at < kUserNameLife) return it->second.name;
    std::string name;
    if (!lookUpUserName(uid, &name)) return name;  // asked again next time
    // The cache is bounded by emptying it whole at 4096 users; the names still needed are looked
    // up again one by one.
    if (userNames_.size() >= 4096) userNames_.clear();
    userNames_[uid] = CachedName{name, now};
    return name;
}

Server::Server(asio::io_context& io, ServerOptions options)
    : io_(io),
      opt_(std::move(options)),
      acl_(userName(::geteuid())),
      unixAcceptor_(io),
      tcpAcceptor_(io),
      unixRetry_(io),
      tcpRetry_(io),
      sweepTimer_(io),
      admission_(opt_.admission),
      limitLog_(opt_.logInterval, log),
      readBuffer_(kReadBufferSize),
      tables_(opt_.tablesPath) {
    char host[256] = {0};
    // The size passed is one less than the array, which starts as zeros, so a name that is cut off
    // still ends in a zero byte.
    if (::gethostname(host, sizeof(host) - 1) == 0) hostName_ = host;
    if (opt_.domain.host.empty()) opt_.domain.host = hostName_;
    dm_ = std::make_unique<DomainScope>(
        io_, opt_.domain,
        [this](uint64_t client, std::string f) { replyFrame(client, std::move(f)); },
        [](const std::string& text) { log(text); });
    verifier_ = std::make_unique<HostVerifier>(
        kVerifierWorkers, [this](const HostVerifier::Job& job, const HostVerifier::Result& r) {
            // The result is posted to the loop, so proofChecked() changes connections and
            // admission counts from there and not from inside the verifier's callback.
            asio::post(io_, [this, job, r] { proofChecked(job, r); });
        });
}

Server::~Server() = default;

// Loads the access rules, the tables and the list of classes served before, and only then opens
// the sockets, so the first peer accepted already meets all of them. The open, bind and listen
// calls take no error code and throw when they fail.
void Server::start() {
    if (!ensureAclFile(opt_.aclPath, opt_.aclTemplate)) {
        log("cannot make the access-control file " + opt_.aclPath + " from " + opt_.aclTemplate +
            "; every request will be refused");
    }
    refreshAcl();
    if (!opt_.tablesPath.empty()) {
        std::string why;
        tables_.load(&why);
        if (!why.empty()) log(why);
        writer_ = std::make_unique<TableWriter>(opt_.tablesPath);
    }
    dm_->setNodes(tables_.nodes());

    if (!opt_.servedPath.empty()) {
        std::ifstream in(opt_.servedPath);
        // rejoining_ holds the classes that were served when the list was last written and whose
        // managers have not attached since this start. While it is not empty, answerUnheld() does
        // not call an unknown handle undefined. A file that cannot be opened leaves it empty.
        for (std::string cls; std::getline(in, cls);)
            if (!cls.empty()) rejoining_.insert(cls);
    }

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(fs::path(opt_.socketPath).parent_path(), ec);
    ::unlink(opt_.socketPath.c_str());  // the lock file says no other wbxd owns it
    asio::local::stream_protocol::endpoint ep(opt_.socketPath);
    unixAcceptor_.open(ep.protocol());
    unixAcceptor_.bind(ep);
    ::chmod(opt_.socketPath.c_str(), 0666);  // every local user may connect; access is checked
    unixAcceptor_.listen(asio::socket_base::max_listen_connections);

    if (opt_.tcpPort != 0) {
        asio::ip::tcp::endpoint tep(asio::ip::make_address(opt_.tcpAddress), opt_.tcpPort);
        tcpAcceptor_.open(tep.protocol());
        // Lets a restarted wbxd bind the port while connections of the previous run still linger
        // in the kernel.
        tcpAcceptor_.set_option(asio::socket_base::reuse_address(true));
        tcpAcceptor_.bind(tep);
        tcpAcceptor_.listen(asio::socket_base::max_listen_connections);
    }
    // Every descriptor open now is wbxd's own; each connection adds one.
    admission_.measureDescriptors();
    accept(unixAcceptor_, unixRetry_, true);
    if (opt_.tcpPort != 0) accept(tcpAcceptor_, tcpRetry_, false);
    armSweep();
}

// Runs once, however often it is called. stopping_ is set first because the handlers cancelled
// below test it before they accept, sweep or arm a timer again, and dropRm() tests it before it
// rewrites the served list.
void Server::stop() {
    if (stopping_) return;
    stopping_ = true;
    verifier_->stop();
    dm_->stop();
    asio::error_code ignored;
    unixAcceptor_.close(ignored);
    tcpAcceptor_.close(ignored);
    unixRetry_.cancel();
    tcpRetry_.cancel();
    sweepTimer_.cancel();
    // The copy holds a reference to each connection until the loop is over, whatever the closes do
    // to conns_.
    auto conns = conns_;
    for (auto& [id, c] : conns) c->close("wbxd stopping");
    ::unlink(opt_.socketPath.c_str());
    // Let the closes already queued run, then end io.run().
    asio::post(io_, [this] { io_.stop(); });
}

// Returns false and fills why, when given, if the file cannot be loaded. start() ignores the
// result, as the failure is logged here; the refresh request passes the reason on to its sender.
bool Server::refreshAcl(std::string* why) {
    std::string reason;
    if (!acl_.load(opt_.aclPath, &reason)) {
        log("the access-control file " + opt_.aclPath + " " + reason + "; the rules in use stay");
        if (why != nullptr) *why = reason;
        return false;
    }
    return true;
}

// Keeps one accept waiting per listener: the handler deals with one connection and then calls
// accept() again. The handlers hold references to the acceptor and its timer, so both have to
// outlive them.
template <typename Acceptor>
void Server::accept(Acceptor& acceptor, asio::steady_timer& retry, bool local) {
    acceptor.async_accept(
        [this, &acceptor, &retry, local](const asio::error_code& ec,
                                         typename Acceptor::protocol_type::socket s) {
            // Closing the acceptor in stop() also ends up here, with an error; going on would
            // start another accept on it.
            if (stopping_) return;
            asio::error_code lec;
            int fam = AF_UNIX;
            if (!ec && !local) fam = s.local_endpoint(lec).protocol().family();
            if (!ec && lec) {
                // Gone before it could be looked at (reset at once, for example).
                s.close(lec);
            } else if (!ec) {
                // The descriptor is taken out of the typed socket and wrapped in a generic one, so
                // that Unix and TCP peers share one Connection type. From release() until g holds
                // it, no object closes it.
                int fd = s.release();
                if (!local) {
                    // Answers and events are small frames: each goes out at once, not after the
                    // peer's acknowledgement of the one before.
                    int one = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                }
                Connection::Socket g(io_, asio::generic::stream_protocol(fam, 0), fd);
                admit(std::move(g), local);
            } else if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                       ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // The connection waits in the listen queue; accepting again at once would only
                // fail again, as fast as the loop runs.
                limitLog_.note("accept", std::string("cannot accept connections (") + ec.message() +
                                             "); accepting again after a pause");
                retry.expires_after(kAcceptPause);
                retry.async_wait([this, &acceptor, &retry, local](const asio::error_code& e) {
                    if (!e && !stopping_) accept(acceptor, retry, local);
                });
                // Leaves without the accept() at the end of the handler: the timer starts the next
                // one, and doing both would leave two accepts waiting on one listener.
                return;
            }
            accept(acceptor, retry, local);
        });
}

// Describes a connection as admission_ counts it, from its present identity. What remove() is
// given has to match what add() was given, so a change of identity goes between a remove and an
// add, as in proofChecked().
Admission::Peer Server::peerOf(const Connection& c) const {
    Admission::Peer p;
    p.tcp = !c.local;
    p.authenticated = c.who.authenticated;
    p.privileged = c.local && c.who.authenticated && privilegedUser(c.uid);
    return p;
}

// Finds out who the peer is, lets admission_ judge it, and only then makes a Connection. A refused
// socket is closed without a message; the reason goes to limitLog_.
void Server::admit(Connection::Socket socket, bool local) {
    Admission::Peer peer;
    peer.tcp = !local;
    uid_t uid = static_cast<uid_t>(-1);
    bool credentials = false;
    std::string peerText = "a local peer";
    in_addr localAddress{};
    if (!local) peerText = tcpPeer(socket.native_handle(), &localAddress);
    if (local) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The kernel supplies these credentials, so a local peer is authenticated without sending
        // anything. If the call fails, the peer is judged and admitted as an unauthenticated one,
        // with no user name.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            peerText = "local uid " + std::to_string(cred.uid) + " pid " + std::to_string(cred.pid);
            uid = cred.uid;
            credentials = true;
            peer.authenticated = true;
            peer.privileged = privilegedUser(uid);
        }
    }
    Admission::Verdict verdict = admission_.judge(peer);
    if (verdict != Admission::Verdict::Admit) {
        const Admission::Limits& lim = admission_.limits();
        switch (verdict) {
            case Admission::Verdict::TcpFull:
                limitLog_.note("tcp", "TCP connection refused: WBX_MAX_TCP (" +
                                          std::to_string(lim.maxTcp) + ") connections are open");
                break;
            case Admission::Verdict::TcpUnauthFull:
                limitLog_.note("tcp-unauth", "TCP connection refused: WBX_MAX_TCP_UNAUTH (" +
                                                 std::to_string(lim.maxTcpUnauth) +
                                                 ") unauthenticated connections are open");
                break;
            default:
                limitLog_.note("descriptors",
                               "connection refused: only the " +
                                   std::to_string(lim.reservedDescriptors) + " of " +
                                   std::to_string(admission_.descriptorLimit()) +
                                   " descriptors kept for root and the resource managers are left");
                break;
        }
        asio::error_code ignored;
        socket.close(ignored);
        return;
    }
    Identity who;
    if (credentials) {
        who.authenticated = true;
        who.user = userNameOf(uid);
        who.host = "LOCALHOST";
    }
    // The connection is entered in conns_ and counted before it starts, so a close that follows
    // finds an entry to erase and a count to take back.
    uint64_t id = nextConn_++;
    auto c = std::make_shared<Connection>(*this, id, std::move(socket), who, local, uid);
    c->peer = std::move(peerText);
    c->localAddress = localAddress;
    conns_[id] = c;
    admission_.add(peer);
    c->start();
}

// A peer gets the full frame size only after both its hello and its authentication. A TCP client
// that has said hello but proved no host stays at the smaller limit.
size_t Server::frameLimit(const Connection& c) const {
    return c.hello && c.who.authenticated ? size_t(wbx::kMaxFrame) : opt_.maxFrameUnauth;
}

// Replaces one connection's share of the total: with 1000 bytes held in all, a peer going from 200
// to 500 makes it 1300. Shedding starts only when a share grows, so bytes given back never set it
// off.
void Server::inputHeld(size_t before, size_t after) {
    inputTotal_ = inputTotal_ - before + after;
    if (after > before && inputTotal_ > opt_.maxInputBytes) shedInput();
}

// Closes holders one at a time until the total is within the budget again. The list holds shared
// references, because the closes happen while it is being walked.
void Server::shedInput() {
    // Peers that have not said hello or are not authenticated go first, the largest holders
    // first among each.
    std::vector<std::shared_ptr<Connection>> holders;
    for (auto& [id, c] : conns_) {
        if (!c->closed() && c->heldInput() > 0) holders.push_back(c);
    }
    auto trusted = [](const Connection& c) { return c.hello && c.who.authenticated; };
    std::sort(holders.begin(), holders.end(), [&](const auto& a, const auto& b) {
        // With an authenticated peer holding 900 bytes and two unauthenticated ones holding 100
        // and 300, the order is 300, 100, 900.
        if (trusted(*a) != trusted(*b)) return !trusted(*a);
        return a->heldInput() > b->heldInput();
    });
    for (auto& c : holders) {
        if (inputTotal_ <= opt_.maxInputBytes) break;
        limitLog_.note("input", "input budget WBX_MAX_INPUT_BYTES (" +
                                    std::to_string(opt_.maxInputBytes) +
                                    " bytes) exceeded: dropping the peers holding the most");
        c->close("holds " + std::to_string(c->heldInput()) +
                 " bytes of a frame while the input budget is exceeded");
    }
}

// While a read is being handled, the connection is put on a list and true tells the caller that
// endRead() will flush it, so several answers to one read can go out together. Outside a read it
// returns false and the write is the caller's own.
bool Server::writeAfterRead(Connection& c) {
    if (reading_ == 0) return false;
    answered_.push_back(c.shared_from_this());
    return true;
}

void Server::endRead() {
    // Reads may be nested; only the end of the outermost one flushes.
    if (--reading_ > 0) return;
    // A write that fails closes its connection, which may queue more (a registration withdrawn
    // from its daemon); those are written at their own time.
    writing_.swap(answered_);
    for (auto& c : writing_) c->flush();
    writing_.clear();
}

// A closed connection stays in conns_ until the erase posted by onClosed() has run, so closed ones
// count as absent here. The pointer owns nothing: look the id up again after a call that may close
// connections.
Connection* Server::find(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->closed()) return nullptr;
    return it->second.get();
}

// Takes back the admission count under the identity the connection has now, then ends what
// depended on it: classes and unanswered requests for a resource manager, registrations for a
// client. A manager whose hello was never accepted is treated as a client.
void Server::onClosed(Connection& c, const std::string& why) {
    admission_.remove(peerOf(c));
    if (c.role == wbx::Role::ResourceManager && c.hello) {
        if (!c.rmName.empty()) log("resource manager " + c.rmName + " detached: " + why);
        dropRm(c);
    } else {
        dropClient(c);
    }
    // The object stays alive until its handlers have run; forget it from the next turn on.
    uint64_t id = c.id;
    asio::post(io_, [this, id] { conns_.erase(id); });
}

// Sends each frame to its handler according to the kind and the role set at hello. A kind that
// does not fit the role breaks out of the switch and closes the connection. Exceptions end here
// too, so a malformed message costs its sender the connection and leaves the daemon running.
void Server::onFrame(Connection& c, std::string_view body) {
    try {
        codec::Reader r(body);
        wbx::Header h = wbx::decodeHeader(r);
        if (!c.hello && h.kind != Kind::Hello) {
            c.close("message before hello");
            return;
        }
        switch (h.kind) {
            case Kind::Hello:
                onHello(c, h.id, r);
                return;
            case Kind::Attach:
                onAttach(c, h.id, r);
                return;
            case Kind::Request:
                onRequest(c, h.id, r);
                return;
            case Kind::Challenge:
                if (c.role != wbx::Role::Client) break;
                onChallenge(c, h.id, r);
                return;
            case Kind::Prove:
                if (c.role != wbx::Role::Client) break;
                onProve(c, h.id, r);
                return;
            case Kind::Element:
            case Kind::End:
                if (c.role != wbx::Role::ResourceManager) break;
                onAnswer(c, h.kind, h.id, body);
                return;
            case Kind::Event:
                if (c.role != wbx::Role::ResourceManager) break;
                onEvent(c, h.id, body);
                return;
            case Kind::Table:
                if (c.role != wbx::Role::Client) break;
                onTable(c, h.id, r);
                return;
        }
        c.close("unexpected message");
    } catch (const codec::DecodeError& e) {
        c.close(std::string("malformed message: ") + e.what());
    } catch (const std::exception& e) {
        log(std::string("request failed: ") + e.what());
        c.close(std::string("request failed: ") + e.what());
    }
}

void Server::onHello(Connection& c, uint32_t id, codec::Reader& r) {
    if (c.hello) {
        c.close("second hello");
        return;
    }
    uint8_t role = r.u8();
    uint32_t options = r.u32();
    r.string();  // the peer's name, for the log
    if (role == static_cast<uint8_t>(wbx::Role::Client)) {
        if (options & MC_SESSION_OPTS_DM_SCOPE) return domainHello(c, id);
        c.hello = true;
        c.role = wbx::Role::Client;
        c.send(wbx::endFrame(id, 0, hostName_));
        return;
    }
    if (role == static_cast<uint8_t>(wbx::Role::ResourceManager)) {
        // Only this host's root or wbxd's own user may serve classes.
        if (!c.local || !privilegedUser(c.uid)) {
            refused(c, "attaching a resource manager");
            // The connection stays open with hello still false, so the peer may send another
            // hello, for example as a client.
            c.send(wbx::endFrame(
                id, MC_EPERM, "Only root or the WBX daemon's user may attach a resource manager."));
            return;
        }
        c.hello = true;
        c.role = wbx::Role::ResourceManager;
        c.send(wbx::endFrame(id, 0, hostName_));
        return;
    }
    c.close("unknown role");
}

// A manager attaches once per connection, and either all its classes are taken or none: the first
// loop over defs only checks, the second one enters them.
void Server::onAttach(Connection& c, uint32_t id, codec::Reader& r) {
    if (c.role != wbx::Role::ResourceManager || !c.rmName.empty()) {
        c.close("unexpected attach");
        return;
    }
    auto name = r.string();
    uint32_t n = r.u32();
    // The count comes from the peer, so it is bounded before the loop. The exception reaches
    // onFrame(), which closes the connection.
    if (n > 10000) throw codec::DecodeError("too many classes", r.offset());
    std::vector<wbx::ClassDef> defs;
    for (uint32_t i = 0; i < n; ++i) defs.push_back(wbx::decodeClassDef(r));
    r.expectEnd();
    if (!name || name->empty()) {
        c.send(wbx::endFrame(id, MC_EBADREQUEST, "A resource manager needs a name."));
        return;
    }
    std::set<std::string> seen;
    for (const auto& d : defs) {
        auto it = classes_.find(d.name);
        // Refuses a class served by another manager, a class listed twice in this attach, and an
        // empty name. Only the first has an owner in classes_; for the other two the message names
        // the attaching manager itself.
        if (it != classes_.end() || !seen.insert(d.name).second || d.name.empty()) {
            std::string by = it != classes_.end() ? it->second.rmName : *name;
            c.send(wbx::endFrame(
                id, MC_ECLASS_SERVED,
                "The resource class " + d.name + " is served already by " + by + "."));
            return;
        }
    }
    for (auto& d : defs) {
        // The name is copied first, because d is moved into the entry that is stored under it.
        std::string cls = d.name;
        classes_[cls] = ClassEntry{c.id, *name, std::move(d)};
    }
    c.rmName = *name;
    // The classes just attached are no longer awaited. The list written next holds the served
    // classes together with those still awaited.
    for (const auto& [cls, e] : classes_) rejoining_.erase(cls);
    keepServedClasses();
    log("resource manager " + c.rmName + " attached with " + std::to_string(n) + " classes");
    c.send(wbx::endFrame(id, 0, hostName_));
    // A look-up still waiting asks this daemon too (after the attach's answer): it may hold
    // the handle.
    for (auto& [fwd, p] : pending_) {
        // insert() gives false for a manager that was asked already, which keeps it from getting
        // the same look-up twice. A look-up whose client has gone is left as it is.
        if (!p.locate || !p.waiting) continue;
        Connection* client = find(p.client);
        if (client == nullptr || !p.asked.insert(c.id).second) continue;
        c.send(locateFrame(fwd, p.waiting->handle, client->who.text()));
    }
}

void Server::reply(uint64_t client, uint32_t id, int32_t errnum, const std::string& msg) {
    replyFrame(client, wbx::endFrame(id, errnum, msg));
}

// Takes an id and not a connection, because the client may have closed since it asked; the frame
// is then dropped.
void Server::replyFrame(uint64_t client, std::string framed) {
    if (Connection* c = find(client)) c->send(std::move(framed));
}

// Answers what wbxd knows itself, passes domain sessions on to dm_, and forwards the rest to a
// resource manager. A request by handle first needs its class: route() is called at once for a
// known handle, otherwise by finishLocate() after the look-up.
void Server::onRequest(Connection& c, uint32_t id, codec::Reader& r) {
    if (c.role != wbx::Role::Client) {
        c.close("request from a resource manager");
        return;
    }
    // Shared, because a request that waits for a look-up, or for its answer, is kept in pending_
    // after this call has returned.
    auto q = std::make_shared<wbx::Request>(wbx::decodeRequest(r));
    r.expectEnd();
    // outstanding counts this client's requests that were sent to managers and have not ended. It
    // goes up with each entry made in pending_ for the client and down when that entry is removed.
    if (c.outstanding >= opt_.maxOutstanding) {
        c.close("too many requests waiting for answers");
        return;
    }
    // Ping and subsystem requests concern this daemon itself, so a domain session has them handled
    // here like any other.
    if (c.dm && q->op != Op::Ping && q->op != Op::Subsystem) {
        dm_->request(c.id, id, *q);
        return;
    }
    switch (q->op) {
        case Op::Ping:
            // The answer names the session's identity as wbxd knows it.
            c.send(wbx::endFrame(id, 0, c.who.text()));
            return;
        case Op::ListClasses:
        case Op::ClassDefinitions:
            answerWbx(c, id, *q);
            return;
        case Op::Subsystem:
            subsystem(c, id, *q);
            return;
        case Op::Locate:
            c.send(wbx::endFrame(id, MC_EBADREQUEST, "Not a client request."));
            return;
        case Op::NodeOf:
            c.send(wbx::endFrame(id, MC_EBADREQUEST, "Not a management-domain session."));
            return;
        case Op::UnregEvent: {
            auto it = regs_.find(q->regId);
            // A registration of another session gets the same answer as one that does not exist.
            if (it == regs_.end() || it->second.client != c.id) {
                c.send(wbx::endFrame(
                    id, MC_EBADREQUEST,
                    "No event registration " + std::to_string(q->regId) + " on this session."));
                return;
            }
            uint64_t rm = it->second.rm;
            // The registration ends here, before the manager has answered: onEvent() drops events
            // that still arrive for it. The manager's id was read first, as the iterator is gone
            // afterwards.
            eraseReg(it);
            if (Connection* rc = find(rm)) {
                q->identity = c.who.text();
                uint32_t fwd = nextFwd_++;
                // When the counter wraps, the id 0 is passed over: after 4294967295 the next
                // forward id is 1.
                if (fwd == 0) fwd = nextFwd_++;
                Pending p;
                p.client = c.id;
                p.clientId = id;
                p.rm = rm;
                p.op = q->op;
                p.deadline = Clock::now() + opt_.requestTimeout;
                pending_[fwd] = std::move(p);
                ++c.outstanding;
                rc->send(wbx::frame(Kind::Request, fwd,
                                    [&](codec::Writer& w) { wbx::encodeRequest(w, *q); }));
            } else {
                // With the manager gone there is nobody left to tell, and the registration is
                // removed already, so the client is told that it worked.
                c.send(wbx::endFrame(id, 0, ""));
            }
            return;
        }
        default:
            break;
    }
    // An undefine of a handle list names its class: the class answers for every handle, also
    // for one it does not know.
    const bool listed = q->op == Op::Undefine && !q->hasHandle && !q->handles.empty();
    if (byHandle(q->op) && !listed) {
        if (!q->hasHandle) {
            c.send(wbx::endFrame(id, MC_EBADREQUEST, "The request names no resource handle."));
            return;
        }
        // A known handle goes to its class, also while no daemon serves it: the answer is then
        // that its resource manager is not running, never that the resource is not defined.
        auto it = handles_.find(q->handle);
        if (it != handles_.end()) {
            std::string cls = it->second;
            route(c, id, q, cls);
        } else {
            startLocate(c, id, q);
        }
        return;
    }
    std::string cls = q->className;
    route(c, id, q, cls);
}

// Checks in this order that the class is served, that the caller may do this, and that the manager
// is still connected, then forwards the request under an id of wbxd's own. pending_ links that id
// to the client and the id the client chose.
void Server::route(Connection& c, uint32_t id, std::shared_ptr<wbx::Request> q,
                   const std::string& className) {
    auto it = classes_.find(className);
    if (it == classes_.end()) {
        c.send(wbx::endFrame(id, MC_ERM_NOT_RUNNING,
                             "The resource class " + className +
                                 " is not served: its resource manager is not running."));
        return;
    }
    AccessRule rule = accessOf(q->op);
    // Someone who may read the class but not its resources has the level changed to Resource, so
    // the check below refuses and says "read resources of" the class. Someone who may not read the
    // class either keeps the class level and is told that.
    if (rule.checked && rule.readsResources &&
        acl_.allowed(className, rule.level, rule.need, c.who) &&
        !acl_.allowed(className, Level::Resource, Need::Read, c.who)) {
        rule.level = Level::Resource;  // the check that refuses names what it refused
    }
    if (rule.checked && !acl_.allowed(className, rule.level, rule.need, c.who)) {
        std::string what = std::string(rule.need == Need::Read ? "read" : "change") + " " +
                           (rule.level == Level::Class ? "the class " : "resources of ") +
                           className;
        refused(c, "may not " + what);
        c.send(wbx::endFrame(id, MC_EPERM,
                             "Permission denied: " + c.who.text() + " may not " + what + "."));
        return;
    }
    Connection* rm = find(it->second.rm);
    if (rm == nullptr) {
        c.send(wbx::endFrame(id, MC_ERM_NOT_RUNNING,
                             "The resource manager of " + className + " is not running."));
        return;
    }
    // Overwrites whatever identity the client put into the request; the manager gets the one wbxd
    // established.
    q->identity = c.who.text();
    q->className = className;
    uint32_t fwd = nextFwd_++;
    if (fwd == 0) fwd = nextFwd_++;
    Pending p;
    p.client = c.id;
    p.clientId = id;
    p.rm = rm->id;
    p.op = q->op;
    p.className = className;
    p.deadline = Clock::now() + opt_.requestTimeout;
    // Recorded before the request goes out, so that an event arriving ahead of the answer already
    // finds its client. onAnswer() removes it if the manager refuses, sweep() if no answer comes
    // in time.
    if (q->op == Op::RegEvent) {
        uint32_t reg = nextReg_++;
        if (reg == 0) reg = nextReg_++;
        q->regId = reg;
        addReg(reg, Registration{c.id, rm->id, className});
    }
    p.waiting = q;  // keeps the registration id for a refused registration
    // Entered before the send: should writing close the manager, dropRm() finds the request here
    // and answers the client.
    pending_[fwd] = std::move(p);
    ++c.outstanding;
    rm->sendFrame(Kind::Request, fwd, [&](codec::Writer& w) { wbx::encodeRequest(w, *q); });
}

// Traces up to 100 refusals in a window of one second and counts the rest. Of 130 in one window,
// 100 are written; the next refusal in a later window adds that 30 before it were not traced.
void Server::refused(const Connection& c, const std::string& text) {
    auto now = std::chrono::steady_clock::now();
    if (now - refusalSecond_ >= std::chrono::seconds(1)) {
        refusalSecond_ = now;
        refusalLines_ = 0;
    }
    if (refusalLines_ >= kRefusalLines) {
        ++refusalsLeftOut_;
        return;
    }
    ++refusalLines_;
    std::string more;
    if (refusalsLeftOut_ > 0) {
        more = " (" + std::to_string(refusalsLeftOut_) + " refusals before it not traced)";
        refusalsLeftOut_ = 0;
    }
    log("refused " + c.peer + " (" + c.who.text() + "): " + text + more);
}

// First half of a host's proof: hands out a random challenge and notes in c.proof that one is out.
// Only a connection still at None gets one, so each connection has a single try.
void Server::onChallenge(Connection& c, uint32_t id, codec::Reader& r) {
    r.expectEnd();
    if (c.local) {
        c.send(wbx::endFrame(id, MC_EBADREQUEST,
                             "A local session is known by its credentials; it proves no host."));
        return;
    }
    if (c.proof != Connection::Proof::None) {
        refused(c, "a second host challenge on one connection");
        c.send(wbx::endFrame(id, MC_EBADREQUEST, "One host proof per connection."));
        return;
    }
    try {
        c.challenge = sec::randomChallenge();
    } catch (const sec::HostKeyError& e) {
        // proof is still None at this point, so the peer may ask again later.
        log(std::string("no challenge for ") + c.peer + ": " + e.what());
        c.send(wbx::endFrame(id, MC_EBADREQUEST, "No challenge can be made now."));
        return;
    }
    c.proof = Connection::Proof::Challenged;
    wbx::ChallengeMsg m{c.challenge, hostName_};
    c.send(wbx::frame(Kind::Challenge, id, [&](codec::Writer& w) { wbx::encodeChallenge(w, m); }));
}

// Moves the proof and its challenge into a job for the verifier and returns; the answer comes from
// proofChecked(). Checking also makes a second proof on this connection fail the test above it.
void Server::onProve(Connection& c, uint32_t id, codec::Reader& r) {
    wbx::ProveMsg p = wbx::decodeProve(r);
    if (c.proof != Connection::Proof::Challenged) {
        refused(c, "a host proof without a challenge");
        c.send(wbx::endFrame(id, MC_EPERM, "Host authentication refused: no challenge to prove."));
        return;
    }
    // The challenge is used up by this proof, whatever becomes of it.
    c.proof = Connection::Proof::Checking;
    HostVerifier::Job job;
    job.connection = c.id;
    job.requestId = id;
    job.host = std::move(p.host);
    job.serverName = std::move(p.serverName);
    job.challenge = std::move(c.challenge);
    job.signature = std::move(p.signature);
    job.localAddress = c.localAddress;
    job.localName = hostName_;
    c.challenge.clear();
    // An oversized signature is not queued at all. That case and a full queue take the same way as
    // a failed check, so the client is answered and the proof state still reaches Done.
    bool oversized = job.signature.size() > sec::kMaxSignatureBytes;
    if (oversized || !verifier_->submit(job)) {
        HostVerifier::Result no;
        no.why = oversized ? "an oversized signature" : "too many proofs are waiting";
        proofChecked(job, no);
    }
}

void Server::proofChecked(const HostVerifier::Job& job, const HostVerifier::Result& result) {
    // The job carries the connection's id and no pointer, because the peer may have closed while
    // the proof was being checked.
    Connection* c = find(job.connection);
    if (c == nullptr || c->proof != Connection::Proof::Checking) return;
    // Set for a failed proof as well, which rules out another attempt on this connection.
    c->proof = Connection::Proof::Done;
    if (!result.proven) {
        refused(*c, "host authentication as " + job.host + ": " + result.why);
        c->send(
            wbx::endFrame(job.requestId, MC_EPERM,
                          "Host authentication of " + job.host + " refused: " + result.why + "."));
        return;
    }
    // The connection leaves the unauthenticated bounds: counted again as what it is now.
    admission_.remove(peerOf(*c));
    c->who.authenticated = true;
    // A proven host acts as its root: the access checks and the identity passed to managers use
    // this name together with the proven host from now on.
    c->who.user = "root";
    c->who.host = job.host;
    admission_.add(peerOf(*c));
    log(c->peer + " proved the host " + job.host + ": " + c->who.text());
    c->send(wbx::endFrame(job.requestId, 0, c->who.text()));
}

// Asks each connected manager whether it holds the handle. The request itself waits in the pending
// entry, and asked lists the managers whose answer is still due.
void Server::startLocate(Connection& c, uint32_t id, std::shared_ptr<wbx::Request> q) {
    Pending p;
    p.client = c.id;
    p.clientId = id;
    p.op = q->op;
    p.locate = true;
    p.waiting = q;
    p.deadline = Clock::now() + opt_.requestTimeout;
    // A manager serving several classes appears once in the set and so gets one question.
    std::set<uint64_t> rms;
    for (const auto& [cls, e] : classes_) rms.insert(e.rm);
    for (uint64_t rm : rms) {
        if (find(rm) != nullptr) p.asked.insert(rm);
    }
    if (p.asked.empty()) {
        answerUnheld(c.id, id);
        return;
    }
    uint32_t fwd = nextFwd_++;
    if (fwd == 0) fwd = nextFwd_++;
    const std::string framed = locateFrame(fwd, q->handle, c.who.text());
    // All managers get the same frame under the same forward id; onAnswer() tells their replies
    // apart by the connection they come from.
    for (uint64_t rm : p.asked) find(rm)->send(framed);
    ++c.outstanding;
    pending_[fwd] = std::move(p);
}

std::string Server::locateFrame(uint32_t fwd, const qz_resource_handle_t& h,
                                const std::string& identity) {
    wbx::Request loc;
    loc.op = Op::Locate;
    loc.identity = identity;
    loc.hasHandle = true;
    loc.handle = h;
    return wbx::frame(Kind::Request, fwd, [&](codec::Writer& w) { wbx::encodeRequest(w, loc); });
}

// A manager has claimed the handle: its class is remembered and the waiting request is routed as
// if it had been known from the start. The look-up's entry is gone by then, so answers from the
// other managers find nothing and are dropped.
void Server::finishLocate(uint32_t fwdId, const std::string& className) {
    auto it = pending_.find(fwdId);
    if (it == pending_.end()) return;
    Pending p = std::move(it->second);
    pending_.erase(it);
    handles_[p.waiting->handle] = className;
    ++handlesMoved_;  // (it may have been another class's)
    Connection* c = find(p.client);
    if (c == nullptr) return;
    // route() counts the request again if it forwards it, so a single request goes from 1 to 0 and
    // back to 1 instead of being counted twice.
    --c->outstanding;
    route(*c, p.clientId, p.waiting, className);
}

// Handles the answers to look-ups, which end here, and the answers to forwarded requests, which go
// on to the client. From the latter it also learns which class a handle belongs to, which saves
// later look-ups.
void Server::onAnswer(Connection& rm, Kind kind, uint32_t id, std::string_view body) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered already (deadline) or never asked
    Pending& p = it->second;
    if (p.locate) {
        if (!p.asked.count(rm.id)) return;
        if (kind == Kind::Element) {
            codec::Reader r(body);
            wbx::decodeHeader(r);
            wbx::Element e = wbx::decodeElement(r);
            if (e.op == ElementOp::Located) {
                // A claim counts only for a class that this very manager serves; otherwise it is
                // ignored and the look-up goes on.
                auto cls = classes_.find(e.text);
                if (cls != classes_.end() && cls->second.rm == rm.id) finishLocate(id, e.text);
            }
            return;
        }
        // An End without a claim means that this manager does not hold the handle. With three
        // managers asked, the first two such Ends only shorten the list and the third one brings
        // the client its answer.
        p.asked.erase(rm.id);
        if (p.asked.empty()) {
            answerUnheld(p.client, p.clientId);
            if (Connection* c = find(p.client)) --c->outstanding;
            pending_.erase(it);
        }
        return;
    }
    if (p.rm != rm.id) return;
    // Only the answers of these operations tell about handles; the others are passed on without
    // their elements being decoded.
    if (kind == Kind::Element && (p.op == Op::Enumerate || p.op == Op::Define ||
                                  p.op == Op::Undefine || p.op == Op::QueryResources)) {
        codec::Reader r(body);
        wbx::decodeHeader(r);
        wbx::Element e = wbx::decodeElement(r);
        if (e.op == ElementOp::Handles && p.op == Op::Enumerate) {
            std::vector<qz_resource_handle_t> hs;
            wbx::decodeHandles(e.blob, &hs);
            for (const auto& h : hs) learn(h, p.className);
        } else if (e.op == ElementOp::Rows && p.op == Op::QueryResources) {
            learnRows(e.blob, p.className);
        } else if (e.hasHandle && !e.error && p.op != Op::QueryResources) {
            // An element for a single resource: an undefine that worked forgets the handle, a
            // define or enumerate learns it. An element carrying an error changes nothing.
            if (p.op == Op::Undefine) {
                if (handles_.erase(e.handle) != 0) ++handlesMoved_;
            } else {
                learn(e.handle, p.className);
            }
        }
    }
    if (kind == Kind::End) {
        codec::Reader r(body);
        wbx::decodeHeader(r);
        wbx::ErrorInfo err = wbx::decodeError(r);
        if (p.op == Op::RegEvent && err.errnum != 0 && p.waiting) eraseReg(p.waiting->regId);
    }
    if (p.client != 0) {
        // The client gets the frame under the id it chose itself, as it never saw the forward id.
        // A client of 0 means that nobody waits.
        if (Connection* c = find(p.client)) c->sendReframed(body, p.clientId);
    }
    if (kind == Kind::End) {
        if (Connection* c = find(p.client)) --c->outstanding;
        pending_.erase(it);
    }
}

// Returns false only when the handle is new and the table is full. A known handle is still moved
// to another class at that size, since this adds no entry.
bool Server::learn(const qz_resource_handle_t& h, const std::string& className) {
    auto it = handles_.find(h);
    if (it != handles_.end()) {
        if (it->second != className) {
            it->second = className;
            // Changes when a known handle is moved or forgotten, which makes the batches recorded
            // in learnedRows_ out of date without searching them.
            ++handlesMoved_;
        }
        return true;
    }
    if (handles_.size() >= kMostHandles) return false;
    handles_.emplace(h, className);
    return true;
}

void Server::learnRows(std::string_view blob, const std::string& className) {
    // A listing read again brings the same resources in the same batches: a batch whose handles
    // were all learned for this class, none of them forgotten or moved to another class since,
    // is not learned again. (Should two batches' hashes meet, a handle left unlearned is only
    // located when a request names it.)
    const std::string_view bytes = wbx::rowHandleBytes(blob);
    const uint64_t key = std::hash<std::string_view>{}(bytes);
    auto it = learnedRows_.find(key);
    if (it != learnedRows_.end() && it->second.moved == handlesMoved_ &&
        it->second.className == className) {
        return;
    }
    std::vector<qz_resource_handle_t> hs;
    wbx::decodeRowHandles(blob, &hs);
    bool all = true;
    // learn() stands before the && so that it runs for each handle, also after one did not fit.
    for (const auto& h : hs) all = learn(h, className) && all;
    // A batch that did not fit whole is not recorded, so a later listing tries it again.
    if (!all) return;
    if (learnedRows_.size() >= kMostLearnedRows) learnedRows_.clear();
    // The counter is read after the loop, so it includes the moves this batch made itself; an
    // earlier value would make the record stale at once.
    learnedRows_[key] = {className, handlesMoved_};
}

// Registration ids are wbxd's own, so an event is taken only from the manager the id was given to,
// and the client gets it under the same id.
void Server::onEvent(Connection& rm, uint32_t id, std::string_view body) {
    auto it = regs_.find(id);
    if (it == regs_.end() || it->second.rm != rm.id) return;
    if (Connection* c = find(it->second.client)) c->sendReframed(body, id);
}

// Answers from what the managers declared when they attached, so none of them is asked.
void Server::answerWbx(Connection& c, uint32_t id, const wbx::Request& q) {
    if (q.op == Op::ListClasses) {
        for (const auto& [name, e] : classes_) {
            wbx::Element el;
            el.op = ElementOp::ClassInfo;
            el.text = name;
            el.text2 = e.rmName;
            c.send(wbx::frame(Kind::Element, id,
                              [&](codec::Writer& w) { wbx::encodeElement(w, el); }));
        }
        c.send(wbx::endFrame(id, 0, ""));
        return;
    }
    auto it = classes_.find(q.className);
    if (it == classes_.end()) {
        c.send(wbx::endFrame(id, MC_ERM_NOT_RUNNING,
                             "The resource class " + q.className + " is not served."));
        return;
    }
    if (!acl_.allowed(q.className, Level::Class, Need::Read, c.who)) {
        refused(c, "may not read the class " + q.className);
        c.send(wbx::endFrame(
            id, MC_EPERM,
            "Permission denied: " + c.who.text() + " may not read the class " + q.className + "."));
        return;
    }
    wbx::Element el;
    el.op = ElementOp::Definitions;
    el.text = q.className;
    el.text2 = it->second.rmName;
    // The definition is encoded on its own first, because it travels as the blob of the element.
    codec::Writer dw;
    wbx::encodeClassDef(dw, it->second.def);
    el.blob = dw.release();
    c.send(wbx::frame(Kind::Element, id, [&](codec::Writer& w) { wbx::encodeElement(w, el); }));
    c.send(wbx::endFrame(id, 0, ""));
}

// The name qzwbx means this daemon, which handles refresh and stop itself. Another name is looked
// for among the attached managers, and the request is forwarded to the one that bears it.
void Server::subsystem(Connection& c, uint32_t id, const wbx::Request& q) {
    if (!c.local || !privilegedUser(c.uid)) {
        refused(c, "subsystem request");
        c.send(wbx::endFrame(id, MC_EPERM,
                             "Only root or the WBX daemon's user may send subsystem requests."));
        return;
    }
    if (q.object != VORL_OBJ_SUBSYSTEM) {
        c.send(wbx::endFrame(id, MC_EBADREQUEST, "Unknown subsystem request object."));
        return;
    }
    if (q.subsystem == "qzwbx") {
        if (q.subAction == VORL_ACTION_REFRESH) {
            std::string why;
            if (refreshAcl(&why)) {
                c.send(wbx::endFrame(id, 0, "qzwbx refreshed"));
            } else {
                c.send(
                    wbx::endFrame(id, MC_EBADREQUEST,
                                  "The access-control file " + why + "; the rules in use stay."));
            }
        } else if (q.subAction == VORL_ACTION_STOP) {
            c.send(wbx::endFrame(id, 0, "qzwbx stopping"));
            // Posted and not called, because stop() closes every connection, including the one
            // whose request is being handled here.
            asio::post(io_, [this] { stop(); });
        } else {
            c.send(wbx::endFrame(id, MC_EBADREQUEST, "Unknown subsystem request action."));
        }
        return;
    }
    for (auto& [cid, conn] : conns_) {
        if (conn->closed() || conn->role != wbx::Role::ResourceManager ||
            conn->rmName != q.subsystem) {
            continue;
        }
        // A new request is built with just the fields that a subsystem request needs, under the
        // identity wbxd knows for the caller.
        wbx::Request fwdq;
        fwdq.op = Op::Subsystem;
        fwdq.identity = c.who.text();
        fwdq.subsystem = q.subsystem;
        fwdq.object = q.object;
        fwdq.subAction = q.subAction;
        fwdq.objectName = q.objectName;
        uint32_t fwd = nextFwd_++;
        if (fwd == 0) fwd = nextFwd_++;
        Pending p;
        p.client = c.id;
        p.clientId = id;
        p.rm = conn->id;
        p.op = Op::Subsystem;
        p.deadline = Clock::now() + opt_.requestTimeout;
        pending_[fwd] = std::move(p);
        ++c.outstanding;
        conn->send(
            wbx::frame(Kind::Request, fwd, [&](codec::Writer& w) { wbx::encodeRequest(w, fwdq); }));
        return;
    }
    c.send(wbx::endFrame(id, MC_ERM_NOT_RUNNING,
                         "The subsystem " + q.subsystem + " is not attached to WBX."));
}

void Server::dropRm(Connection& rm) {
    // What the daemon leaves is listed first and ended one by one: an answer or an event
    // written to a client may take it over the output limit, and closing that client (inside
    // the write) withdraws its registrations and sends their ends to the other daemons, which
    // changes both maps under a walk of them.
    std::vector<uint32_t> unanswered;
    for (const auto& [fwd, p] : pending_) {
        if (p.locate ? p.asked.count(rm.id) != 0 : p.rm == rm.id) unanswered.push_back(fwd);
    }
    for (uint32_t fwd : unanswered) {
        // Looked up again for each id, since answering an earlier one may have removed this entry
        // or changed it.
        auto it = pending_.find(fwd);
        if (it == pending_.end()) continue;
        if (it->second.locate) {
            // A look-up loses only this manager from its list. It ends here if that was the last
            // one asked; otherwise the answers of the remaining ones decide.
            if (!it->second.asked.erase(rm.id) || !it->second.asked.empty()) continue;
        } else if (it->second.rm != rm.id) {
            continue;
        }
        // Taken out of the map before the client is written to, as that write may change pending_
        // and make the iterator invalid.
        Pending p = std::move(it->second);
        pending_.erase(it);
        if (Connection* c = find(p.client)) --c->outstanding;
        if (p.locate) {
            answerUnheld(p.client, p.clientId);
        } else {
            reply(p.client, p.clientId, MC_ESERVER_GONE,
                  "The resource manager " + rm.rmName + " went away before it answered.");
        }
    }
    std::vector<uint32_t> ended;
    for (const auto& [id, r] : regs_) {
        if (r.rm == rm.id) ended.push_back(id);
    }
    for (uint32_t id : ended) {
        auto it = regs_.find(id);
        if (it == regs_.end()) continue;  // its client went meanwhile and took it along
        const uint64_t client = it->second.client;
        wbx::EventMsg ev;
        ev.error.errnum = MC_ERM_NOT_RUNNING;
        ev.error.msg = "The resource manager " + rm.rmName + " of " + it->second.className +
                       " went away; the registration has ended.";
        ev.flags = MC_EVENT_UNASSIGN;
        auto now = std::chrono::system_clock::now().time_since_epoch();
        ev.seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
        ev.node = hostName_;
        // Erased before the event is written: if the write closes the client, dropClient() no
        // longer finds this registration. The client's id and the class name were read from the
        // entry before that.
        eraseReg(it);
        replyFrame(client, wbx::frame(Kind::Event, id,
                                      [&](codec::Writer& w) { wbx::encodeEvent(w, ev); }));
    }
    // The class's handles stay known: its daemon may come back with them.
    for (auto it = classes_.begin(); it != classes_.end();) {
        if (it->second.rm == rm.id) {
            it = classes_.erase(it);
        } else {
            ++it;
        }
    }
    // While wbxd stops, its managers are closed one after another; writing the list then would
    // empty it, and the next start would not know which classes to wait for.
    if (!stopping_) keepServedClasses();
}

void Server::keepServedClasses() {
    if (opt_.servedPath.empty()) return;
    // Written whole and then put in place, so that a wbxd killed meanwhile leaves the last list.
    const std::string work = opt_.servedPath + ".new";
    {
        // The inner block closes the file before it is renamed. If writing fails, for example on a
        // full disk, the work file is removed and the previous list stays in place.
        std::ofstream out(work, std::ios::trunc);
        for (const auto& [cls, e] : classes_) out << cls << '\n';
        for (const std::string& cls : rejoining_) out << cls << '\n';
        if (!out.flush()) {
            ::unlink(work.c_str());
            return;
        }
    }
    if (::rename(work.c_str(), opt_.servedPath.c_str()) != 0) ::unlink(work.c_str());
}

// Says that the resource is not defined only when no class of the previous run is still awaited.
// If one is, its manager may hold the handle, so the client hears that a manager is not running
// and may try again later.
void Server::answerUnheld(uint64_t client, uint32_t id) {
    if (rejoining_.empty()) {
        reply(client, id, MC_ERSRC_GONE, "The resource is not defined.");
        return;
    }
    reply(client, id, MC_ERM_NOT_RUNNING,
          "No attached resource manager holds the resource; the resource manager of " +
              *rejoining_.begin() + ", which may hold it, has not attached since wbxd started.");
}

// Keeps the two maps in step: regs_ finds a registration by its id, regsOf_ the ids of one client.
// Changes go through addReg() and eraseReg() so that neither map has an entry the other lacks.
void Server::addReg(uint32_t id, Registration reg) {
    eraseReg(id);  // an id come round again
    regsOf_[reg.client].insert(id);
    regs_[id] = std::move(reg);
}

// The client's set is updated first, while the iterator still gives the id and the client. An
// empty set is removed, so clients without registrations take no room in regsOf_.
Server::Registrations::iterator Server::eraseReg(Registrations::iterator it) {
    auto of = regsOf_.find(it->second.client);
    if (of != regsOf_.end()) {
        of->second.erase(it->first);
        if (of->second.empty()) regsOf_.erase(of);
    }
    return regs_.erase(it);
}

void Server::eraseReg(uint32_t id) {
    auto it = regs_.find(id);
    if (it != regs_.end()) eraseReg(it);
}

// Ends a client's registrations here and at their managers, and leaves the requests it sent to run
// out with nobody to answer.
void Server::dropClient(Connection& c) {
    if (c.dm) {
        // Later, from the loop: the domain scope may be writing to this client right now (a
        // write over the output limit closes the connection inside the call).
        uint64_t id = c.id;
        asio::post(io_, [this, id] { dm_->clientGone(id); });
    }
    // Only this client's own registrations: with thousands of clients each closing, a walk of
    // every registration each time would grow with the square of their number.
    auto of = regsOf_.find(c.id);
    if (of != regsOf_.end()) {
        // Copied, because eraseReg() takes ids out of the client's set and removes the set itself
        // with the last one.
        std::vector<uint32_t> ids(of->second.begin(), of->second.end());
        for (uint32_t reg : ids) {
            auto it = regs_.find(reg);
            if (it == regs_.end() || it->second.client != c.id) continue;
            if (Connection* rm = find(it->second.rm)) {
                wbx::Request q;
                q.op = Op::UnregEvent;
                q.identity = c.who.text();
                q.regId = reg;
                uint32_t fwd = nextFwd_++;
                if (fwd == 0) fwd = nextFwd_++;
                // No client is entered, as nobody waits for this answer; the entry goes when the
                // manager's End arrives or the deadline passes.
                Pending p;
                p.rm = rm->id;
                p.op = Op::UnregEvent;
                p.deadline = Clock::now() + opt_.requestTimeout;
                pending_[fwd] = std::move(p);
                rm->send(wbx::frame(Kind::Request, fwd,
                                    [&](codec::Writer& w) { wbx::encodeRequest(w, q); }));
            }
            eraseReg(it);
        }
    }
    // The requests it still waits for answer nobody (most clients wait for none when they go).
    if (c.outstanding == 0) return;
    for (auto& [id, p] : pending_) {
        // The entries stay, so that the managers' answers are still recognised and handles learned
        // from them, but nothing is sent on.
        if (p.client == c.id) p.client = 0;
    }
}

// Runs sweep() about every 100 ms by setting the timer again after each round. A deadline is
// therefore noticed a little late: with a timeout of 5000 ms, at about 5000 to 5100 ms.
void Server::armSweep() {
    if (stopping_) return;
    sweepTimer_.expires_after(std::chrono::milliseconds(100));
    sweepTimer_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopping_) return;
        sweep();
        armSweep();
    });
}

// Answers the requests whose deadline has passed and closes the connections that have stalled.
void Server::sweep() {
    auto now = Clock::now();
    // Listed first, as in dropRm: an answer may close its client, which changes pending_.
    std::vector<uint32_t> late;
    for (const auto& [fwd, p] : pending_) {
        if (now >= p.deadline) late.push_back(fwd);
    }
    for (uint32_t fwd : late) {
        auto it = pending_.find(fwd);
        // Tested again because an earlier answer in this loop may have removed the entry.
        if (it == pending_.end() || now < it->second.deadline) continue;
        Pending p = std::move(it->second);
        pending_.erase(it);
        // The client is about to hear that its registration got no answer, so events for it must
        // not reach it later.
        if (p.op == Op::RegEvent && p.waiting) eraseReg(p.waiting->regId);
        if (Connection* c = find(p.client)) --c->outstanding;
        std::string who = p.locate ? std::string("the resource managers")
                                   : "the resource manager of " + p.className;
        // The entry is gone by now, so an answer the manager still sends finds nothing in
        // onAnswer() and is dropped.
        reply(p.client, p.clientId, MC_ENOT_RESPONDING,
              "No answer from " + who + " within " + std::to_string(opt_.requestTimeout.count()) +
                  " ms.");
    }
    // Collected first and closed afterwards, so that no close runs while conns_ is being walked.
    std::vector<std::shared_ptr<Connection>> stalled;
    for (auto& [id, c] : conns_) {
        if (c->stalled(now, opt_.frameTimeout)) stalled.push_back(c);
    }
    for (auto& c : stalled) c->close("stalled");
}

}  // namespace nimba::wbxd
