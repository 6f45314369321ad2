// The words of the simulated service processors' line protocol (see ../README.md): a line is
// words separated by single blanks and ended by a line feed. In a word, the bytes '%', blank,
// the control characters and 0x7F are written as '%' and two upper-case hex digits; every other
// byte (UTF-8 included) stands for itself. So a word is never empty and never holds a blank,
// and any text (an MTMS with blanks, a password) travels as one word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simsp {

// The longest line either side sends or accepts, line feed included.
inline constexpr size_t kMaxLine = 4096;

// The TCP port every simulated control point listens on (each on its own address) and every
// client connects to: the setting SIMSP_PORT, from the environment.
inline constexpr const char* kPortSetting = "SIMSP_PORT";
inline constexpr uint16_t kDefaultPort = 7481;

// The port the setting names, or kDefaultPort when it is unset or empty; false (and *port
// untouched) when it is set to something that is not a port number 1 to 65535.
bool portSetting(uint16_t* port);

// The value of a hexadecimal digit of either case (0 to 15), -1 for any other byte.
int hexValue(char c);

std::string encodeWord(std::string_view text);
// false when the word holds a '%' without two hex digits after it, or is empty.
bool decodeWord(std::string_view word, std::string* text);

// The line of the given texts, each encoded (no line feed). Texts are never empty: an empty
// one would not read back.
std::string joinLine(const std::vector<std::string>& texts);
// The decoded words of a line (without its line feed; a trailing carriage return is dropped).
// false when a word does not decode, or two blanks follow each other.
bool splitLine(std::string_view line, std::vector<std::string>* texts);

}  // namespace simsp
