// Names on loopback addresses bound before they are written (see listening_block.h).
#include "listening_block.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "hosts_block.h"

namespace simhosts {

namespace {

constexpr int kBacklog = 64;

// Taken holds its names in lower case, so a wished name must be folded before the look-up: "SP1"
// has to meet "sp1".
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A listening socket on addr:port, or -1 with errno set.
int listenOn(in_addr addr, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        // close may overwrite errno, and the caller decides by it whether to try the next address.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Reads errno, so it must be called straight after the listenOn that failed.
std::runtime_error cannotListen(in_addr address, uint16_t port) {
    return std::runtime_error("cannot listen on " + addressText(address) + ":" +
                              std::to_string(port) + ": " + std::strerror(errno));
}

// Clearing the list makes a second call harmless: no descriptor is closed twice.
void closeAll(std::vector<Listener>& listeners) {
    for (Listener& l : listeners) ::close(l.fd);
    listeners.clear();
}

}  // namespace

std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Binds a socket for every wish while updateBlock holds the hosts lock, and only then hands over
// the lines to write. A name therefore reaches the file after its socket listens. The caller owns
// the returned descriptors.
std::vector<Listener> listenInBlock(const std::string& owner,
                                    const std::vector<ListenerWish>& wishes, uint16_t port,
                                    const AddressRange& range) {
    std::vector<Listener> bound;
    try {
        updateBlock(owner, [&](const Taken& taken) {
            closeAll(bound);  // a choice made again starts afresh
            std::vector<HostsLine> lines;
            std::set<std::string> mine;
            // Host byte order, so it can be counted up. It is shared by all wishes, so each search
            // goes on where the last one stopped.
            uint32_t next = range.first;
            for (const ListenerWish& wish : wishes) {
                if (taken.names.count(lower(wish.name)) != 0)
                    throw std::runtime_error("the hosts file names " + wish.name + " already");
                Listener l;
                if (wish.address) {
                    l.address = *wish.address;
                    if (taken.addresses.count(addressText(l.address)) != 0)
                        throw std::runtime_error("the hosts file names " + addressText(l.address) +
                                                 " already");
                    l.fd = listenOn(l.address, port);
                    if (l.fd < 0) throw cannotListen(l.address, port);
                } else {
                    for (; next <= range.last && l.fd < 0; ++next) {
                        if ((next & 0xFF) == 0 || (next & 0xFF) == 255) continue;
                        l.address.s_addr = htonl(next);
                        const std::string text = addressText(l.address);
                        // mine covers addresses given to earlier wishes of this call, which taken
                        // cannot know.
                        if (taken.addresses.count(text) != 0 || mine.count(text) != 0) continue;
                        l.fd = listenOn(l.address, port);
                        // An address in use by another socket only moves the search on; any other
                        // error would not be cured by the next address, so it ends the call.
                        if (l.fd < 0 && errno != EADDRINUSE) throw cannotListen(l.address, port);
                    }
                    if (l.fd < 0) throw std::runtime_error("no free address left in " + range.text);
                }
                mine.insert(addressText(l.address));
                bound.push_back(l);
                lines.push_back({addressText(l.address), {wish.name}});
            }
            return lines;
        });
    } catch (...) {
        // Also reached when the sockets are bound but the hosts file cannot be replaced, so no
        // listener outlives a failed call.
        closeAll(bound);
        throw;
    }
    return bound;
}

}  // namespace simhosts
