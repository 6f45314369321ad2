// The nodes' WBX listeners (see node_listener.h): accepting, framing, and the answers of a node.
#include "node_listener.h"

#include <asio.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <string>

#include "mc/mc.h"
#include "sec/host_proof.h"
#include "wbx/wire.h"

namespace simnodes {

namespace wbx = nimba::wbx;
namespace codec = nimba::codec;

namespace {

constexpr uint32_t kMaxFrame = 1024 * 1024;  // a node takes no large requests

// One peer of a node.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    Peer(asio::ip::tcp::socket socket, std::shared_ptr<Node> node)
        : socket_(std::move(socket)), node_(std::move(node)), timer_(socket_.get_executor()) {}

    void start() { readHeader(); }

  private:
    void readHeader() {
        auto self = shared_from_this();
        asio::async_read(
            socket_, asio::buffer(header_, 4), [self](const asio::error_code& ec, size_t) {
                if (ec) return self->close();
                uint32_t n = uint32_t(self->header_[0]) | uint32_t(self->header_[1]) << 8 |
                             uint32_t(self->header_[2]) << 16 | uint32_t(self->header_[3]) << 24;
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
                    if (hello_) return false;
                    hello_ = true;
                    answer(wbx::endFrame(h.id, 0, node_->name()));
                    return true;
                case wbx::Kind::Challenge:
                    r.expectEnd();
                    if (!challenge_.empty() || proved_) {
                        answer(
                            wbx::endFrame(h.id, MC_EBADREQUEST, "One host proof per connection."));
                        return true;
                    }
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
                        answer(wbx::endFrame(h.id, 0, identity_));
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

    void prove(uint32_t id, const wbx::ProveMsg& p) {
        std::string challenge = std::move(challenge_);
        challenge_.clear();
        std::string why;
        bool ok = false;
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
        Fault f = node_->fault(&delay);
        if (f == Fault::Silent) return;
        out_.push_back({std::move(framed), f == Fault::Slow ? delay : 0});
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
            asio::async_write(self->socket_, asio::buffer(self->out_.front().framed),
                              [self](const asio::error_code& ec, size_t) {
                                  if (ec) return self->close();
                                  self->out_.pop_front();
                                  self->writeNext();
                              });
        };
        if (out_.front().delayMs > 0) {
            timer_.expires_after(std::chrono::milliseconds(out_.front().delayMs));
            timer_.async_wait([send](const asio::error_code& ec) {
                if (!ec) send();
            });
        } else {
            send();
        }
    }

    void close() {
        asio::error_code ignored;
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
};

}  // namespace

NodeListener::NodeListener() = default;

NodeListener::~NodeListener() { stop(); }

void NodeListener::add(std::shared_ptr<Node> node, int listenFd) {
    auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
    a->assign(asio::ip::tcp::v4(), listenFd);
    nodes_.push_back(std::move(node));
    acceptors_.push_back(std::move(a));
}

void NodeListener::start() {
    for (size_t i = 0; i < acceptors_.size(); ++i) accept(i);
    thread_ = std::thread([this] { io_.run(); });
}

void NodeListener::accept(size_t index) {
    acceptors_[index]->async_accept(
        [this, index](const asio::error_code& ec, asio::ip::tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                asio::error_code ignored;
                s.set_option(asio::ip::tcp::no_delay(true), ignored);
                std::make_shared<Peer>(std::move(s), nodes_[index])->start();
            }
            accept(index);
        });
}

void NodeListener::stop() {
    if (!thread_.joinable()) return;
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
