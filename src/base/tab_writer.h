#pragma once
// A writer that aligns tab-terminated cells into columns (elastic tab
// stops), laid out as Go's text/tabwriter lays out ordinary tables.
//
// Text is a sequence of cells: a cell ends at '\t' (a column cell) or '\v',
// a line ends at '\n', and '\f' ends a line and flushes. A column is a block
// of consecutive lines that all have a tab-terminated cell at that index;
// its width is that of its widest cell plus padding, at least min_width.
// The text after the last tab of a line is not part of any column. Lines
// come out as soon as a line without a tab cell makes them final, and the
// rest at Flush.
//
// kEscape brackets an escaped text segment: its tabs, line ends and form
// feeds end nothing, and its width is its rune count less the two escape
// bytes, which are passed through (or dropped with kStripEscape).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkarin::base {

class TabWriter {
 public:
  static constexpr char kEscape = '\xff';

  // The escape bytes are left out of the output; the escaped text then has
  // the width of its runes alone.
  static constexpr unsigned kStripEscape = 1u << 1;
  // Cell contents aligned to the right instead of the left (ignored when
  // padding with tabs).
  static constexpr unsigned kAlignRight = 1u << 2;
  // Columns whose cells are all empty and '\v'-terminated take no width.
  static constexpr unsigned kDiscardEmptyColumns = 1u << 3;
  // Leading empty cells are always padded with tabs.
  static constexpr unsigned kTabIndent = 1u << 4;
  // A '|' between columns, and "---" after each '\f'.
  static constexpr unsigned kDebug = 1u << 5;

  // With pad_char '\t' cells are padded with tabs of tab_width, cell widths
  // rounded up to whole tabs. Negative sizes count as zero.
  TabWriter(int min_width, int tab_width, int padding, char pad_char, unsigned flags);

  void Write(std::string_view text);
  // Formats and emits everything still buffered; a cell without its tab
  // at the end is kept as the last text of its line.
  void Flush();

  // Everything emitted so far.
  const std::string& Output() const { return out_; }

 private:
  struct Cell {
    std::size_t size = 0;      // bytes
    std::ptrdiff_t width = 0;  // runes; an escape left open at Flush can make it negative
    bool htab = false;         // ended by '\t'
  };
  using Line = std::vector<Cell>;

  void Reset();
  void Append(std::string_view text);
  void UpdateWidth();
  void EndEscape();
  std::size_t TerminateCell(bool htab);
  std::size_t FormatLines(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t ColumnWidth(std::size_t column, std::size_t line0, std::size_t line1, std::size_t& line) const;
  std::size_t WriteLines(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t WriteCell(std::size_t pos, const Cell& cell, std::size_t column, bool& use_tabs);
  void WritePadding(std::ptrdiff_t text_width, std::size_t cell_width, bool use_tabs);

  std::size_t min_width_;
  std::size_t tab_width_;
  std::size_t padding_;
  char pad_char_;
  unsigned flags_;

  std::string buf_;          // cell texts without their terminators
  std::size_t counted_ = 0;  // end of the bytes of buf_ already in cell_.width
  bool escaped_ = false;     // inside an escaped segment
  Cell cell_;                // the cell being collected
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;  // widths of the columns being formatted
  std::string out_;
};

}  // namespace velkarin::base
