// A simulator's names on loopback addresses of their own. Under the hosts file's lock every
// name gets an address, a fixed one or the next free one of a range, and that address is bound
// and listening on the port before the block that names it is written, so that no one sees a
// name nobody answers on. A free address is one no other line of the file names, that this
// call has not given to an earlier name, and that no other process has bound on the port
// (another root's simulator may use the same range); .0 and .255 are skipped.
//
// Errors throw std::runtime_error and leave the block as it was and no socket open: a name
// another line holds (compared without regard to case), a fixed address another line holds, a
// socket that cannot listen (for a picked address: for any reason but the address being in
// use), or a range with no free address left.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simhosts {

struct ListenerWish {
    std::string name;
    std::optional<in_addr> address;  // none: the next free one of the range
};

struct AddressRange {
    uint32_t first;    // host byte order: (127u << 24) | (1u << 8) | 1u is 127.0.1.1
    uint32_t last;     // inclusive
    std::string text;  // for the error: "127.1.0.0/16"
};

struct Listener {
    in_addr address{};
    int fd = -1;  // listening; the caller's to close
};

// One listener per wish, in order; the owner's block names each wish's name at its address.
std::vector<Listener> listenInBlock(const std::string& owner,
                                    const std::vector<ListenerWish>& wishes, uint16_t port,
                                    const AddressRange& range);

// "127.1.0.1".
std::string addressText(in_addr address);

}  // namespace simhosts
