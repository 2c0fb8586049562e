// Double-quoted text with backslash escapes (the %q form of messages): '"' and
// '\\' escaped, \a \b \f \n \r \t \v, other control and non-printable code
// points as \xHH, \uHHHH or \UHHHHHHHH, invalid UTF-8 bytes as \xHH, printable
// Unicode kept as it is. Also the small UTF-8 toolkit the quoting, the logger
// and the table writer share.
//
// Thread safety: every function here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillvex::base {

std::string quote(std::string_view text);

// Appends quote(text) to out.
void appendQuoted(std::string& out, std::string_view text);

// Text that came from outside (a session id or shell chosen by the gateway)
// made safe to print on the user's terminal: unchanged when it is valid UTF-8
// of printable code points only (isPrintRune; the ASCII space counts), else
// the whole of it as quote(text). So no control character, escape sequence
// or invalid byte of such text ever reaches the terminal raw, and ordinary
// text prints exactly as it is. Apply it after any shortening, so that a cut
// cannot split an escape.
std::string terminalSafe(std::string_view text);

// True when the code point is printable in the sense quote() uses (letters,
// marks, numbers, punctuation, symbols and the ASCII space; no other space).
bool isPrintRune(char32_t r);

// Number of code points in UTF-8 text; each invalid byte counts as one.
std::size_t runeCount(std::string_view text);

// The replacement character, which decodeRune() reports for invalid input.
inline constexpr char32_t kRuneError = U'\uFFFD';

// One decoded code point and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;

  // False for the {kRuneError, 1} of an invalid sequence.
  bool valid() const { return !(rune == kRuneError && size == 1); }
};

// Decodes the UTF-8 sequence at the start of text. An invalid sequence (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a
// truncated sequence) gives {kRuneError, 1}; empty text gives {kRuneError, 0}.
// A correctly encoded U+FFFD gives {kRuneError, 3}.
DecodedRune decodeRune(std::string_view text);

}  // namespace quillvex::base
