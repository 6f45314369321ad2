// `wbx domain nodes` and `wbx domain groups`: the domain's tables as this host's wbxd holds
// them (read through libqz_di), one line per row, or one JSON object per row with --json.
#pragma once

#include <string>

namespace nimba::wbxcli {

// Prints the table `which` ("nodes" or "groups"); the command's exit status (1 when the table
// cannot be read, with the reason on standard error; 2 for another word).
int domainCommand(const std::string& which, bool json);

}  // namespace nimba::wbxcli
