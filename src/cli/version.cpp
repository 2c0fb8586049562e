// The version text, a build setting (QUILLVEX_VERSION). Compiled into each
// program of its own, so that a build can make programs of other versions.
#include "cli/dispatch.h"

#ifndef QUILLVEX_VERSION
#define QUILLVEX_VERSION "v0.5.2"
#endif

namespace quillvex::cli {

constexpr std::string_view kVersion = QUILLVEX_VERSION;

}  // namespace quillvex::cli
