// A simulator's command line (see command_line.h).
#include "command_line.h"

namespace simprogram {

// Sorts the words into a map and a set, which value() and has() then query; words stored before a
// usage error stay stored.
std::string CommandLine::value(const std::string& option, const std::string& fallback) const {
    auto it = values_.find(option);
    return it != values_.end() ? it->second : fallback;
}

std::optional<int> CommandLine::read(int argc, const char* const* argv, const OptionSpec& spec,
                                     const std::function<void()>& usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The next word is taken whatever it looks like: "--name --rsa" stores "--rsa" as the
        // name.
        if (spec.valued.count(a) != 0 && i + 1 < argc) {
            values_[a] = argv[++i];
        } else if (spec.flags.count(a) != 0) {
            flags_.insert(a);
        } else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    return std::nullopt;
}

}  // namespace simprogram
