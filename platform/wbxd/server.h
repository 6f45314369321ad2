// The WBX daemon's router: it accepts peers on the Unix socket and on TCP, knows which
// resource-manager daemon serves which class, checks every request against the access-control
// rules, forwards requests to the serving daemon and passes the answers and events back.
//
// One I/O thread runs everything (no locks). State:
//   classes_   class name -> serving daemon and the class's definitions
//   pending_   forwarded requests by the id wbxd gave them: who asked, who serves, deadline
//   regs_      event registrations: owning client, serving daemon, class
//   handles_   a cache of resource handle -> class, filled from enumerations, definitions and
//              look-ups; a handle not in it is looked up by asking every daemon (Locate)
// A housekeeping timer answers requests whose deadline passed (MC_ENOT_RESPONDING) and closes
// stalled peers. A daemon that goes away fails its pending requests (MC_ESERVER_GONE), its
// registrations end with an error event and its classes become unserved.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "access_control.h"
#include "connection.h"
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
    size_t maxOutstanding = 4096;  // unanswered requests one client may have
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
    struct HandleHash {
        size_t operator()(const qz_resource_handle_t& h) const;
    };
    struct HandleEq {
        bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const;
    };
    struct CachedName {
        std::string name;
        std::chrono::steady_clock::time_point at;
    };

    template <typename Acceptor>
    void accept(Acceptor& acceptor, bool local);
    void adopt(Connection::Socket socket, bool local);
    const std::string& userNameOf(uid_t uid);

    void onHello(Connection& c, uint32_t id, codec::Reader& r);
    void onAttach(Connection& c, uint32_t id, codec::Reader& r);
    void onRequest(Connection& c, uint32_t id, codec::Reader& r);
    void onAnswer(Connection& rm, wbx::Kind kind, uint32_t id, std::string_view body);
    // Notes that class className holds h (the cache is bounded).
    void learn(const qz_resource_handle_t& h, const std::string& className);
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

    asio::io_context& io_;
    ServerOptions opt_;
    AccessControl acl_;
    asio::local::stream_protocol::acceptor unixAcceptor_;
    asio::ip::tcp::acceptor tcpAcceptor_;
    asio::steady_timer sweepTimer_;
    bool stopping_ = false;

    uint64_t nextConn_ = 1;
    uint32_t nextFwd_ = 1;
    uint32_t nextReg_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<Connection>> conns_;
    std::map<std::string, ClassEntry> classes_;
    std::unordered_map<uint32_t, Pending> pending_;
    std::unordered_map<uint32_t, Registration> regs_;
    std::unordered_map<qz_resource_handle_t, std::string, HandleHash, HandleEq> handles_;
    // User names of local peers by uid, so that a session does not read the user database
    // each time (an entry is believed for kUserNameLife).
    std::unordered_map<uid_t, CachedName> userNames_;
    std::string hostName_;
};

}  // namespace nimba::wbxd
