// Golden files: the expected output of a test, kept beside the test that reads it.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace nimba::testing {

// The whole file at path ("" when it cannot be read), with each "@PROGRAM@" replaced by
// program (commands print their own name in their usage texts).
inline std::string goldenText(const std::string& path, const std::string& program = "") {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "@PROGRAM@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), program);
        at += program.size();
    }
    return text;
}

}  // namespace nimba::testing
