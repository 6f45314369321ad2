// The WBX daemon's router: it accepts peers on the Unix socket and on TCP, knows which
// resource-manager daemon serves which class, checks every request against the access-control
// rules, forwards requests to the serving daemon and passes the answers and events back.
//
// One I/O thread runs everything (no locks). State:
//   classes_   class name -> serving daemon and the class's definitions
//   pending_   forwarded requests by the id wbxd gave them: who asked, who serves, deadline
//   regs_      event registrations: owning client, serving daemon, class (regsOf_: the ids
//              of each client's, so that a client that goes drops its own alone)
//   handles_   a cache of resource handle -> class, filled from enumerations, definitions and
//              look-ups; a handle not in it is looked up by asking every daemon (Locate); kept
//              when the class's daemon goes away, so that a request by such a handle is
//              answered "not running" (the class's daemon answers for it once it is back)
//   rejoining_ classes served when wbxd last ran whose daemon has not attached again: while
//              there are any, a handle that no attached daemon holds is "not running" too
// A housekeeping timer answers requests whose deadline passed (MC_ENOT_RESPONDING) and closes
// stalled peers. A daemon that goes away fails its pending requests (MC_ESERVER_GONE), its
// registrations end with an error event and its classes become unserved.
//
// Hostile peers: connections are kept only within the bounds of admission.h (TCP connections,
// unauthenticated ones, descriptors with a reserve for root and the daemons). When accepting
// fails for want of descriptors or memory, the listener pauses before it accepts again instead
// of spinning. A peer that has not said hello, or is not authenticated, may announce only
// frames up to maxFrameUnauth; the starts of frames that all connections hold together stay
// within maxInputBytes: over it, the largest holders among those peers are dropped first, then
// the largest of the others. Such conditions are logged once per logInterval.
//
// Host authentication: a TCP client may ask for a challenge (a fresh random one per connection,
// once) and send its proof; the check runs on the HostVerifier's workers, and its result comes
// back to the I/O thread through a post. A proven client is root@<host> (and <host>) from then
// on and leaves the unauthenticated bounds (connection count, frame size, input shedding).
// Every refused request (access, attach, subsystem, a proof) is traced with the peer's address,
// up to kRefusalLines a second (the rest are counted into the next line).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "access_control.h"
#include "admission.h"
#include "connection.h"
#include "domain_scope.h"
#include "domain_tables.h"
#include "handle_key.h"
#include "host_verifier.h"
#include "table_writer.h"
#include "throttled_log.h"
#include "wbx/wire.h"

namespace nimba::wbxd {

struct ServerOptions {
    std::string socketPath;
    std::string tcpAddress;
    uint16_t tcpPort = 0;  // 0: no TCP listener
    std::string aclPath;
    std::string aclTemplate;
    std::chrono::milliseconds requestTimeout{60000};
    std::chrono::milliseconds frameTimeout{30000};
    size_t maxOutstanding = 4096;                  // unanswered requests one client may have
    Admission::Limits admission;                   // connection bounds, descriptor reserve
    size_t maxFrameUnauth = 256 * 1024;            // frame before hello or unauthenticated
    size_t maxInputBytes = 256 * 1024 * 1024;      // partly received frames of all peers
    std::chrono::milliseconds logInterval{60000};  // a recurring condition logged once per
    std::string tablesPath;                        // the domain's tables ("": kept in memory)
    DomainSettings domain;                         // management-domain sessions
    // The classes served, kept across restarts ("": not kept): until each is served again
    // after a restart, a handle that no attached daemon holds may be one of its daemon's.
    std::string servedPath;
};

class Server {
  public:
    Server(asio::io_context& io, ServerOptions options);
    ~Server();

    // Binds the listeners and reads the access-control file. Throws std::system_error.
    void start();
    // Closes the listeners and every connection; io.run() then returns.
    void stop();
    // Re-reads the access-control file (the refresh request). False, with the rules in use kept
    // and *why saying what is wrong, when the file cannot be read or holds no stanza.
    bool refreshAcl(std::string* why = nullptr);

