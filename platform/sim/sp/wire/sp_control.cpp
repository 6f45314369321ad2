// The client side of the simulator's control socket (see sp_control.h).
#include "sp_control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cu/root.h"
#include "sp_words.h"

namespace simsp {

std::string controlSocketPath(const std::string& simulator) {
    return nimba::rooted("/var/simsp/" + simulator + ".ctl");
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
    socket_ = LineSocket(fd);
    return true;
}

bool ControlClient::request(const std::vector<std::string>& words, std::vector<std::string>* answer,
                            std::string* why, std::chrono::milliseconds limit) {
    Deadline deadline = after(limit);
    Io io = socket_.writeLine(joinLine(words), deadline);
    std::string line;
    if (io == Io::Ok) io = socket_.readLine(&line, deadline);
    if (io != Io::Ok) {
        *why = std::string("control socket: ") + ioText(io);
        return false;
    }
    if (!splitLine(line, answer) || answer->empty()) {
        *why = "control socket: not an answer: " + line;
        return false;
    }
    return true;
}

}  // namespace simsp
