/*
 * Gives made-up host names loopback addresses in the "testing" block of the hosts file. addHosts
 * returns early when that block already holds them all; otherwise updateBlock runs a callback that
 * reads the block again, merges it with the names and addresses taken elsewhere, and returns the
 * complete list of lines. Names are compared in lower case, and testAddress turns a running index
 * into the next candidate address.
 */
#include "test_hosts.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "hosts_block.h"

namespace nimba::testing {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The n-th address of the tests' own: 127.0.100.1 .. 127.0.255.250, then 127.2.0.1 and up.
std::string testAddress(int n) {
    constexpr int kPerNet = 250, kLowNets = 156;
    if (n < kLowNets * kPerNet)
        return "127.0." + std::to_string(100 + n / kPerNet) + "." + std::to_string(n % kPerNet + 1);
    n -= kLowNets * kPerNet;
    if (n >= 253 * 256 * kPerNet) throw std::length_error("no loopback address left");
    return "127." + std::to_string(2 + n / (256 * kPerNet)) + "." +
           std::to_string(n / kPerNet % 256) + "." + std::to_string(n % kPerNet + 1);
}

}  // namespace

void addHosts(const std::vector<std::string>& names) {
    const std::string owner = "testing";
    auto named = [&](const std::vector<simhosts::HostsLine>& block) {
        std::set<std::string> have;
        for (const simhosts::HostsLine& l : block)
            for (const std::string& n : l.names) have.insert(lower(n));
        return have;
    };
    {
        const std::set<std::string> have = named(simhosts::readBlock(owner));
        if (std::all_of(names.begin(), names.end(),
                        [&](const std::string& n) { return have.count(lower(n)) != 0; }))
            return;  // named already: the file is left as it is
    }
    simhosts::updateBlock(owner, [&](const simhosts::Taken& taken) {
        // Read again under the file's lock, which every writer of the block holds (other
        // threads and processes of this root): no name another one added is lost.
        std::vector<simhosts::HostsLine> lines = simhosts::readBlock(owner);
        std::set<std::string> used = taken.addresses;
        std::set<std::string> known = taken.names;
        for (const simhosts::HostsLine& l : lines) used.insert(l.address);
        for (const std::string& n : named(lines)) known.insert(n);
        int next = 0;
        for (const std::string& name : names) {
            // The insert also catches repeats within one call, so "n0" and "N0" get one line,
            // spelled as the first.
            if (!known.insert(lower(name)).second) continue;
            std::string address;
            do {
                address = testAddress(next++);
            } while (used.count(address) != 0);
            used.insert(address);
            lines.push_back({address, {name}});
        }
        return lines;
    });
}

std::vector<std::string> numberedHosts(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

}  // namespace nimba::testing
