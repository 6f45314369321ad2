// The simulators' names in <root>/etc/hosts, which the platform's host look-ups read before
// the system resolver. Each simulator owns one marked block of the file:
//
//     # begin simsp:demo
//     127.1.0.1 sp1
//     127.1.0.2 sp2
//     # end simsp:demo
//
// and changes only that block. Every change runs under an exclusive flock of
// <root>/etc/hosts.lock (the hosts file itself is replaced, so it cannot carry the lock): the
// whole new content is written to a new file in the same directory, synchronised, and renamed
// over the hosts file. Two writers never clobber each other, and a reader sees the old file
// or the new one, never half of either. Lines outside every block, and other owners' blocks,
// are kept byte for byte.
//
// Errors (a file that cannot be read, written or locked) throw std::system_error; an owner
// that is not one word throws std::invalid_argument.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace simhosts {

// One line of a block: an IPv4 address and its names (canonical name first).
struct HostsLine {
    std::string address;
    std::vector<std::string> names;
    bool operator==(const HostsLine&) const = default;
};

// The addresses and names that lines outside the owner's block hold (other blocks included).
struct Taken {
    std::set<std::string> addresses;
    std::set<std::string> names;  // lower case: look-ups compare names without regard to case
};

// Under the lock: reads the file, hands `choose` what the rest of the file holds, and
// replaces the owner's block with the lines `choose` answers (an empty answer removes the
// block). `choose` may throw; the file is then left as it was. An earlier block of the same
// owner (left by a process that did not end cleanly) is replaced, not kept beside the new one.
void updateBlock(const std::string& owner,
                 const std::function<std::vector<HostsLine>(const Taken&)>& choose);

// Replaces the owner's block with lines.
void writeBlock(const std::string& owner, const std::vector<HostsLine>& lines);

// Removes the owner's block (nothing happens when there is none).
void removeBlock(const std::string& owner);

// The lines of the owner's block as the file holds them now (empty when there is none).
std::vector<HostsLine> readBlock(const std::string& owner);

// The rooted paths of the hosts file and of its lock file.
std::string hostsPath();
std::string lockPath();

}  // namespace simhosts
