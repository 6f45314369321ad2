// The select language's lexer (see lexer.h). Numbers are read with std::from_chars, so the
// process locale never changes how a literal reads.
#include "lexer.h"

#include <charconv>
#include <system_error>

namespace qz::select {

namespace {

// Cuts a select expression into tokens on demand, holding only the text and a byte offset between
// calls. next() skips blanks, chooses the token class from the first character and one more of
// lookahead, and hands literals to number() and string(), which start at the same pos_. After a
// success pos_ stands just past the token, and at the end of the text further calls keep yielding
// End. Errors go through fail(), which may leave pos_ inside the bad token, so a caller must stop
// there.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '.'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool fail(std::string* error, std::size_t* error_position, std::size_t position,
          std::string message) {
    *error = std::move(message);
    *error_position = position;
    return false;
}

// The cast keeps bytes from 0x80 up from turning negative where char is signed, so both halves
// index digits within 0 to 15. A byte 0xc3 is reported in hexadecimal, a `#` in quotes.
std::string describe(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
    static const char digits[] = "0123456789abcdef";
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

bool Lexer::next(Token* token, std::string* error, std::size_t* error_position) {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    *token = Token{};
    token->position = pos_;
    // The reset above has already set the kind to End and emptied text, which string() appends to.
    if (pos_ == text_.size()) return true;

    const char c = text_[pos_];
    // At the last character n is NUL, which is part of no operator, so the two-character tests
    // below need no bounds check of their own.
    const char n = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
    auto op = [&](Token::Kind kind, std::size_t length) {
        token->kind = kind;
        pos_ += length;
        return true;
    };
    using K = Token::Kind;

    if (isNameStart(c)) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        token->kind = K::Name;
        token->text.assign(text_.substr(start, pos_ - start));
        if (pos_ < text_.size() && text_[pos_] == '@') {
            // `X@P` becomes Previous with the text `X`. The marker must end the name, so `X@Prev`
            // is refused instead of being split into `X@P` and `rev`.
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == 'P' &&
                (pos_ + 2 == text_.size() || !isNameChar(text_[pos_ + 2]))) {
                token->kind = K::Previous;
                pos_ += 2;
            } else {
                return fail(error, error_position, pos_,
                            "expected @P (the previous value) after the attribute name");
            }
        }
        return true;
    }
    // A minus sign belongs to a literal only when a digit follows at once. The language has no
    // arithmetic, so a `-` elsewhere ends in the unexpected-character error.
    if (isDigit(c) || (c == '-' && isDigit(n))) return number(token, error, error_position);
    if (c == '"') return string(token, error, error_position);
    if (c == '$') {
        std::size_t start = ++pos_;
        if (pos_ == text_.size() || !isNameStart(text_[pos_])) {
            return fail(error, error_position, start - 1, "expected a variable name after '$'");
        }
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        token->kind = K::Variable;
        token->text.assign(text_.substr(start, pos_ - start));
        return true;
    }
    // Two-character operators are tested before their one-character prefixes; otherwise `<=` would
    // come out as Lt followed by Eq.
    switch (c) {
        case '=':
            if (n == '=') return op(K::Eq, 2);
            if (n == '~') return op(K::Regex, 2);
            return op(K::Eq, 1);
        case '!':
            return n == '=' ? op(K::Ne, 2) : op(K::Not, 1);
        case '<':
            return n == '=' ? op(K::Le, 2) : op(K::Lt, 1);
        case '>':
            return n == '=' ? op(K::Ge, 2) : op(K::Gt, 1);
        case '?':
            if (n == '=') return op(K::Pattern, 2);
            break;
        case '&':
            return n == '&' ? op(K::And, 2) : op(K::And, 1);
        case '|':
            if (n == '|') return op(K::Or, 2);
            return fail(error, error_position, pos_, "a single '|' is no operator (use '||')");
        case '(':
            return op(K::LParen, 1);
        case ')':
            return op(K::RParen, 1);
        case '{':
            return op(K::LBrace, 1);
        case '}':
            return op(K::RBrace, 1);
        case ',':
            return op(K::Comma, 1);
        default:
            break;
    }
    return fail(error, error_position, pos_, "unexpected " + describe(c));
}

