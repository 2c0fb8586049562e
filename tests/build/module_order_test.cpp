// Every #include "module/..." in src/ names the including file's own module or
// one that comes before it in the module order: the order in which the
// top-level CMakeLists.txt adds the src/ folders.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex {
namespace {

namespace fs = std::filesystem;

// The NAMEs of the add_subdirectory(src/NAME) lines of a CMakeLists.txt, in
// order; a commented-out line does not count.
std::vector<std::string> moduleOrder(const std::string& cmakeLists) {
  static const std::regex kLine(R"(^\s*add_subdirectory\s*\(\s*src/(\w+)\s*\))");
  std::vector<std::string> order;
  std::istringstream in(cmakeLists);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) order.push_back(m[1]);
  }
  return order;
}

// One "src/<file>:<line>: ..." message for each include, in the sources under
// `src`, of a module that comes after the including file's own module. Files
// outside the order's modules and includes of other folders are not checked.
std::vector<std::string> upwardIncludes(const fs::path& src,
                                        const std::vector<std::string>& order) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"(\w+)/)");
  const auto rank = [&](const std::string& module) {
    return std::find(order.begin(), order.end(), module) - order.begin();
  };
  const auto unranked = static_cast<std::ptrdiff_t>(order.size());
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const fs::path rel = entry.path().lexically_relative(src);
    const std::string own = rel.begin()->string();
    if (std::distance(rel.begin(), rel.end()) < 2 || rank(own) == unranked) continue;
    std::ifstream in(entry.path());
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
      ++lineNo;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string used = m[1];
      if (rank(used) == unranked || rank(used) <= rank(own)) continue;
      found.push_back("src/" + rel.generic_string() + ":" + std::to_string(lineNo) +
                      ": includes module " + used + ", which comes after " + own);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ModuleOrder, SourcesIncludeOnlyTheirOwnAndEarlierModules) {
  const fs::path root = QUILLVEX_SOURCE_DIR;
  const auto order = moduleOrder(testing::readFile((root / "CMakeLists.txt").string()));
  ASSERT_FALSE(order.empty()) << "no add_subdirectory(src/...) in the top-level CMakeLists.txt";
  // A folder left out of the order would escape the check.
  for (const auto& entry : fs::directory_iterator(root / "src")) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(order.begin(), order.end(), name), order.end())
        << "src/" << name << " is not in the module order of the top-level CMakeLists.txt";
  }
  for (const auto& message : upwardIncludes(root / "src", order)) ADD_FAILURE() << message;
}

TEST(ModuleOrder, ReportsEachIncludeOfALaterModuleByFileAndLine) {
  const auto order = moduleOrder(
      "add_subdirectory(src/base)\n"
      "# add_subdirectory(src/old)\n"
      "add_subdirectory(tools)\n"
      "add_subdirectory( src/agent )\n"
      "  add_subdirectory(src/cli)\n");
  EXPECT_EQ(order, (std::vector<std::string>{"base", "agent", "cli"}));

  testing::TempDir dir;
  const fs::path src = fs::path(dir.path()) / "src";
  const auto put = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((src / rel).parent_path());
    testing::writeFile((src / rel).string(), text);
  };
  put("base/a.h",
      "#pragma once\n#include \"base/b.h\"\n#include <vector>\n#  include \"cli/x.h\"\n");
  put("agent/c.cpp", "#include \"agent/c.h\"\n#include \"base/a.h\"\n#include \"other/y.h\"\n");
  put("agent/deep/d.h", "// #include \"cli/x.h\" would be upward\n\n#include \"cli/x.h\"\n");
  put("agent/notes.txt", "#include \"cli/x.h\"\n");
  put("cli/e.cpp", "#include \"agent/c.h\"\n#include \"base/a.h\"\n");
  put("old/f.cpp", "#include \"cli/x.h\"\n");

  EXPECT_EQ(upwardIncludes(src, order),
            (std::vector<std::string>{
                "src/agent/deep/d.h:3: includes module cli, which comes after agent",
                "src/base/a.h:4: includes module cli, which comes after base",
            }));
}

}  // namespace
}  // namespace quillvex
