// The shell's line editor on raw channel bytes.
#include "operator/ssh/line_editor.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkarin::operators::ssh {
namespace {

struct Typed {
  std::vector<std::string> lines;
  std::string output;
  bool ended = false;
};

Typed Type(std::string_view bytes, LineEditor::KeyHook hook = {}) {
  LineEditor editor("P> ");
  if (hook) editor.SetKeyHook(std::move(hook));
  editor.StartLine();
  editor.Feed(bytes);
  Typed run;
  while (auto line = editor.ReadLine()) {
    run.lines.push_back(*line);
    editor.StartLine();
  }
  run.output = editor.TakeOutput();
  run.ended = editor.Ended();
  return run;
}

TEST(LineEditor, KeysEditTheLine) {
  struct Case {
    std::string name, bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"cr ends a line", "abc\r", {"abc"}},
      {"lf ends a line", "abc\n", {"abc"}},
      {"crlf is one line end", "a\r\nb\r\n", {"a", "b"}},
      {"two line ends give an empty line", "a\r\r", {"a", ""}},
      {"backspace", "abx\x7f" "c\r", {"abc"}},
      {"ctrl-h backspace", "ab\x08\x08\x08x\r", {"x"}},
      {"left then insert", "ac\x1b[Db\r", {"abc"}},
      {"right stops at the end", "ab\x1b[D\x1b[C\x1b[Cc\r", {"abc"}},
      {"application-mode arrows", "ac\x1bODb\r", {"abc"}},
      {"left stops at the start", "b\x1b[D\x1b[Da\r", {"ab"}},
      {"ctrl-c drops the line", "ab\x03" "cd\r", {"cd"}},
      {"unknown csi swallowed", "a\x1b[1;5Hb\x1b[3~\r", {"ab"}},
      {"unknown escape swallowed", "a\x1bxb\r", {"ab"}},
      {"other control keys ignored", "a\x01\x02\x05\x07" "b\r", {"ab"}},
      {"backspace removes a whole rune", "a\xc3\xa9\x7f\r", {"a"}},
      {"left over a rune", "\xc3\xa9" "b\x1b[D\x1b[Da\r", {"a\xc3\xa9" "b"}},
      {"stray byte is U+FFFD", "a\xff" "b\r", {"a\xef\xbf\xbd" "b"}},
      {"cut sequence is U+FFFD", "a\xc3" "b\r", {"a\xef\xbf\xbd" "b"}},
      {"ctrl-d inside a line ignored", "a\x04" "b\r", {"ab"}},
      {"tab without a hook does nothing", "a\tb\r", {"ab"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Type(c.bytes).lines, c.lines) << c.name;
}

TEST(LineEditor, EchoesTypedKeysAndRedrawsAfterEdits) {
  EXPECT_EQ(Type("ab\r").output, "P> ab\r\nP> ");
  EXPECT_EQ(Type("ab\x7f").output, "P> ab\rP> a\x1b[K");
  EXPECT_EQ(Type("ab\x1b[Dx").output, "P> ab\x1b[D\rP> axb\x1b[K\x1b[1D");
  EXPECT_EQ(Type("ab\x03").output, "P> ab^C\r\nP> ");
}

TEST(LineEditor, CtrlDOnAnEmptyLineEndsInputAndNothingAfterIsRead) {
  const Typed run = Type("a\r\x04" "b\r");
  EXPECT_EQ(run.lines, std::vector<std::string>{"a"});
  EXPECT_TRUE(run.ended);
}

TEST(LineEditor, LinesAreCappedAt4096Bytes) {
  const Typed run = Type(std::string(5000, 'x') + "\r");
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_EQ(run.lines[0], std::string(LineEditor::kMaxLine, 'x'));
}

TEST(LineEditor, HookSeesPrintableKeysAndTabAndItsOutputIsShown) {
  std::vector<char32_t> keys;
  auto hook = [&keys](std::string_view line, std::size_t position, char32_t key) {
    keys.push_back(key);
    if (key == '\t') return core::KeyHookResult{std::string(line) + "ow ", std::string(line).size() + 3, true, "\nA\n"};
    return core::KeyHookResult{std::string(line), position, false, ""};
  };
  const Typed run = Type("sh\t\x7f\r", hook);
  EXPECT_EQ(keys, (std::vector<char32_t>{'s', 'h', '\t'}));
  EXPECT_EQ(run.lines, std::vector<std::string>{"show"});
  EXPECT_NE(run.output.find("\r\nA\r\n\rP> show \x1b[K"), std::string::npos) << run.output;
}

TEST(LineEditor, TerminalTextEndsLinesWithCrLf) {
  EXPECT_EQ(LineEditor::TerminalText("a\nb\n\r"), "a\r\nb\r\n\r");
}

}  // namespace
}  // namespace velkarin::operators::ssh
