// The client side of the simulator's control socket (see sp_control.h).
#include "sp_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cu/root.h"
#include "sp_words.h"

namespace simsp {

// Sets up both ends of a Unix stream socket that carries request and answer lines. A server gets
// its descriptor from listenControlSocket and takes connections from acceptUntilStopped until that
// gives -1; a client connects a ControlClient first, then calls request. The listening side uses
// the client as well, to find out whether the path is already served.
std::string controlSocketPath(const std::string& simulator) {
    return nimba::rooted("/var/simsp/" + simulator + ".ctl");
}

int listenControlSocket(const std::string& path, const std::string& simulator, int backlog) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sun_path must also hold the closing NUL, hence >=: with Linux's 108 bytes the longest path
    // is 107 characters.
    if (path.size() >= sizeof sa.sun_path)
        throw std::runtime_error("control socket path too long: " + path);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);

    // Only a successful connect shows that someone listens. A leftover socket file refuses it, yet
    // would still make bind fail with EADDRINUSE, so it is unlinked first.
    ControlClient probe;
    std::string why;
    if (probe.connectPath(path, &why))
        throw std::runtime_error("a simulator named " + simulator + " runs already (" + path + ")");
    ::unlink(path.c_str());  // left by one that did not end cleanly

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 0777 without 0177 leaves 0600, so the socket file has its final mode from the moment bind
    // creates it. The mask belongs to the whole process and is put back right after.
    const mode_t old = ::umask(0177);
    const int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::listen(fd, backlog) != 0) {
        // Built before close, which could overwrite errno.
        const std::string error = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(error);
    }
    return fd;
}

int acceptUntilStopped(int listenFd, const Wakeup& stopping) {
    for (;;) {
        pollfd fds[2] = {{stopping.fd(), POLLIN, 0}, {listenFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The stop entry is tested before accepting, so a stop wins over a connection that is
        // waiting at the same time.
        if (n < 0 || fds[0].revents) return -1;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
}

bool ControlClient::connect(const std::string& simulator, std::string* why) {
    return connectPath(controlSocketPath(simulator), why);
}

bool ControlClient::connectPath(const std::string& path, std::string* why) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *why = "control socket path too long: " + path;
        return false;
    }
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *why = "cannot reach " + path + ": " + strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Reached only on success: a failed attempt leaves the earlier socket_ in place.
    socket_ = LineSocket(fd);
    return true;
}

bool ControlClient::request(const std::vector<std::string>& words, std::vector<std::string>* answer,
                            std::string* why, std::chrono::milliseconds limit) {
    // One deadline spans both steps, so time spent writing is taken from the wait for the answer.
    Deadline deadline = after(limit);
    Io io = socket_.writeLine(joinLine(words), deadline);
    std::string line;
    if (io == Io::Ok) io = socket_.readLine(&line, deadline);
    if (io != Io::Ok) {
        *why = std::string("control socket: ") + ioText(io);
        return false;
    }
    // splitLine accepts an empty line as no words, hence the second test. An "ERR" answer still
    // returns true; callers must look at the first word.
    if (!splitLine(line, answer) || answer->empty()) {
        *why = "control socket: not an answer: " + line;
        return false;
    }
    return true;
}

}  // namespace simsp
