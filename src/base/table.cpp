#include "base/table.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace quillvex::base {
namespace {

constexpr std::size_t kPadding = 2;

struct Cell {
  std::string_view text;
  std::size_t width;  // in code points
};

// One line's fields: all but the last are tab-terminated cells.
using Line = std::vector<Cell>;

// Lays out lines column by column: format() finds the blocks of the next
// column, fixes their widths and recurses; lines outside any deeper block are
// written with the widths known so far.
class Formatter {
 public:
  Formatter(const std::vector<Line>& lines, bool lastHasNewline)
      : lines_(lines), lastHasNewline_(lastHasNewline) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // True when line `i` has a tab-terminated cell at index `column`.
  bool hasCell(std::size_t i, std::size_t column) const { return column + 1 < lines_[i].size(); }

  void format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t i = line0; i < line1; ++i) {
      if (!hasCell(i, column)) continue;
      writeLines(line0, i);
      line0 = i;
      std::size_t width = 0;
      for (; i < line1 && hasCell(i, column); ++i) {
        width = std::max(width, lines_[i][column].width + kPadding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      // Line i (if any) has no cell in this column; the loop's ++i skips it.
    }
    writeLines(line0, line1);
  }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j + 1 < line.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size() || lastHasNewline_) out_ += '\n';
    }
  }

  const std::vector<Line>& lines_;
  const bool lastHasNewline_;
  std::vector<std::size_t> widths_;  // widths of the columns left of the current one
  std::string out_;
};

}  // namespace

void TableWriter::write(std::string_view text) {
  text_.append(text);
}

std::string TableWriter::str() const {
  std::vector<Line> lines;
  std::string_view rest = text_;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view lineText = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    Line line;
    for (;;) {
      const std::size_t tab = lineText.find('\t');
      const std::string_view cell = lineText.substr(0, tab);
      line.push_back({cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      lineText.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
  }
  const bool lastHasNewline = !text_.empty() && text_.back() == '\n';
  return Formatter(lines, lastHasNewline).run();
}

}  // namespace quillvex::base
