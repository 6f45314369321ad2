// Message texts as printf formats (see message_format.h): one pass splits the text into
// literals and typed conversions; rendering formats one conversion at a time through a format
// string of our own making, so no text from a caller or a catalog ever reaches printf.
#include "message_format.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <climits>
#include <cstring>
#include <memory>

namespace nimba::cu {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at text[i]; false when there is none or it exceeds limit.
bool readNumber(const std::string& text, size_t& i, int limit, int& value) {
    // A failed read may leave i inside the number; parse gives up on the whole text then, so the
    // position no longer matters.
    if (i >= text.size() || !isDigit(text[i])) return false;
    long v = 0;
    while (i < text.size() && isDigit(text[i])) {
        v = v * 10 + (text[i] - '0');
        // Checking after each digit keeps v near the limit, so a long run of digits cannot
        // overflow it.
        if (v > limit) return false;
        ++i;
    }
    value = static_cast<int>(v);
    return true;
}

// Reads an explicit position "<n>$" at text[i]; leaves i unchanged when there is none.
// Returns the 1-based position, 0 when absent, -1 when it is malformed or too large.
int readPosition(const std::string& text, size_t& i) {
    size_t j = i;
    int v = 0;
    // A leading 0 is the zero-padding flag, not a position: in "%05d" this returns 0, and parse
    // then takes '0' as a flag and 5 as the width.
    if (j >= text.size() || !isDigit(text[j]) || text[j] == '0') return 0;
    while (j < text.size() && isDigit(text[j])) {
        v = v * 10 + (text[j] - '0');
        if (v > MessageFormat::kMaxArgs) {
            // Digits this long are either a too-high position or a width; decide on '$'.
            while (j < text.size() && isDigit(text[j])) ++j;
            // Nothing is consumed here, so a large width such as the one in "%200d" is read again
            // by readNumber, under the width's own limit.
            return (j < text.size() && text[j] == '$') ? -1 : 0;
        }
        ++j;
    }
    if (j < text.size() && text[j] == '$') {
        // Only now does the caller's index move. "%2$s" returns 2 with i at the 's', while "%12d"
        // ends without a '$' and leaves i at the 1, to be read as a width.
        i = j + 1;
        return v;
    }
    return 0;
}

// A copy of a wide string in the locale's multibyte form; a character that cannot be written
// becomes '?'.
char* narrowCopy(const wchar_t* ws) {
    std::string out;
    mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (; *ws != L'\0'; ++ws) {
        size_t n = wcrtomb(buf, *ws, &st);
        if (n == static_cast<size_t>(-1)) {
            // After a failed conversion the shift state is unspecified, so it is started afresh
            // before the next character.
            st = mbstate_t{};
            out.push_back('?');
        } else {
            out.append(buf, n);
        }
    }
    // The result is a malloc'ed string, like those strdup makes for plain strings, so both kinds
    // are released with free. NULL means that memory ran out.
    return strdup(out.c_str());
}

// Carries the 32 bits over whatever the sign. A stored 4000000000 becomes -294967296 here, and the
// cast to unsigned in renderPiece turns it back for %u, while %d shows the negative number.
int32_t intOf(const cu_error_arg_t& a) {
    return a.cu_arg_type == CU_ARG_UINT32 ? static_cast<int32_t>(a.cu_arg_value.cu_arg_uint32)
                                          : a.cu_arg_value.cu_arg_int32;
}

int64_t int64Of(const cu_error_arg_t& a) {
    return a.cu_arg_type == CU_ARG_UINT64 ? static_cast<int64_t>(a.cu_arg_value.cu_arg_uint64)
                                          : a.cu_arg_value.cu_arg_int64;
}

// snprintf of one conversion, grown to the length it needs.
template <typename T>
void appendFormatted(std::string& out, const std::string& fmt, T value) {
    char small[256];
    int n = snprintf(small, sizeof small, fmt.c_str(), value);
    // A conversion that fails, such as a wide character the locale cannot write, adds nothing to
    // the text.
    if (n < 0) return;
    // snprintf returns the length without the terminator: 255 characters still fit in small, but
    // 256 need the second pass with a buffer of 257.
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(big.data(), big.size(), fmt.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

MessageFormat::MessageFormat(const char* text) : text_(text ? text : "") {
    usable_ = parse(text_);
    if (!usable_) {
        // A failed parse may leave some pieces and slots behind. With them cleared, readArgs reads
        // nothing from the caller's list, and render returns the text as it stands.
        pieces_.clear();
        slots_.clear();
        used_.clear();
    }
}

// Types agree when they differ at most in sign, so a translation may use %u where the default text
// has %d. A type outside the list is in class 0 and agrees with nothing, not even itself.
bool MessageFormat::compatible(cu_arg_type_t a, cu_arg_type_t b) {
    auto cls = [](cu_arg_type_t t) {
        switch (t) {
            case CU_ARG_INT32:
            case CU_ARG_UINT32:
                return 1;
            case CU_ARG_INT64:
            case CU_ARG_UINT64:
                return 2;
            case CU_ARG_DOUBLE:
                return 3;
            case CU_ARG_CHAR_PTR:
                return 4;
            case CU_ARG_PTR:
                return 5;
        }
        return 0;
    };
    return cls(a) != 0 && cls(a) == cls(b);
}

bool MessageFormat::addSlot(int position, Slot slot) {
    if (position < 1 || position > kMaxArgs) return false;
    size_t idx = static_cast<size_t>(position - 1);
    if (slots_.size() <= idx) {
        // Positions can come in any order, so those skipped get a placeholder marked unused.
        // "%2$s" alone gives two slots with only the second used; a later "%1$d" would fill the
        // first.
        slots_.resize(idx + 1, Slot{CU_ARG_INT32, Read::Int});
        used_.resize(idx + 1, false);
    }
    if (!used_[idx]) {
        slots_[idx] = slot;
        used_[idx] = true;
        return true;
    }
    // The same argument used again: it must be read the same way.
    auto same = [](Read a, Read b) {
        // The stored type is not enough: %s and %ls both end up as CU_ARG_CHAR_PTR but take
        // different pointers from the list, so "%1$s %1$ls" is refused. Signed and unsigned reads
        // of the same width count as one, so "%1$d %1$x" is accepted.
        auto norm = [](Read r) {
            if (r == Read::UInt) return Read::Int;
            if (r == Read::ULongLong) return Read::LongLong;
            return r;
        };
        return norm(a) == norm(b);
    };
    return compatible(slots_[idx].type, slot.type) && same(slots_[idx].read, slot.read);
}

bool MessageFormat::parse(const std::string& text) {
    enum { Unknown, Positional, Sequential } mode = Unknown;
    int next = 0;  // the last sequential position handed out
    // Hands out the position of one consumed argument; false on a mix of both styles.
    auto take = [&](int explicitPos, int& out) {
        // The first argument taken settles the style for the whole text. "%d %2$s" fails at the
        // second conversion, and "%1$*d" fails too, because its width is sequential and its value
        // positional.
        if (explicitPos > 0) {
            if (mode == Sequential) return false;
            mode = Positional;
            out = explicitPos;
        } else {
            if (mode == Positional) return false;
            mode = Sequential;
            if (next >= kMaxArgs) return false;
            out = ++next;
        }
        return true;
    };
    std::string literal;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (c != '%') {
            literal.push_back(c);
            ++i;
            continue;
        }
        // Only an unadorned "%%" is a percent sign. With anything between the two, as in "%5%",
        // the second one is read as the conversion character and the text is rejected.
        if (i + 1 < n && text[i + 1] == '%') {
            literal.push_back('%');
            i += 2;
            continue;
        }
        // Text gathered so far becomes a piece of its own before the conversion, which keeps the
        // pieces in output order.
        if (!literal.empty()) {
            Piece lit;
            lit.literal = std::move(literal);
            pieces_.push_back(std::move(lit));
            literal.clear();
        }
        ++i;
        Piece p;
        // The position has to be tried before flags and width, because its digits look like a
        // width until the '$' is seen.
        int pos = readPosition(text, i);
        if (pos < 0) return false;
        while (i < n && std::strchr("-+ #0'I", text[i]) != nullptr) p.flags.push_back(text[i++]);
        // Width: digits, '*' or '*<m>$'.
        int widthPos = 0;
        bool widthStar = false;
        if (i < n && text[i] == '*') {
            ++i;
            widthStar = true;
            widthPos = readPosition(text, i);
            if (widthPos < 0) return false;
        } else if (i < n && isDigit(text[i])) {
            if (!readNumber(text, i, kMaxWidth, p.width)) return false;
        }
        int precPos = 0;
        bool precStar = false;
        if (i < n && text[i] == '.') {
            ++i;
            if (i < n && text[i] == '*') {
                ++i;
                precStar = true;
                precPos = readPosition(text, i);
                if (precPos < 0) return false;
            } else if (i < n && isDigit(text[i])) {
                if (!readNumber(text, i, kMaxWidth, p.prec)) return false;
            } else {
                // A dot without a number means precision 0, which differs from no precision: "%.f"
                // prints no decimals, "%f" prints six.
                p.prec = 0;
            }
        }
        // Length modifier.
        enum { None, HH, H, L64, LD, L1 } len = None;
        if (i < n) {
            switch (text[i]) {
                case 'h':
                    ++i;
                    if (i < n && text[i] == 'h') {
                        ++i;
                        len = HH;
                    } else {
                        len = H;
                    }
                    break;
                case 'l':
                    ++i;
                    if (i < n && text[i] == 'l') {
                        ++i;
                        len = L64;
                    } else {
                        len = L1;
                    }
                    break;
                case 'q':
                case 'j':
                case 'z':
                case 't':
                    ++i;
                    // These modifiers and "ll" are treated alike, as 64-bit integers read as long
                    // long. A single 'l' is kept apart because it also marks wide characters and
                    // strings.
                    len = L64;
                    break;
                case 'L':
                    ++i;
                    len = LD;
                    break;
                default:
                    break;
            }
        }
        // The text ended inside a conversion, as in "50%" or "%-5".
        if (i >= n) return false;
        char conv = text[i++];
        Slot slot{CU_ARG_INT32, Read::Int};
        switch (conv) {
            case 'd':
            case 'i':
                if (len == None || len == H || len == HH) {
                    // Arguments shorter than int are promoted when passed through "...", so %hd
                    // and %hhd are read as int too. The modifier is kept in the piece and does its
                    // narrowing when rendered.
                    slot = {CU_ARG_INT32, Read::Int};
                } else {
                    slot = {CU_ARG_INT64, Read::LongLong};
                    p.is64 = true;
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (len == None || len == H || len == HH) {
                    slot = {CU_ARG_UINT32, Read::UInt};
                } else {
                    slot = {CU_ARG_UINT64, Read::ULongLong};
                    p.is64 = true;
                }
                break;
            case 'C':
                if (len != None) return false;
                // %C is another spelling of %lc, so it is rewritten and handled by the next case;
                // %S becomes %ls in the same way.
                conv = 'c';
                len = L1;
                [[fallthrough]];
            case 'c':
                if (len == None) {
                    slot = {CU_ARG_INT32, Read::Int};
                } else if (len == L1) {
                    slot = {CU_ARG_INT32, Read::UInt};  // wint_t
                    p.wide = true;
                } else {
                    return false;
                }
                break;
            case 'S':
                if (len != None) return false;
                conv = 's';
                len = L1;
                [[fallthrough]];
            case 's':
                if (len == None) {
                    slot = {CU_ARG_CHAR_PTR, Read::CharPtr};
                } else if (len == L1) {
                    // The slot records both sides: a wchar_t pointer is what the list holds, and a
                    // multibyte string is what readArgs stores. The piece is not marked wide, so
                    // it renders as a plain %s.
                    slot = {CU_ARG_CHAR_PTR, Read::WCharPtr};
                } else {
                    return false;
                }
                break;
            case 'p':
                if (len != None) return false;
                slot = {CU_ARG_PTR, Read::Ptr};
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (len == None || len == L1) {
                    slot = {CU_ARG_DOUBLE, Read::Double};
                } else if (len == LD) {
                    slot = {CU_ARG_DOUBLE, Read::LongDouble};
                } else {
                    return false;
                }
                break;
            default:
                // %n writes through a pointer, %m shows errno; neither belongs in a message.
                return false;
        }
        p.charMod = len == HH;
        p.shortMod = len == H;
        p.conv = conv;
        // printf takes a '*' width, then a '*' precision, then the value.
        if (widthStar) {
            if (!take(widthPos, p.widthArg) || !addSlot(p.widthArg, {CU_ARG_INT32, Read::Int}))
                return false;
            // Positions count from 1 in the text, but the pieces keep indexes from 0 into the
            // argument array.
            --p.widthArg;
        }
        if (precStar) {
            if (!take(precPos, p.precArg) || !addSlot(p.precArg, {CU_ARG_INT32, Read::Int}))
                return false;
            --p.precArg;
        }
        // The value takes its position last. In "%*.*f" the width is argument 1, the precision 2
        // and the number 3.
        if (!take(pos, p.arg) || !addSlot(p.arg, slot)) return false;
        --p.arg;
        pieces_.push_back(std::move(p));
    }
    if (!literal.empty()) {
        Piece lit;
        lit.literal = std::move(literal);
        pieces_.push_back(std::move(lit));
    }
    return true;
}

bool MessageFormat::readArgs(va_list ap, cu_error_arg_t** out) const {
    *out = nullptr;
    // Also the way out for a text that could not be parsed, whose slots the constructor cleared.
    if (slots_.empty()) return true;
    // An argument whose type the text does not say cannot be stepped over in a va_list.
    for (bool u : used_)
        if (!u) return true;
    // The unique_ptr frees the array on an early return but not the strings in it, which release
    // handles.
    std::unique_ptr<cu_error_arg_t, decltype(&free)> args(
        static_cast<cu_error_arg_t*>(calloc(slots_.size(), sizeof(cu_error_arg_t))), &free);
    if (!args) return false;
    cu_error_arg_t* a = args.get();
    size_t done = 0;
    auto release = [&]() {
        // Covers the slots before the current one, whose own pointer is NULL when its copy has
        // failed.
        for (size_t k = 0; k < done; ++k)
            if (a[k].cu_arg_type == CU_ARG_CHAR_PTR) free(a[k].cu_arg_value.cu_arg_char_ptr);
    };
    // The slots are walked by argument position, not by place in the text, as a va_list can only
    // be read in order. For "%2$s %1$d" the int is read first and then the string.
    for (; done < slots_.size(); ++done) {
        const Slot& s = slots_[done];
        cu_error_arg_t& v = a[done];
        v.cu_arg_type = s.type;
        switch (s.read) {
            case Read::Int: {
                int x = va_arg(ap, int);
                if (s.type == CU_ARG_UINT32)
                    v.cu_arg_value.cu_arg_uint32 = static_cast<uint32_t>(x);
                else
                    v.cu_arg_value.cu_arg_int32 = x;
                break;
            }
            case Read::UInt: {
                unsigned x = va_arg(ap, unsigned);
                // %lc is read as unsigned but stored as CU_ARG_INT32, hence the second branch.
                if (s.type == CU_ARG_UINT32)
                    v.cu_arg_value.cu_arg_uint32 = x;
                else
                    v.cu_arg_value.cu_arg_int32 = static_cast<int32_t>(x);
                break;
            }
            case Read::LongLong: {
                long long x = va_arg(ap, long long);
                if (s.type == CU_ARG_UINT64)
                    v.cu_arg_value.cu_arg_uint64 = static_cast<uint64_t>(x);
                else
                    v.cu_arg_value.cu_arg_int64 = x;
                break;
            }
            case Read::ULongLong: {
                unsigned long long x = va_arg(ap, unsigned long long);
                if (s.type == CU_ARG_UINT64)
                    v.cu_arg_value.cu_arg_uint64 = x;
                else
                    v.cu_arg_value.cu_arg_int64 = static_cast<int64_t>(x);
                break;
            }
            case Read::Double:
                v.cu_arg_value.cu_arg_double = va_arg(ap, double);
                break;
            case Read::LongDouble:
                // Records have no long double, so the value is narrowed to double and may lose
                // digits. The rendered format accordingly leaves out the 'L'.
                v.cu_arg_value.cu_arg_double = static_cast<double>(va_arg(ap, long double));
                break;
            case Read::CharPtr: {
                const char* str = va_arg(ap, const char*);
                v.cu_arg_value.cu_arg_char_ptr = nullptr;
                if (str != nullptr) {
                    v.cu_arg_value.cu_arg_char_ptr = strdup(str);
                    if (v.cu_arg_value.cu_arg_char_ptr == nullptr) {
                        release();
                        return false;
                    }
                }
                break;
            }
            case Read::WCharPtr: {
                const wchar_t* ws = va_arg(ap, const wchar_t*);
                v.cu_arg_value.cu_arg_char_ptr = nullptr;
                if (ws != nullptr) {
                    v.cu_arg_value.cu_arg_char_ptr = narrowCopy(ws);
                    if (v.cu_arg_value.cu_arg_char_ptr == nullptr) {
                        release();
                        return false;
                    }
                }
                break;
            }
            case Read::Ptr:
                v.cu_arg_value.cu_arg_ptr = va_arg(ap, void*);
                break;
        }
    }
    *out = args.release();
    return true;
}

bool MessageFormat::agrees(const cu_error_arg_t* args, size_t count) const {
    // The record may hold more arguments than the text uses, so a translation can leave out the
    // last ones; it cannot name one the record lacks.
    if (!usable_ || slots_.size() > count) return false;
    if (!slots_.empty() && args == nullptr) return false;
    for (size_t k = 0; k < slots_.size(); ++k) {
        // Positions the text skips are not compared, since rendering does not touch them.
        if (used_[k] && !compatible(slots_[k].type, args[k].cu_arg_type)) return false;
    }
    return true;
}

std::string MessageFormat::render(const cu_error_arg_t* args, size_t count) const {
    // This check is what lets renderPiece index args and pick union members without testing them
    // again.
    if (!agrees(args, count)) return text_;
    std::string out;
    for (const Piece& p : pieces_) {
        if (p.conv == 0)
            out += p.literal;
        else
            renderPiece(p, args, out);
    }
    return out;
}

void MessageFormat::renderPiece(const Piece& p, const cu_error_arg_t* args,
                                std::string& out) const {
    std::string flags = p.flags;
    int width = p.width;
    if (p.widthArg >= 0) {
        // The width is held in a long so that, where long has 64 bits, the most negative int can
        // be negated: -2147483648 becomes 2147483648, which the cap then cuts to kMaxWidth.
        long w = intOf(args[p.widthArg]);
        if (w < 0) {
            flags.push_back('-');  // a negative '*' width means left-justified
            w = -w;
        }
        width = static_cast<int>(w > kMaxWidth ? kMaxWidth : w);
    }
    int prec = p.prec;
    if (p.precArg >= 0) {
        long pr = intOf(args[p.precArg]);
        // printf treats a negative '*' precision as if none was given, and -1 has that effect
        // below.
        prec = pr < 0 ? -1 : static_cast<int>(pr > kMaxWidth ? kMaxWidth : pr);
    }
    // The stars are replaced by their values, so the format takes exactly one argument. "%*.*f"
    // with -8 and 2 becomes "%-8.2f".
    std::string fmt = "%" + flags;
    if (width >= 0) fmt += std::to_string(width);
    if (prec >= 0) fmt += "." + std::to_string(prec);
    const cu_error_arg_t& a = args[p.arg];
    switch (p.conv) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            bool isSigned = p.conv == 'd' || p.conv == 'i';
            if (p.is64) {
                // "ll" stands in for whichever 64-bit modifier the text had, to match the long
                // long passed.
                fmt += "ll";
                fmt.push_back(p.conv);
                if (isSigned)
                    appendFormatted(out, fmt, static_cast<long long>(int64Of(a)));
                else
                    appendFormatted(out, fmt, static_cast<unsigned long long>(int64Of(a)));
            } else {
                // printf itself does the narrowing: 300 under "%hhd" prints as 44.
                if (p.charMod) fmt += "hh";
                if (p.shortMod) fmt += "h";
                fmt.push_back(p.conv);
                if (isSigned)
                    appendFormatted(out, fmt, static_cast<int>(intOf(a)));
                else
                    appendFormatted(out, fmt, static_cast<unsigned>(intOf(a)));
            }
            break;
        }
        case 'c':
            if (p.wide) {
                fmt += "lc";
                appendFormatted(out, fmt, static_cast<wint_t>(intOf(a)));
            } else {
                fmt += "c";
                appendFormatted(out, fmt, static_cast<int>(intOf(a)));
            }
            break;
        case 's': {
            const char* s = a.cu_arg_value.cu_arg_char_ptr;
            fmt += "s";
            // A NULL string is replaced here because passing NULL to %s is undefined. Width and
            // precision apply to the substitute as well, so "%.3s" gives "(nu".
            appendFormatted(out, fmt, s ? s : "(null)");
            break;
        }
        case 'p':
            fmt += "p";
            appendFormatted(out, fmt, a.cu_arg_value.cu_arg_ptr);
            break;
        default:  // the floating conversions
            fmt.push_back(p.conv);
            appendFormatted(out, fmt, a.cu_arg_value.cu_arg_double);
            break;
    }
}

}  // namespace nimba::cu
