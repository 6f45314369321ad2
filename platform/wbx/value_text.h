// Text forms of WBX values for the wbx command: reading a value of a known type from a command
// line argument, and writing values and handles for people (plain) and programs (JSON).
//
// Input forms: integers in decimal or 0x hexadecimal, floats, strings as they stand, handles as
// "hhhhhhhh-<32 hex digits>" (header, identifier), binaries as hexadecimal digits, arrays as
// elements separated by commas (optionally in braces: "{a,b}"; "{}" is empty).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qz/types.h"
#include "wbx/wire.h"

namespace nimba::wbxcli {

std::string handleText(const qz_resource_handle_t& h);
std::optional<qz_resource_handle_t> parseHandle(std::string_view text);

// A value of type `type` read from text; nothing when the text does not fit the type.
std::optional<wbx::OwnedValue> parseValue(qz_data_type_t type, std::string_view text);

// "uint32", "char_ptr_array", ...; and back (nothing for an unknown name).
std::string typeName(qz_data_type_t type);
std::optional<qz_data_type_t> typeByName(std::string_view name);

// A value for people ("5", "text", "{a,b}", "[1, text]" for structured data); strings as
// plainString writes them.
std::string plainText(qz_data_type_t type, const qz_value_t& value);
// The same, appended to out (a long listing is written into one buffer).
void appendPlainText(std::string& out, qz_data_type_t type, const qz_value_t& value);
// The same as JSON (numbers, strings, arrays, null).
std::string jsonText(qz_data_type_t type, const qz_value_t& value);

// Text from a peer, made safe to print: valid UTF-8 stays as it is, a control character (C0,
// DEL, C1) is written as an escape ("\n", "\t", "\r", "\x1b", "\u009b"), a byte that is not
// valid UTF-8 as "\xHH", and a backslash is doubled, so that no value can start a line of its
// own, move the terminal or pass for another value's escape.
std::string plainString(std::string_view s);
void appendPlainString(std::string& out, std::string_view s);
// A JSON string literal (with its quotes) that is always valid JSON: control characters are
// escaped, a byte that is not valid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view s);
// A message without the line end(s) it came with (catalog texts end in one).
std::string_view stripLineEnd(std::string_view s);
// An error message for one line: stripLineEnd, then escaped as plainString.
std::string messageText(std::string_view s);
// The message of the calling thread's error record (cu_get_error_1), or "unknown error".
std::string lastError();

}  // namespace nimba::wbxcli
