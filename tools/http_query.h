// The query part of a request target, as the stand-in's servers read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillvex::standin {

// Decodes URL query form: '+' is a blank, %XX a byte.
std::string queryUnescape(std::string_view s);

// The value of query parameter `name` in a request target, if present.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

}  // namespace quillvex::standin