    // From the connections.
    void onFrame(Connection& c, std::string_view body);
    void onClosed(Connection& c, const std::string& why);
    // A connection's input is handled between beginRead and endRead; a client that a frame of
    // it answers is written at its end (writeAfterRead: false outside a read).
    void beginRead() { ++reading_; }
    void endRead();
    bool writeAfterRead(Connection& c);
    // The buffer every connection reads into (one I/O thread: one read at a time).
    std::span<char> readBuffer() { return {readBuffer_.data(), readBuffer_.size()}; }
    // The longest frame c may announce now.
    size_t frameLimit(const Connection& c) const;
    // A connection now holds `after` bytes of a frame not yet complete instead of `before`;
    // over the input budget, the largest holders are closed (that connection, perhaps).
    void inputHeld(size_t before, size_t after);

  private:
    using Clock = std::chrono::steady_clock;

    struct ClassEntry {
        uint64_t rm = 0;
        std::string rmName;
        wbx::ClassDef def;
    };
    struct Pending {
        uint64_t client = 0;  // 0: nobody waits for the answer
        uint32_t clientId = 0;
        uint64_t rm = 0;
        wbx::Op op = wbx::Op::Ping;
        std::string className;
        Clock::time_point deadline;
        // A handle look-up: the request waiting for it and the daemons still to answer.
        bool locate = false;
        std::shared_ptr<wbx::Request> waiting;
        std::set<uint64_t> asked;
    };
    struct Registration {
        uint64_t client = 0;
        uint64_t rm = 0;
        std::string className;
    };
    struct CachedName {
        std::string name;
        std::chrono::steady_clock::time_point at;
    };

    template <typename Acceptor>
    void accept(Acceptor& acceptor, asio::steady_timer& retry, bool local);
    // A connection just accepted: kept within the admission bounds, else closed.
    void admit(Connection::Socket socket, bool local);
    Admission::Peer peerOf(const Connection& c) const;
    // Over the input budget: closes the largest holders until within it.
    void shedInput();
    // A local peer's user name, kept for a few seconds when the user database answered.
    std::string userNameOf(uid_t uid);

    void onHello(Connection& c, uint32_t id, codec::Reader& r);
    void onAttach(Connection& c, uint32_t id, codec::Reader& r);
    void onRequest(Connection& c, uint32_t id, codec::Reader& r);
    void onChallenge(Connection& c, uint32_t id, codec::Reader& r);
    void onProve(Connection& c, uint32_t id, codec::Reader& r);
    // The domain's tables (server_domain.cpp): a publication, a read, or the publisher's
    // declaration, from a local peer that is root or wbxd's user.
    void onTable(Connection& c, uint32_t id, codec::Reader& r);
    // A hello asking for the management-domain scope (server_domain.cpp).
    void domainHello(Connection& c, uint32_t id);
    // On the I/O thread: the verifier's answer about a proof of connection job.connection.
    void proofChecked(const HostVerifier::Job& job, const HostVerifier::Result& result);
    // Traces a refusal of c's request (rate-limited).
    void refused(const Connection& c, const std::string& text);
    void onAnswer(Connection& rm, wbx::Kind kind, uint32_t id, std::string_view body);
    // Notes that class className holds h (the cache is bounded).
    // Keeps h's class; false when the cache is full and h was not in it.
    bool learn(const qz_resource_handle_t& h, const std::string& className);
    // learn of every handle of a Rows blob.
    void learnRows(std::string_view blob, const std::string& className);
    void onEvent(Connection& rm, uint32_t id, std::string_view body);

