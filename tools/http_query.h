// The query part of a request target, as the stand-in's servers read it,
// and the random values they hand out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillvex::standin {

// Decodes URL query form: '+' is a blank, %XX a byte.
std::string queryUnescape(std::string_view s);

// The value of query parameter `name` in a request target, if present.
std::optional<std::string> queryParam(std::string_view target, std::string_view name);

// `bytes` random bytes from the kernel as lower-case hex (tokens, keys, ids).
std::string randomHex(std::size_t bytes);

}  // namespace quillvex::standin
