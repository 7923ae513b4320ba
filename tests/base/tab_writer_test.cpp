/*
 * Feeds tab-separated text through TabWriter and compares the complete output. Tables of layouts
 * go through Render, which builds a fresh writer, writes the input in one call and flushes. The
 * tests that drive the writer directly split the input over several Write calls to check what is
 * held back in between. A column's width comes from a run of adjacent lines that have a cell in
 * it, so text stays buffered until that run ends or Flush is called.
 */
#include "base/tab_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace velkarin::base {
namespace {

struct Layout {
  const char* name;
  // Lower bound on a cell's width with padding included: a widest cell of 3 plus padding 1 gives
  // 4, which a minimum of 5 raises to 5.
  int min_width;
  int tab_width;
  int padding;
  // A tab here changes the layout as well as the fill: widths round up to multiples of tab_width,
  // and kAlignRight has no effect.
  char pad_char;
  unsigned flags;
  std::string input;
  std::string output;
};

std::string Render(const Layout& c) {
  TabWriter w(c.min_width, c.tab_width, c.padding, c.pad_char, c.flags);
  w.Write(c.input);
  // Without this, Output() would lack the last column block, which is held back because a later
  // line could still widen it.
  w.Flush();
  return w.Output();
}

TEST(TabWriter, AlignsColumnBlocks) {
  constexpr unsigned kRightDebug = TabWriter::kAlignRight | TabWriter::kDebug;
  // In the column block case, the line with a single tab cell cuts the second column in two. Above
  // it the widest cell is bb, so the width is 2 + 1 = 3 and b becomes ..b; below it dddd gives 4 +
  // 1 = 5 and b becomes ....b. The first column runs through all six lines and is 5 wide
  // throughout.
  const Layout cases[] = {
      {"tab padding rounds widths up to tab stops", 0, 8, 0, '\t', 0,
       "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n\n",
       "a\tb\tc\td\t\t.\n123\t12345\t1234567\t123456789\t.\n\n"},
      {"right alignment with a minimum width", 5, 0, 1, ' ', TabWriter::kAlignRight,
       "a\tb\tc\td\t.\n123\t12345\t1234567\t123456789\t.\n\n",
       "    a     b       c         d.\n  123 12345 1234567 123456789.\n\n"},
      {"a shorter line ends a column block", 0, 0, 1, '.', kRightDebug,
       "a\tb\tc\naa\tbb\tcc\naaa\t\naaaa\tdddd\teeee\na\tb\tc\naa\tbb\tcc\n",
       "....a|..b|c\n...aa|.bb|cc\n..aaa|\n.aaaa|.dddd|eeee\n....a|....b|c\n...aa|...bb|cc\n"},
      {"text after the last tab is not aligned", 0, 0, 3, '-', kRightDebug,
       "a\tb\taligned\t\naa\tbb\taligned\t\naaa\tbbb\tunaligned\naaaa\tbbbb\taligned\t\n",
       "------a|------b|---aligned|\n-----aa|-----bb|---aligned|\n----aaa|----bbb|unaligned\n"
       "---aaaa|---bbbb|---aligned|\n"},
      {"widths count runes, and terminated cells are padded to the end", 1, 1, 1, ' ', 0,
       "Clock\tRole\tClock Offset\tPHC Offset\tTime\t\n"
       "system\tmaster\t1.5\u00b5s\t0s\t2024-05-01 12:00:00.5 +0200 CEST\t\n",
       "Clock  Role   Clock Offset PHC Offset Time" + std::string(29, ' ') + "\n" +
           "system master 1.5\u00b5s" + std::string(8, ' ') + "0s" + std::string(9, ' ') +
           "2024-05-01 12:00:00.5 +0200 CEST \n"},
      {"indented sub-rows under a heading", 1, 1, 1, ' ', 0,
       "Interface\tSrc IP\tDomain\tPort Identify\t\n"
       "eth0\t10.0.0.1\t0\t{001B21FFFE123456}:1\t\n"
       "\t|\n"
       "\t+--->\tAccuracy\t33\t\n"
       "\t+--->\tClass\t6\t\n"
       "\t+--->\tOSLV\t20061\t\n"
       "\n",
       "Interface Src IP   Domain Port Identify        \n"
       "eth0      10.0.0.1 0      {001B21FFFE123456}:1 \n"
       "          |\n"
       "          +---> Accuracy 33    \n"
       "          +---> Class    6     \n"
       "          +---> OSLV     20061 \n"
       "\n"},
      {"tab padding ignores right alignment", 0, 8, 1, '\t', TabWriter::kAlignRight, "a\tb\n", "a\tb\n"},
      {"empty soft columns are discarded on request", 0, 0, 1, '.', TabWriter::kDiscardEmptyColumns,
       "a\v\vb\n", "a.b\n"},
      {"empty soft columns keep their padding by default", 0, 0, 1, '.', 0, "a\v\vb\n", "a..b\n"},
      {"leading empty cells indented with tabs on request", 0, 8, 1, '.', TabWriter::kTabIndent,
       "\ta\n\tb\n", "\ta\n\tb\n"},
      {"leading empty cells padded with the pad character by default", 0, 8, 1, '.', 0, "\ta\n\tb\n",
       ".a\n.b\n"},
      {"a form feed flushes and marks the break", 0, 0, 1, ' ', TabWriter::kDebug, "a\tb\fc\td\n",
       "a |b\n---\nc |d\n"},
      {"an unterminated last cell stays on its line", 0, 0, 1, ' ', 0, "a\tb", "a b"},
      {"nothing in, nothing out", 0, 8, 1, ' ', 0, "", ""},
  };
  for (const Layout& c : cases) {
    EXPECT_EQ(Render(c), c.output) << c.name;
  }
}

TEST(TabWriter, EscapedSegmentsAreOneUnitWithoutTheEscapeBytesWidth) {
  constexpr unsigned kStrip = TabWriter::kStripEscape;
  // Literals are split after \xff where a hex digit follows, since the compiler would otherwise
  // read that digit as part of the escape. Widths count only the text between the escape bytes: ab
  // is 2, plus padding 1 makes a column of 3, so x gets two dots. The rows with a minimum width of
  // 8 have no tab outside an escape, so their text is no column cell and is not padded.
  const Layout cases[] = {
      {"the escape bytes pass through and take no width", 0, 0, 1, '.', 0, "\xff" "ab\xff\tc\nx\ty\n",
       "\xff" "ab\xff.c\nx..y\n"},
      {"the escape bytes are dropped on request", 0, 0, 1, '.', kStrip, "\xff" "ab\xff\tc\nx\ty\n", "ab.c\nx..y\n"},
      {"an escaped tab ends no cell and counts as one rune", 0, 0, 1, '.', 0,
       "\xff" "a\tb\xff\tc\nxxxxx\ty\n", "\xff" "a\tb\xff...c\nxxxxx.y\n"},
      {"an escaped line end ends no line", 0, 0, 1, '.', 0, "\xff" "a\nb\xff\tc\nx\ty\n",
       "\xff" "a\nb\xff.c\nx...y\n"},
      {"escaped text within a cell", 0, 0, 1, '.', 0, "a\xff\t\xff" "b\tc\nx\ty\n",
       "a\xff\t\xff" "b.c\nx...y\n"},
      {"a lone escaped text is passed through as it is", 8, 0, 1, '.', 0, "\xff\"foo\t\n\tbar\"\xff",
       "\xff\"foo\t\n\tbar\"\xff"},
      {"a lone escaped text stripped", 8, 0, 1, '.', kStrip, "\xff\"foo\t\n\tbar\"\xff", "\"foo\t\n\tbar\""},
      {"an escape still open at the flush ends there", 8, 0, 1, '.', 0, "abc\xff\tdef", "abc\xff\tdef"},
      {"an escape still open at the flush, stripped", 8, 0, 1, '.', kStrip, "abc\xff\tdef", "abc\tdef"},
      {"an empty escaped soft cell is discarded on request", 0, 0, 1, '.', TabWriter::kDiscardEmptyColumns,
       "a\v\xff\xff\vb\n", "a.\xff\xff" "b\n"},
      {"an empty escaped soft cell keeps its padding by default", 0, 0, 1, '.', 0, "a\v\xff\xff\vb\n",
       "a.\xff\xff.b\n"},
      {"a stripped empty escape is an empty cell", 0, 8, 1, '.', kStrip | TabWriter::kTabIndent,
       "\xff\xff\ta\n\tb\n", "\ta\n\tb\n"},
  };
  for (const Layout& c : cases) {
    EXPECT_EQ(Render(c), c.output) << c.name;
  }
}

TEST(TabWriter, EscapesMaySpanSeveralWrites) {
  TabWriter w(0, 0, 1, '.', 0);
  // The escape is still open when this call returns, so its tab is cell text. The finished cell is
  // 3 runes wide, and xxxxx sets the column to 5 + 1 = 6, hence three dots.
  w.Write("\xff" "a\t");
  w.Write("b\xff\tc\n");
  w.Write("xxxxx\ty\n");
  w.Flush();
  EXPECT_EQ(w.Output(), "\xff" "a\tb\xff...c\nxxxxx.y\n");
}

TEST(TabWriter, EmitsLinesOnceNoLaterLineCanWidenThem) {
  TabWriter w(0, 0, 1, ' ', 0);
  w.Write("x\ty\n");
  // The line is complete, but a wider first cell on the next line would still move y.
  EXPECT_EQ(w.Output(), "");
  // A line without a tab cell closes every column above it.
  w.Write("\n");
  EXPECT_EQ(w.Output(), "x y\n\n");
  // This starts a new block, so its column width of 5 leaves the x line above at 2.
  w.Write("long\tz\n");
  w.Flush();
  EXPECT_EQ(w.Output(), "x y\n\nlong z\n");
}

TEST(TabWriter, CellsMaySpanSeveralWrites) {
  TabWriter w(0, 0, 1, '.', 0);
  w.Write("a");
  // The two bytes of a rune arrive in different writes.
  w.Write("b\tc\n\xc2");
  // The column is ab plus padding, 3 wide. The joined rune counts as 1 and gets two dots; counted
  // in bytes it would get one.
  w.Write("\xb5\tdd\n");
  w.Flush();
  EXPECT_EQ(w.Output(), "ab.c\n\u00b5..dd\n");
}

}  // namespace
}  // namespace velkarin::base
