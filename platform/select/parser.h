// The select language's parser: recursive descent over the lexer's tokens, building the
// compiled program (program.h). Precedence from loosest: `||`, `&&`, `!`, then one comparison
// or a parenthesised expression. Nesting of `!` and parentheses is bounded, so neither the
// parser nor the evaluator can run out of stack on hostile input.
#pragma once

#include <string_view>

#include "program.h"

namespace qz::select {

// The deepest nesting of `!` and parentheses an expression may have.
constexpr int kMaxNesting = 128;

// Parses `text` into *program. Returns false with *error filled on a syntax error.
bool parseProgram(std::string_view text, Expression::Program* program, ParseError* error);

}  // namespace qz::select
