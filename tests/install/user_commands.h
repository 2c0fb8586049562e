// The commands a user is told of: those the usage text lists, and their
// aliases (rows of the command table with the same handler). Internal
// commands, which the usage leaves out, are not among them.
#pragma once

#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "support/testenv.h"

namespace quillvex::install {

inline std::vector<std::string> userCommands() {
  // The usage text, as the program prints it when given no command.
  const std::string usage =
      testing::runProcess({testing::programPath()}, testing::TestHome().env()).err;
  auto listed = [&](std::string_view name) {
    return usage.find("\n  " + std::string(name) + " ") != std::string::npos;
  };
  std::vector<std::string> out;
  for (const auto& c : cli::commands()) {
    bool shown = listed(c.name);
    for (const auto& other : cli::commands()) {
      if (other.handler == c.handler && listed(other.name)) shown = true;
    }
    if (shown) out.emplace_back(c.name);
  }
  return out;
}

}  // namespace quillvex::install
