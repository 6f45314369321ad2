// keyplant, the console's key command: keyplant <MTMS> <key as hexadecimal text> <length>.
// Gives the machine its new secret key: the bytes go to the machine's key file (mode 0600,
// where its simulated nodes read it), and the result, as decimal text and a line end, to the
// root's "/tmp/setkeyresult.txt" (placed whole, mode 0644): 0 pushed, 1 refused (an unknown
// machine, a malformed key or length, the fault "keyplant fail <runs>"). With the fault
// "keyplant nofile <runs>" nothing is written at all. Each run is listed in keyplant.log with
// the machine, the key length and the result; the key itself never is. Exit status: the result.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "console_state.h"
#include "cu/root.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The key's bytes from lowercase hexadecimal text of the given length; false when malformed.
bool decode(const std::string& hex, const std::string& length, std::string* bytes) {
    char* end = nullptr;
    long n = std::strtol(length.c_str(), &end, 10);
    if (length.empty() || *end != '\0' || n <= 0 || n > 4096) return false;
    if (hex.size() != 2 * static_cast<size_t>(n)) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

void logRun(const std::string& mtms, const std::string& length, int result) {
    std::string line = mtms + " " + length + " " + std::to_string(result) + "\n";
    FILE* f = std::fopen(simconsole::pushLog().c_str(), "a");
    if (f == nullptr) return;
    std::fputs(line.c_str(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc != 4) {
            std::fprintf(stderr, "usage: keyplant <MTMS> <hexadecimal key> <length>\n");
            return 1;
        }
        const std::string mtms = argv[1], hex = argv[2], length = argv[3];
        // The fault of this run, counted down under the state lock.
        simconsole::PushFault::Kind fault = simconsole::PushFault::None;
        bool known = false;
        simconsole::update([&](simconsole::State& s) {
            known = simconsole::validName(mtms) && s.machine(mtms) != nullptr;
            if (s.push.kind == simconsole::PushFault::None || s.push.runs <= 0) return false;
            fault = s.push.kind;
            if (--s.push.runs == 0) s.push = simconsole::PushFault{};
            return true;
        });
        std::string bytes;
        int result = 0;
        if (fault != simconsole::PushFault::None || !known || !decode(hex, length, &bytes))
            result = 1;
        if (result == 0) simconsole::writeMachineKey(mtms, bytes);
        logRun(simconsole::validName(mtms) ? mtms : "-", length, result);
        if (fault != simconsole::PushFault::NoFile)
            simconsole::placeText(nimba::rooted("/tmp/setkeyresult.txt"),
                                  std::to_string(result) + "\n", 0644);
        return result;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keyplant: %s\n", e.what());
        return 1;
    }
}
