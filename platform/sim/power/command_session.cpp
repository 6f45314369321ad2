// One command session with a simulated control point (see command_session.h).
#include "command_session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>

#include <algorithm>

#include "cu/cu.h"
#include "sp_words.h"

namespace simsppower {

namespace {

// BYE is a courtesy: the session is closed after it either way.
constexpr std::chrono::milliseconds kByeLimit{200};
// What of a line outside the protocol goes into a message.
constexpr size_t kShownBytes = 80;

}  // namespace

// The limit counts bytes of the escaped text, not of the raw line: an escaped text of 200 bytes
// comes out as its first 80 and three dots.
std::string shownLine(const std::string& line) {
    std::string text = simsp::encodeWord(line);
    if (text.size() > kShownBytes) text = text.substr(0, kShownBytes) + "...";
    return text.empty() ? "(an empty line)" : text;
}

// Io::Failed maps to Closed because the callers use this for a connection that already stands;
// open() turns a failed connect into Failure::Connect itself before it asks here. The switch has
// no default, so a compiler that checks enumerations can point out a new Io value.
Failure failureOf(simsp::Io io) {
    switch (io) {
        case simsp::Io::Ok:
            return Failure::None;
        case simsp::Io::TimedOut:
            return Failure::Timeout;
        case simsp::Io::Closed:
            return Failure::Closed;
        case simsp::Io::TooLong:
            return Failure::Garbage;
        case simsp::Io::Woken:
            return Failure::Stopped;
        case simsp::Io::Failed:
            return Failure::Closed;
    }
    return Failure::Closed;
}

bool resolveControlPoint(const std::string& cp, in_addr* addr, SessionError* error) {
    hostent* he = nullptr;
    int rc = cu_gethostbyname_1(cp.c_str(), &he);
    if (rc != 0) {
        *error = {Failure::Resolve, "the look-up failed (" + std::to_string(rc) + ")"};
        return false;
    }
    // The length test guards the copy of exactly 4 bytes below: a 16-byte IPv6 address is reported
    // as no such host. *addr is written only on success.
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr ||
        he->h_length != 4) {
        *error = {Failure::Resolve, "no such host"};
        return false;
    }
    memcpy(addr, he->h_addr_list[0], 4);
    return true;
}

// Every line from the control point is read through here. Any failure clears healthy_, which rules
// the session out for usable(), loggedInAs() and the BYE of close(). On success words holds at
// least one word, so callers read element 0 without a check.
bool CommandSession::readWords(simsp::Deadline deadline, std::vector<std::string>* words,
                               SessionError* error) {
    std::string line;
    simsp::Io io = socket_.readLine(&line, deadline);
    if (io != simsp::Io::Ok) {
        healthy_ = false;
        *error = {failureOf(io), io == simsp::Io::TooLong ? "a line too long" : ""};
        return false;
    }
    if (!simsp::splitLine(line, words) || words->empty()) {
        healthy_ = false;
        *error = {Failure::Garbage, shownLine(line)};
        return false;
    }
    return true;
}

// The one deadline spans the connect, the greeting and the login together, not each of them.
// healthy_ is set only when the login is accepted, so closing a new session whose open() failed
// sends no BYE.
bool CommandSession::open(const std::string& cp, uint16_t port, const Login& login,
                          simsp::Deadline deadline, SessionError* error, int wakeFd) {
    in_addr addr{};
    if (!resolveControlPoint(cp, &addr, error)) return false;
    simsp::Io io = simsp::LineSocket::connectTo(addr, port, deadline, &socket_, wakeFd);
    if (io != simsp::Io::Ok) {
        // Only Io::Failed has a system error to quote. For the other outcomes why stays empty and
        // the detail ends after the port, without the colon.
        std::string why = io == simsp::Io::Failed ? strerror(socket_.error()) : "";
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &addr, text, sizeof text);
        *error = {io == simsp::Io::Failed ? Failure::Connect : failureOf(io),
                  std::string(text) + ":" + std::to_string(port) + (why.empty() ? "" : ": ") + why};
        return false;
    }
    std::vector<std::string> greeting;
    if (!readWords(deadline, &greeting, error)) return false;
    // The greeting must be three words: the first two are fixed, the third may be anything.
    if (greeting.size() != 3 || greeting[0] != "SIMSP" || greeting[1] != "1") {
        *error = {Failure::Garbage, shownLine(simsp::joinLine(greeting))};
        return false;
    }
    std::vector<std::string> answer;
    std::string line = simsp::joinLine({"LOGIN", login.user, login.password});
    io = socket_.writeLine(line, deadline);
    // The line holds the password in clear, so it is wiped before the result of the write is
    // looked at, on the failing path too.
    wipe(&line);
    if (io != simsp::Io::Ok) {
        *error = {failureOf(io), ""};
        return false;
    }
    if (!readWords(deadline, &answer, error)) return false;
    // OK must stand alone here. "OK" with a further word falls through to Garbage, while ERR with
    // or without a text counts as a refused login.
    if (answer[0] == "OK" && answer.size() == 1) {
        healthy_ = true;
        login_.user = login.user;
        login_.password = login.password;
        return true;
    }
    if (answer[0] == "ERR") {
        *error = {Failure::Login, login.user};
        return false;
    }
    *error = {Failure::Garbage, shownLine(simsp::joinLine(answer))};
    return false;
}

