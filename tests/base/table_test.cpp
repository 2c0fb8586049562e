#include "base/table.h"

#include <gtest/gtest.h>

#include <string>

namespace quillvex::base {
namespace {

std::string aligned(std::string_view text) {
  TableWriter w;
  w.write(text);
  return w.str();
}

TEST(Table, AlignsElasticColumns) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"session list",
       "ID\tSHELL\tSIZE\tCLIENTS\tAGE\n"
       "0f3c9a12-7b1\t/bin/bash\t120x40\t1\t1m5s\n",
       "ID            SHELL      SIZE    CLIENTS  AGE\n"
       "0f3c9a12-7b1  /bin/bash  120x40  1        1m5s\n"},
      {"empty", "", ""},
      {"no tabs", "plain\nlines\n", "plain\nlines\n"},
      {"last field never padded", "a\tb\nlonger\tc\n", "a       b\nlonger  c\n"},
      {"trailing partial line kept without newline", "a\tb\nxyz\tc", "a    b\nxyz  c"},
      {"width counts code points", "\u00e9t\u00e9\tx\nab\ty\n\U0001F600\tz\n",
       "\u00e9t\u00e9  x\nab   y\n\U0001F600    z\n"},
      {"empty cells still take padding", "\tx\n\ty\n", "  x\n  y\n"},
      {"tab-terminated last cell is padded", "a\t\nbbb\t\n", "a    \nbbb  \n"},
      // A line without a cell at a column ends that column's block: the
      // lines after it form a new block with a width of their own.
      {"block broken by a shorter line", "a\tb\nlonger\tc\nbreak\nx\ty\n",
       "a       b\nlonger  c\nbreak\nx  y\n"},
      {"empty line breaks blocks", "aaaa\tb\n\nc\td\n", "aaaa  b\n\nc  d\n"},
      // Column 1 is found inside the block of column 0: line 2 has no second
      // cell, so lines 1 and 3 are separate blocks of column 1.
      {"nested blocks",
       "a\tbb\tc\n"
       "aaa\tb\n"
       "a\tbbbb\tc\n",
       "a    bb  c\n"
       "aaa  b\n"
       "a    bbbb  c\n"},
      {"ragged rows",
       "x\ty\tz\tw\n"
       "xx\tyy\n"
       "xxx\n",
       "x   y  z  w\n"
       "xx  yy\n"
       "xxx\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aligned(c.in), c.want) << c.name;
  }
}

TEST(Table, TextMayArriveInPieces) {
  TableWriter w;
  for (std::string_view piece : {"I", "D\tSH", "ELL\n0f3c", "\t/bin", "/sh\n"}) w.write(piece);
  EXPECT_EQ(w.str(), "ID    SHELL\n0f3c  /bin/sh\n");
  w.write("0f3c9a12-7b1\tzsh\n");
  EXPECT_EQ(w.str(), "ID            SHELL\n0f3c          /bin/sh\n0f3c9a12-7b1  zsh\n");
}

}  // namespace
}  // namespace quillvex::base
