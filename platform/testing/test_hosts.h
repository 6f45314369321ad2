// Names for the hosts a test makes up: the daemons resolve every node's Hostname, and a name
// that the root's hosts file does not hold goes to the machine's resolver (a DNS time-out of
// seconds for each). A test names its hosts first, and every look-up of them stays in the root.
#pragma once

#include <string>
#include <vector>

namespace nimba::testing {

// Gives each name that <root>/etc/hosts does not hold yet a loopback address of its own
// (127.0.100.1 and up, then 127.2.0.1 and up: addresses no simulator takes; each address
// once) in the block "testing" of the file, next to what simulators and the test wrote there.
// Names already in the file are left as they are. Safe to call from several threads and
// processes at once (the block is read and written under the file's lock). Throws
// std::system_error when the file cannot be written.
void addHosts(const std::vector<std::string>& names);

// The names prefix0 .. prefix<count-1> (e.g. "n", 40: n0 .. n39), for addHosts.
std::vector<std::string> numberedHosts(const std::string& prefix, int count);

}  // namespace nimba::testing