bool Lexer::number(Token* token, std::string* error, std::size_t* error_position) {
    const std::size_t start = pos_;
    const char* first = text_.data() + pos_;
    bool negative = *first == '-';

    // Hexadecimal has no negative form: `-0x10` takes the decimal branch, which reads `-0` and is
    // then refused because of the `x`.
    if (!negative && pos_ + 1 < text_.size() && text_[pos_] == '0' &&
        (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
        pos_ += 2;
        std::size_t digits = pos_;
        while (pos_ < text_.size() && isHexDigit(text_[pos_])) ++pos_;
        if (pos_ == digits) {
            return fail(error, error_position, start, "expected hexadecimal digits after 0x");
        }
        auto [end, ec] =
            std::from_chars(text_.data() + digits, text_.data() + pos_, token->unsigned_, 16);
        if (ec != std::errc() || end != text_.data() + pos_) {
            return fail(error, error_position, start,
                        "hexadecimal literal does not fit in 64 bits");
        }
        token->kind = Token::Kind::Unsigned;
    } else {
        std::size_t p = pos_ + (negative ? 1 : 0);
        while (p < text_.size() && isDigit(text_[p])) ++p;
        bool is_float = false;
        if (p + 1 < text_.size() && text_[p] == '.' && isDigit(text_[p + 1])) {
            is_float = true;
            p += 1;
            while (p < text_.size() && isDigit(text_[p])) ++p;
        }
        // q looks ahead and p moves only once an exponent digit is found. In `1e+` the number
        // therefore ends after the `1`, and the check at the end refuses it because of the `e`.
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            std::size_t q = p + 1;
            if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
            if (q < text_.size() && isDigit(text_[q])) {
                is_float = true;
                p = q;
                while (p < text_.size() && isDigit(text_[p])) ++p;
            }
        }
        const char* end_of = text_.data() + p;
        if (is_float) {
            auto [end, ec] = std::from_chars(first, end_of, token->real);
            if (ec != std::errc() || end != end_of) {
                return fail(error, error_position, start, "float literal out of range");
            }
            token->kind = Token::Kind::Float;
        } else {
            // The signed type is tried first. 9223372036854775808 is one above INT64_MAX, so the
            // first conversion fails, the unsigned one succeeds and the token is Unsigned;
            // 18446744073709551616 fails both and is out of range.
            auto [end, ec] = std::from_chars(first, end_of, token->integer);
            if (ec == std::errc() && end == end_of) {
                token->kind = Token::Kind::Integer;
            } else if (!negative &&
                       std::from_chars(first, end_of, token->unsigned_).ec == std::errc()) {
                token->kind = Token::Kind::Unsigned;
            } else {
                return fail(error, error_position, start, "integer literal out of range");
            }
        }
        pos_ = p;
    }
    // Without this, `12abc` would be read as the number 12 followed by the name `abc`.
    if (pos_ < text_.size() && isNameChar(text_[pos_])) {
        return fail(error, error_position, start, "malformed number");
    }
    return true;
}

bool Lexer::string(Token* token, std::string* error, std::size_t* error_position) {
    const std::size_t start = pos_++;
    token->kind = Token::Kind::String;
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        // The parser hands literals on as C strings, to regcomp and to the comparable scalars,
        // where a NUL would silently cut them short.
        if (c == '\0') return fail(error, error_position, pos_, "NUL byte in string literal");
        if (c == '\\') {
            // A backslash as the last byte has nothing to escape; leaving the loop reports the
            // string as unterminated, at its opening quote.
            if (pos_ + 1 == text_.size()) break;
            char e = text_[pos_ + 1];
            if (e != '"' && e != '\\') {
                return fail(error, error_position, pos_,
                            "unknown escape in string literal (only \\\" and \\\\ exist)");
            }
            token->text.push_back(e);
            pos_ += 2;
            continue;
        }
        token->text.push_back(c);
        ++pos_;
    }
    return fail(error, error_position, start, "unterminated string literal");
}

}  // namespace qz::select
