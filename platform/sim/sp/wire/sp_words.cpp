// The words of the line protocol (see sp_words.h).
#include "sp_words.h"

#include <cstdlib>

namespace simsp {

namespace {

// Turns texts into blank-free words and lines and back, and reads the port setting. joinLine sends
// each text through encodeWord, which escapes the bytes picked here; splitLine cuts at blanks and
// leaves each piece to decodeWord. The reading functions write their output argument only on
// success. The byte is taken as unsigned because a UTF-8 byte in a signed char would be negative
// and count as a control character.
bool needsEscape(unsigned char c) { return c == '%' || c <= ' ' || c == 0x7F; }

}  // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool portSetting(uint16_t* port) {
    const char* text = std::getenv(kPortSetting);
    if (text == nullptr || *text == '\0') {
        *port = kDefaultPort;
        return true;
    }
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // "7481x" stops at the x and is refused; text without digits gives 0 and fails the range, as
    // does an overflow, which strtol clamps to the limits of long.
    if (*end != '\0' || v < 1 || v > 65535) return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

std::string encodeWord(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c)) {
            out += '%';
            // High half first: a blank, 0x20, becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

bool decodeWord(std::string_view word, std::string* text) {
    if (word.empty()) return false;
    std::string out;
    out.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Both digits must lie inside the word: "%4" has i + 2 = 2 and size 2, so it fails, while
        // "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
        if (i + 2 >= word.size()) return false;
        int hi = hexValue(word[i + 1]), lo = hexValue(word[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    *text = std::move(out);
    return true;
}

std::string joinLine(const std::vector<std::string>& texts) {
    std::string line;
    for (const std::string& t : texts) {
        if (!line.empty()) line += ' ';
        line += encodeWord(t);
    }
    return line;
}

bool splitLine(std::string_view line, std::vector<std::string>* texts) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string> out;
    size_t start = 0;
    // start may equal the size, so that a blank at the end yields an empty word, which decodeWord
    // refuses: "OK " fails at start 3. An empty line skips the loop and gives no words.
    while (start <= line.size() && !line.empty()) {
        size_t blank = line.find(' ', start);
        std::string_view word = line.substr(
            start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
        std::string text;
        if (!decodeWord(word, &text)) return false;
        out.push_back(std::move(text));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    *texts = std::move(out);
    return true;
}

}  // namespace simsp
