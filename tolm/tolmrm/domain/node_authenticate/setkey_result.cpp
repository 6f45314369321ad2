// Reading the key command's result text (see setkey_result.h).
#include "domain/node_authenticate/setkey_result.h"

#include <cstdlib>

namespace node_authenticate {

SetKeyResult parseSetKeyResult(const std::string& text, int exitStatus) {
    constexpr size_t kPiece = 4;
    SetKeyResult r;
    r.result = exitStatus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && end - pos < kPiece) {
            if (text[end++] == '\n') break;
        }
        const std::string piece = text.substr(pos, end - pos);
        pos = end;
        if (piece.empty() || piece[0] == '\n') continue;  // nothing before the line end
        const int value = std::atoi(piece.c_str());
        r.result = value;
        r.pieces.push_back(value);
    }
    return r;
}

}  // namespace node_authenticate
