// Lexical path cleaning.
//
// Thread safety: pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillvex::base {

// The shortest path naming the same file as `path` by lexical processing
// alone (no file is looked at, no link followed): repeated slashes become
// one, "." elements go, a ".." element goes together with the element before
// it, ".." at the start of a rooted path goes ("/.." is "/"), and no trailing
// slash is left. A relative path keeps the ".." elements that climb above its
// start ("a/../.." is ".."). The empty path, and one that cleans to nothing,
// is ".".
std::string cleanPath(std::string_view path);

}  // namespace quillvex::base
