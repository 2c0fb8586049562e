// Double-quoted text with backslash escapes (the %q form of messages): '"' and
// '\\' escaped, \a \b \f \n \r \t \v, other control and non-printable code
// points as \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8 bytes as \xHH, printable
// Unicode kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace quillvex::base {

std::string quote(std::string_view text);

// True when the code point is printable in the sense quote() uses (letters,
// marks, numbers, punctuation, symbols and the ASCII space).
bool isPrintRune(char32_t r);

// Number of code points in UTF-8 text; each invalid byte counts as one.
std::size_t runeCount(std::string_view text);

}  // namespace quillvex::base
