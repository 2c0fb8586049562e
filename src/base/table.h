// The aligning table writer of command output: tab-ended cells become
// left-aligned columns, each as wide as its widest cell (in code points) plus
// 2, filled with spaces; the last cell of a line is not padded. A column is a
// run of consecutive lines that have a cell in that position.
#pragma once

#include <string>
#include <string_view>

namespace quillvex::base {

class TableWriter {
 public:
  // Adds text; lines end with '\n', cells with '\t'.
  void write(std::string_view text);
  // The aligned form of everything written so far (a trailing partial line is
  // kept as its own line without a newline).
  std::string str() const;

 private:
  std::string text_;
};

}  // namespace quillvex::base
