// The lexer of the select language: turns the text into tokens one at a time (names, `name@P`,
// `$NAME` variables, string/integer/float literals, operators, brackets). It never reads past
// the text, refuses bytes that belong to no token, and reports the byte position of every
// token and of every error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::select {

struct Token {
    enum class Kind {
        End,
        Name,      // text: the attribute name
        Previous,  // name@P; text: the attribute name
        Variable,  // $NAME; text: NAME
        String,    // text: the unescaped bytes
        Integer,   // integer (decimal, fits int64_t)
        Unsigned,  // unsigned_ (hexadecimal, or decimal above INT64_MAX)
        Float,     // real
        Eq,        // == or =
        Ne,        // !=
        Lt,
        Le,
        Gt,
        Ge,
        Regex,    // =~
        Pattern,  // ?=
        And,      // && or &
        Or,       // ||
        Not,      // !
        LParen,
        RParen,
        LBrace,
        RBrace,
        Comma,
    };
    Kind kind = Kind::End;
    std::size_t position = 0;
    std::string text;
    int64_t integer = 0;
    uint64_t unsigned_ = 0;
    double real = 0;
};

class Lexer {
  public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // Reads the next token into *token. Returns false on a lexical error, with the message in
    // *error and its position in *error_position.
    bool next(Token* token, std::string* error, std::size_t* error_position);

  private:
    bool number(Token* token, std::string* error, std::size_t* error_position);
    bool string(Token* token, std::string* error, std::size_t* error_position);

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace qz::select