    // Routes a request (after its class is known) to the serving daemon.
    void route(Connection& c, uint32_t id, std::shared_ptr<wbx::Request> q,
               const std::string& className);
    void startLocate(Connection& c, uint32_t id, std::shared_ptr<wbx::Request> q);
    void finishLocate(uint32_t fwdId, const std::string& className);
    void answerWbx(Connection& c, uint32_t id, const wbx::Request& q);
    void subsystem(Connection& c, uint32_t id, const wbx::Request& q);

    void reply(uint64_t client, uint32_t id, int32_t errnum, const std::string& msg);
    void replyFrame(uint64_t client, std::string framed);
    Connection* find(uint64_t id);
    void sweep();
    void armSweep();
    void dropRm(Connection& rm);
    void dropClient(Connection& c);
    using Registrations = std::unordered_map<uint32_t, Registration>;
    // A registration made, or ended (also in regsOf_).
    void addReg(uint32_t id, Registration reg);
    Registrations::iterator eraseReg(Registrations::iterator it);
    void eraseReg(uint32_t id);

    asio::io_context& io_;
    ServerOptions opt_;
    AccessControl acl_;
    asio::local::stream_protocol::acceptor unixAcceptor_;
    asio::ip::tcp::acceptor tcpAcceptor_;
    asio::steady_timer unixRetry_;  // a listener's pause after running out of descriptors
    asio::steady_timer tcpRetry_;
    asio::steady_timer sweepTimer_;
    Admission admission_;
    ThrottledLog limitLog_;
    size_t inputTotal_ = 0;  // bytes of frames not yet complete, all connections
    std::vector<char> readBuffer_;
    int reading_ = 0;                                  // reads being handled (nested: 0 or 1)
    std::vector<std::shared_ptr<Connection>> answered_;  // clients to write at its end
    std::vector<std::shared_ptr<Connection>> writing_;   // those being written now
    bool stopping_ = false;

    uint64_t nextConn_ = 1;
    uint32_t nextFwd_ = 1;
    uint32_t nextReg_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns_;
    std::map<std::string, ClassEntry> classes_;
    std::unordered_map<uint32_t, Pending> pending_;
    Registrations regs_;
    std::unordered_map<uint64_t, std::unordered_set<uint32_t>> regsOf_;  // by owning client
    std::unordered_map<qz_resource_handle_t, std::string, HandleHash, HandleEq> handles_;
    static constexpr size_t kMostHandles = 1000000;
    uint64_t handlesMoved_ = 0;  // handles_'s entries erased or given another class so far
    // Rows batches whose handles are all in handles_, by the hash of their handles' bytes, with
    // their class and handlesMoved_ as they were learned.
    struct LearnedRows {
        std::string className;
        uint64_t moved = 0;
    };
    std::unordered_map<uint64_t, LearnedRows> learnedRows_;
    static constexpr size_t kMostLearnedRows = 4096;
    // Classes served when wbxd last ran that no daemon has attached again.
    std::set<std::string> rejoining_;
    void keepServedClasses();
    std::string locateFrame(uint32_t fwd, const qz_resource_handle_t& h,
                            const std::string& identity);
    // The answer to a handle that no attached daemon holds.
    void answerUnheld(uint64_t client, uint32_t id);
    // User names of local peers by uid, so that a session does not read the user database
    // each time (an entry is believed for kUserNameLife).
    std::unordered_map<uid_t, CachedName> userNames_;
    std::string hostName_;
    DomainTables tables_;
    std::string distinguished_;  // the peer that declared itself the tables' publisher
    std::unique_ptr<DomainScope> dm_;
    std::unique_ptr<TableWriter> writer_;  // the tables' file (none when kept in memory only)
    // The refusal trace's budget: lines written in the current second, and those left out.
    std::chrono::steady_clock::time_point refusalSecond_;
    size_t refusalLines_ = 0;
    uint64_t refusalsLeftOut_ = 0;
    // Last, so that its workers stop before anything they post to is gone.
    std::unique_ptr<HostVerifier> verifier_;
};

}  // namespace nimba::wbxd
