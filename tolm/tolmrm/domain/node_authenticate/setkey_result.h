// The result the console's key command leaves in its result file: decimal text, read in pieces
// of at most 4 characters (a piece ends after a line end or after 4 characters). Every piece
// that holds characters before its first line end is read as a decimal number (leading blanks,
// an optional sign, the digits up to the first other character; no digits give 0) and becomes
// the result, so the last such piece wins ("12345\n" gives 5). A file without such a piece
// leaves the command's exit status as the result.
#pragma once

#include <string>
#include <vector>

namespace node_authenticate {

// The result and, in order, the number of every piece that set it.
struct SetKeyResult {
    int result = 0;
    std::vector<int> pieces;
};

SetKeyResult parseSetKeyResult(const std::string& text, int exitStatus);

}  // namespace node_authenticate