// True means that a well-formed answer came, not that the request succeeded: "ERR" with a reason
// also returns true and leaves the session usable, so callers look at the first word. A bare "ERR"
// is Garbage and ends the session's good order.
bool CommandSession::request(const std::vector<std::string>& words, simsp::Deadline deadline,
                             std::vector<std::string>* answer, SessionError* error) {
    simsp::Io io = socket_.writeLine(simsp::joinLine(words), deadline);
    if (io != simsp::Io::Ok) {
        healthy_ = false;
        *error = {failureOf(io), ""};
        return false;
    }
    if (!readWords(deadline, answer, error)) return false;
    if ((*answer)[0] == "OK" || ((*answer)[0] == "ERR" && answer->size() >= 2)) return true;
    healthy_ = false;
    *error = {Failure::Garbage, shownLine(simsp::joinLine(*answer))};
    return false;
}

bool CommandSession::loggedInAs(const Login& login) const {
    // Compared without stopping at the first difference, as secrets are.
    auto same = [](const std::string& a, const std::string& b) {
        // A difference in length counts from the start, since the loop compares only the common
        // part: "ab" and "abc" agree in every compared byte and still differ.
        unsigned char diff = a.size() == b.size() ? 0 : 1;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            diff |= static_cast<unsigned char>(a[i] ^ b[i]);
        return diff == 0;
    };
    // A session that has failed or was closed matches no login, not even its own.
    return healthy_ && same(login_.user, login.user) && same(login_.password, login.password);
}

bool CommandSession::usable() {
    if (!healthy_ || !socket_.isOpen()) return false;
    pollfd p{socket_.fd(), POLLIN, 0};
    // With a timeout of 0 this only looks. Pending bytes and a hang-up both give 1, a failed poll
    // gives -1, and each of them makes the session unusable.
    return ::poll(&p, 1, 0) == 0;
}

// With 300 lines, 0 to 127 go out first. After 64 answers 64 are still open, so 128 to 191 follow;
// after 128 answers, 192 to 255; after 192, the last 44. An empty list returns 0 and leaves *error
// alone.
size_t CommandSession::pipeline(const std::vector<std::string>& lines, simsp::Deadline deadline,
                                const AnswerFn& onAnswer, SessionError* error) {
    size_t sent = 0, answered = 0;
    SessionError writeError;
    bool writeBroken = false;
    while (answered < lines.size()) {
        // Another window goes out once half of the last one is answered.
        if (!writeBroken && sent < lines.size() && sent - answered <= kPipelineWindow / 2) {
            // Counted from answered, not from sent, so that no more than kPipelineWindow requests
            // are ever open.
            const size_t end = std::min(lines.size(), answered + kPipelineWindow);
            for (; sent < end; ++sent) socket_.queueLine(lines[sent]);
            simsp::Io io = socket_.flush(deadline);
            if (io != simsp::Io::Ok) {
                // Some of the window may have gone: its answers are still read.
                healthy_ = false;
                // No more is sent from here on, but sent already counts the whole window, so the
                // loop goes on reading. If a read then fails, *error tells of that read and not of
                // the write. If the last window was the broken one and all its answers still come,
                // the full count is returned, but the session is not used again.
                writeBroken = true;
                writeError = {failureOf(io), ""};
            }
        }
        // Reached only after a broken write: otherwise the step above would have sent more, as
        // lines remain.
        if (answered == sent) {
            *error = writeError;
            return answered;
        }
        std::vector<std::string> answer;
        if (!readWords(deadline, &answer, error)) return answered;
        const bool answerLike = answer[0] == "OK" || (answer[0] == "ERR" && answer.size() >= 2);
        // onAnswer gets the request's position in lines, and only for an answer of the right form.
        // An answer it refuses is not counted, so the returned count is also the index of the
        // first request without an accepted answer.
        if (!answerLike || !onAnswer(answered, answer)) {
            healthy_ = false;
            *error = {Failure::Garbage, shownLine(simsp::joinLine(answer))};
            return answered;
        }
        ++answered;
    }
    return answered;
}

// Unlike request(), this accepts any first word; the caller judges it. A line that cannot be split
// still ends the session's good order.
bool CommandSession::next(simsp::Deadline deadline, std::vector<std::string>* words,
                          SessionError* error) {
    return readWords(deadline, words, error);
}

void CommandSession::close() {
    if (socket_.isOpen() && healthy_) {
        std::vector<std::string> answer;
        SessionError ignored;
        // Nothing depends on the answer: the session's work is done.
        request({"BYE"}, simsp::after(kByeLimit), &answer, &ignored);
    }
    socket_.close();
    // Cleared even after a good BYE, so a second close() sends nothing and loggedInAs() no longer
    // matches.
    healthy_ = false;
}

}  // namespace simsppower
