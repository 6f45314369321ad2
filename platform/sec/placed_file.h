// Placing a file whole: its bytes are written to a new file beside its name, given their mode,
// synchronised, and only then linked or renamed to the name, so that a reader sees either no
// file or the whole file, and, unless asked, an existing file is never replaced.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace nimba::sec {

enum class Placed { Made, Existed };

// Put len bytes at path with the given mode: written to a new file beside it, synchronised,
// then linked in (no replace: an existing file wins and the answer is Existed) or renamed
// over the old one (replace). The directory is made (0755) when missing. Throws
// std::runtime_error on failure, leaving no temporary file behind.
Placed placeFile(const std::string& path, const unsigned char* data, size_t len, mode_t mode,
                 bool replace);

}  // namespace nimba::sec
