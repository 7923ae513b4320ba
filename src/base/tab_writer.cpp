#include "base/tab_writer.h"

#include <algorithm>

#include "base/text.h"

namespace velkarin::base {

namespace {
std::size_t NonNegative(int value) { return value < 0 ? 0 : static_cast<std::size_t>(value); }
}  // namespace

TabWriter::TabWriter(int min_width, int tab_width, int padding, char pad_char, unsigned flags)
    : min_width_(NonNegative(min_width)),
      tab_width_(NonNegative(tab_width)),
      padding_(NonNegative(padding)),
      pad_char_(pad_char),
      // Tab padding cannot align to the right.
      flags_(pad_char == '\t' ? flags & ~kAlignRight : flags) {
  Reset();
}

void TabWriter::Reset() {
  buf_.clear();
  counted_ = 0;
  escaped_ = false;
  cell_ = Cell{};
  lines_.assign(1, Line{});
  widths_.clear();
}

void TabWriter::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

// Counts the runes appended since the last count. Counting per piece, not
// per cell, keeps an escape byte from joining the bytes around it.
void TabWriter::UpdateWidth() {
  cell_.width += static_cast<std::ptrdiff_t>(RuneCount(std::string_view(buf_).substr(counted_)));
  counted_ = buf_.size();
}

void TabWriter::EndEscape() {
  UpdateWidth();
  if ((flags_ & kStripEscape) == 0) cell_.width -= 2;  // the escape bytes take no width
  escaped_ = false;
}

void TabWriter::Write(std::string_view text) {
  const bool strip = (flags_ & kStripEscape) != 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (escaped_) {
      if (ch != kEscape) continue;
      Append(text.substr(start, (strip ? i : i + 1) - start));
      start = i + 1;
      EndEscape();
      continue;
    }
    if (ch == kEscape) {
      Append(text.substr(start, i - start));
      UpdateWidth();
      start = strip ? i + 1 : i;
      escaped_ = true;
      continue;
    }
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    Append(text.substr(start, i - start));
    UpdateWidth();
    start = i + 1;
    const std::size_t cells = TerminateCell(ch == '\t');
    if (ch != '\n' && ch != '\f') continue;
    lines_.emplace_back();
    // A line with a single cell takes part in no column, so nothing after
    // it can change how the lines so far are laid out.
    if (ch == '\f' || cells == 1) {
      Flush();
      if (ch == '\f' && (flags_ & kDebug) != 0) out_ += "---\n";
    }
  }
  Append(text.substr(start));
}

void TabWriter::Flush() {
  if (cell_.size > 0) {
    // An escape still open ends here.
    if (escaped_) EndEscape();
    UpdateWidth();
    TerminateCell(false);
  }
  FormatLines(0, 0, lines_.size());
  Reset();
}

std::size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  Line& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

// Lays out lines [line0, line1) whose columns left of widths_.size() are
// known: every block of lines sharing the next column gets its width, and
// the lines in between are written as they are. Returns the buffer position
// after the lines written.
std::size_t TabWriter::FormatLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t line = line0; line < line1; ++line) {
    if (column + 1 >= lines_[line].size()) continue;
    pos = WriteLines(pos, line0, line);
    line0 = line;
    widths_.push_back(ColumnWidth(column, line0, line1, line));
    pos = FormatLines(pos, line0, line);
    widths_.pop_back();
    line0 = line;
  }
  return WriteLines(pos, line0, line1);
}

// The width of the column block starting at line0 and ending before line1 at
// the latest; line comes back as the first line after the block.
std::size_t TabWriter::ColumnWidth(std::size_t column, std::size_t line0, std::size_t line1,
                                   std::size_t& line) const {
  auto width = static_cast<std::ptrdiff_t>(min_width_);
  bool discardable = true;
  for (line = line0; line < line1 && column + 1 < lines_[line].size(); ++line) {
    const Cell& cell = lines_[line][column];
    width = std::max(width, cell.width + static_cast<std::ptrdiff_t>(padding_));
    if (cell.width > 0 || cell.htab) discardable = false;
  }
  return discardable && (flags_ & kDiscardEmptyColumns) != 0 ? 0 : static_cast<std::size_t>(width);
}

std::size_t TabWriter::WriteLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  for (std::size_t i = line0; i < line1; ++i) {
    bool use_tabs = (flags_ & kTabIndent) != 0;
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      if (j > 0 && (flags_ & kDebug) != 0) out_.push_back('|');
      pos = WriteCell(pos, line[j], j, use_tabs);
    }
    if (i + 1 == lines_.size()) {
      // The last line has no line end yet: write what is buffered of it.
      out_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      out_.push_back('\n');
    }
  }
  return pos;
}

std::size_t TabWriter::WriteCell(std::size_t pos, const Cell& cell, std::size_t column, bool& use_tabs) {
  const bool in_column = column < widths_.size();
  if (cell.size == 0) {
    if (in_column) WritePadding(cell.width, widths_[column], use_tabs);
    return pos;
  }
  use_tabs = false;
  const bool right = (flags_ & kAlignRight) != 0;
  if (right && in_column) WritePadding(cell.width, widths_[column], false);
  out_.append(buf_, pos, cell.size);
  if (!right && in_column) WritePadding(cell.width, widths_[column], false);
  return pos + cell.size;
}

void TabWriter::WritePadding(std::ptrdiff_t text_width, std::size_t cell_width, bool use_tabs) {
  if (pad_char_ == '\t' || use_tabs) {
    if (tab_width_ == 0) return;  // tabs without width cannot pad
    cell_width = (cell_width + tab_width_ - 1) / tab_width_ * tab_width_;
    const std::ptrdiff_t gap = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(cell_width) - text_width, 0);
    const auto tab = static_cast<std::ptrdiff_t>(tab_width_);
    out_.append(static_cast<std::size_t>((gap + tab - 1) / tab), '\t');
    return;
  }
  const std::ptrdiff_t gap = static_cast<std::ptrdiff_t>(cell_width) - text_width;
  if (gap > 0) out_.append(static_cast<std::size_t>(gap), pad_char_);
}

}  // namespace velkarin::base
