// A simulator's command line: options that take the next word as their value ("--name
// NAME"), flags ("--rsa"), and "--help" or "-h". A repeated option keeps its last value.
// Anything else, or a value option without its word, is a usage error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace simprogram {

struct OptionSpec {
    std::set<std::string> valued;  // "--name", "--count", ...
    std::set<std::string> flags;   // "--rsa", "--lifeline", ...
};

class CommandLine {
  public:
    // The value given to option, or fallback when it was not given.
    std::string value(const std::string& option, const std::string& fallback = "") const;
    bool has(const std::string& flag) const { return flags_.count(flag) != 0; }

    // Reads argv[1..argc-1] by spec. Answers no value when the program goes on; else the exit
    // status to end with after usage() has been called: 0 for "--help" or "-h", 2 for a usage
    // error.
    std::optional<int> read(int argc, const char* const* argv, const OptionSpec& spec,
                            const std::function<void()>& usage);

  private:
    std::map<std::string, std::string> values_;
    std::set<std::string> flags_;
};

}  // namespace simprogram
