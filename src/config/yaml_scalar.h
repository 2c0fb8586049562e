// Writing one text value as a YAML scalar that every reader takes back as the
// same text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::config {

// True when a plain (unquoted) scalar would be resolved to something other
// than a string by a YAML 1.1 or 1.2 reader: null, a boolean in any YAML 1.1
// spelling (yes/no/on/off/y/n included), an integer or float in any form
// (0x, 0o, 0b, octal, sexagesimal, .inf, .nan), a timestamp, or the merge
// and value keys "<<" and "=".
bool resolvesToNonString(std::string_view text);

// True when text cannot be written as a plain scalar in block context: empty,
// blanks at either end, a leading indicator character, ": " or " #" inside,
// a trailing ':', or any control or non-printable character.
bool needsQuoting(std::string_view text);

// The scalar form of text: plain when that reads back as the same string,
// double-quoted with escapes otherwise. Fails for text that is not valid UTF-8
// ("invalid UTF-8").
base::Result<std::string> yamlScalar(std::string_view text);

}  // namespace quillvex::config
