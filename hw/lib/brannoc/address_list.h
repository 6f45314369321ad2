// The address list of a hardware control point: the comma-separated dotted IPv4 addresses made
// from its name, once, when its connection is made. It is the first argument of the class's
// factory, and events are matched to connections by it.
//
// Each item of the name (text up to a comma; blanks after a comma are skipped) is kept as
// written when it is a dotted address the system's address parser accepts (trailing blanks
// included), else looked up through the platform's host look-ups (the root's hosts file first)
// and replaced by its first address; an item that does not resolve, and one of more than
// kMaxAddressItem bytes, is left out. The kept addresses are joined with ",".
#pragma once

#include <cstddef>
#include <string>

namespace brannoc {

inline constexpr size_t kMaxAddressItem = 1023;

// The address list of name; false when no item resolves (*list is then empty).
bool resolveAddressList(const char* name, std::string* list);

}  // namespace brannoc
