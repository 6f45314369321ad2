// Parsing and keeping the fault switches (see audit_faults.h).
#include "audit_faults.h"

#include <cstdlib>
#include <sstream>

namespace auditrm {

// Turns a comma-separated switch string into a set of switches, and keeps the current set behind a
// mutex. Parsing starts from defaults, so a string describes the complete state and does not add
// to an earlier one.
bool parseFaults(const std::string& text, FaultSwitches* out) {
    FaultSwitches f;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
        // Only spaces are trimmed, and items left blank are skipped, so "deny, ,error" sets two
        // switches.
        item = b == std::string::npos ? "" : item.substr(b, e - b + 1);
        if (item.empty()) continue;
        if (item == "deny") {
            f.deny = true;
        } else if (item == "error") {
            f.error = true;
        } else if (item == "die") {
            f.die = true;
        } else if (item == "duplicates") {
            f.duplicates = true;
        } else if (item.rfind("delay=", 0) == 0) {
            std::string n = item.substr(6);
            char* end = nullptr;
            unsigned long ms = std::strtoul(n.c_str(), &end, 10);
            // For "250ms" the conversion stops at 'm' and the item is refused. The limit accepts
            // 600000 but not 600001, and keeps the cast below within range.
            if (n.empty() || *end != '\0' || ms > 600000) return false;
            f.delayMs = static_cast<unsigned>(ms);
        } else {
            return false;
        }
    }
    *out = f;
    return true;
}

// Returns a copy, so a caller works on a consistent set without holding the lock.
FaultSwitches Faults::get() const {
    nimba::MutexLock lock(mutex_);
    return switches_;
}

void Faults::set(const FaultSwitches& f) {
    nimba::MutexLock lock(mutex_);
    switches_ = f;
}

}  // namespace auditrm
