// A message text read as a printf format, without ever handing the text itself to printf.
//
// A text is split into literal pieces and conversions. Each conversion names the argument it
// takes (its position, %1$ ... or left to right), and the position's type follows from the
// conversion letter and length modifier. A text is usable only when every conversion is one we
// know how to type (never %n), positions are all explicit or all implicit, every position from
// 1 to the highest is used, and a position used twice is used with one type. Rendering formats
// each conversion on its own, through a format string rebuilt from the parsed pieces, with the
// one stored argument it names; an argument that is not there is never read.
#pragma once

#include <stdarg.h>

#include <string>
#include <vector>

#include "cu/cu.h"

namespace nimba::cu {

class MessageFormat {
  public:
    // The most arguments one text may name.
    static constexpr int kMaxArgs = 32;
    // The largest width or precision a conversion may ask for.
    static constexpr int kMaxWidth = 4096;

    // Parses text (NULL reads as ""). Never fails; see usable().
    explicit MessageFormat(const char* text);

    // False when the text cannot be used as a format; it is then shown as it stands.
    bool usable() const { return usable_; }
    // The number of arguments the text names (0 when not usable).
    size_t argCount() const { return slots_.size(); }

    // Reads the text's arguments from ap into a new calloc'd array of argCount() entries
    // (strings copied with malloc). Returns false when memory runs out (nothing to free then).
    // *out is NULL when the text names no argument.
    bool readArgs(va_list ap, cu_error_arg_t** out) const;

    // True when every conversion of the text names an argument among args[0..count) of a type
    // the conversion can show.
    bool agrees(const cu_error_arg_t* args, size_t count) const;

    // The text with the arguments in their places. When the text is not usable or does not
    // agree with the arguments, the text as it stands.
    std::string render(const cu_error_arg_t* args, size_t count) const;

  private:
    // How a value is taken from a va_list: the argument type of the conversion after the
    // default promotions.
    enum class Read { Int, UInt, LongLong, ULongLong, Double, LongDouble, CharPtr, WCharPtr, Ptr };

    struct Slot {
        cu_arg_type_t type;
        Read read;
    };

    struct Piece {
        std::string literal;  // a literal piece when conv == 0
        char conv = 0;        // the conversion letter, after aliases (S -> s, C -> c)
        std::string flags;
        int arg = -1;                            // 0-based position of the value
        int width = -1;                          // fixed width, or -1
        int widthArg = -1;                       // position of a '*' width, or -1
        int prec = -1;                           // fixed precision, or -1
        int precArg = -1;                        // position of a '*' precision, or -1
        bool wide = false;                       // %lc / %ls
        bool shortMod = false, charMod = false;  // h, hh
        bool is64 = false;                       // l ll q j z t L on an integer conversion
    };

    bool parse(const std::string& text);
    bool addSlot(int position, Slot slot);
    static bool compatible(cu_arg_type_t a, cu_arg_type_t b);
    void renderPiece(const Piece& p, const cu_error_arg_t* args, std::string& out) const;

    std::string text_;
    bool usable_ = false;
    std::vector<Piece> pieces_;
    std::vector<Slot> slots_;
    std::vector<bool> used_;
};

}  // namespace nimba::cu
