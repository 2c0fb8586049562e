// The aligning table writer of command output (elastic tab stops).
//
// Text is split into lines at '\n' and each line into cells at '\t': a cell
// is tab-terminated, so the text after a line's last tab is not a cell and is
// written as it is, without padding. A column block is a maximal run of
// consecutive lines that have a cell at that index, found within the block of
// the column to its left; a line with fewer cells ends the blocks of the
// columns it lacks. Every cell of a block is left-aligned and filled with
// spaces to the block's width: its widest cell, counted in code points, plus 2.
//
//   "ID\tSHELL\n0f3c9a12-7b1\t/bin/bash\n" -> "ID            SHELL\n"
//                                            "0f3c9a12-7b1  /bin/bash\n"
//
// Thread safety: an object belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

namespace quillvex::base {

class TableWriter {
 public:
  // Adds text; lines end with '\n', cells with '\t'. Text may arrive in any
  // pieces: a cell or line may span several calls.
  void write(std::string_view text);
  // The aligned form of everything written so far (a trailing partial line is
  // kept as its own line without a newline).
  std::string str() const;

 private:
  std::string text_;
};

}  // namespace quillvex::base
