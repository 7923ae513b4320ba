#include "operator/ssh/line_editor.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velkarin::operators::ssh {
namespace {

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kTab = 0x09;
constexpr unsigned char kLf = 0x0a;
constexpr unsigned char kCr = 0x0d;
constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kDelete = 0x7f;

// Bytes a UTF-8 sequence starting with this byte has in all; 1 for a byte
// that cannot start one (it decodes as U+FFFD).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  return 1;
}

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

std::string LineEditor::TerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void LineEditor::StartLine() {
  line_.clear();
  position_ = 0;
  output_ += prompt_;
}

std::optional<std::string> LineEditor::ReadLine() {
  std::size_t used = 0;
  bool ended_line = false;
  while (used < pending_.size() && !ended_ && !ended_line) {
    ended_line = Byte(static_cast<unsigned char>(pending_[used++]));
  }
  pending_.erase(0, used);
  if (!ended_line) return std::nullopt;
  return std::exchange(line_, {});
}

bool LineEditor::Byte(unsigned char c) {
  const bool after_cr = std::exchange(after_cr_, false);
  if (escape_ != Escape::kNone) {
    EscapeByte(c);
    return false;
  }
  if (!rune_.empty()) {
    if (IsContinuation(c)) {
      rune_ += static_cast<char>(c);
      if (rune_.size() == SequenceLength(static_cast<unsigned char>(rune_[0]))) {
        const std::string typed = std::exchange(rune_, {});
        Key(base::DecodeRune(typed).rune, typed);
      }
      return false;
    }
    // A cut sequence is one invalid character; the byte is read on its own.
    rune_.clear();
    Key(base::kRuneError, "\xef\xbf\xbd");
  }
  if (c == kLf && after_cr) return false;
  if (c < 0x20 || c == kDelete) return Control(c);
  if (c < 0x80) {
    const char typed = static_cast<char>(c);
    Key(c, std::string_view(&typed, 1));
  } else if (SequenceLength(c) == 1) {
    Key(base::kRuneError, "\xef\xbf\xbd");
  } else {
    rune_ = static_cast<char>(c);
  }
  return false;
}

bool LineEditor::Control(unsigned char c) {
  switch (c) {
    case kCr:
      after_cr_ = true;
      [[fallthrough]];
    case kLf:
      output_ += "\r\n";
      return true;
    case kTab: Key(kTab, "\t"); break;
    case kBackspace:
    case kDelete: Backspace(); break;
    case kCtrlC:
      output_ += "^C\r\n";
      StartLine();
      break;
    case kCtrlD:
      if (line_.empty()) ended_ = true;
      break;
    case kEsc: escape_ = Escape::kStart; break;
    default: break;  // other control keys do nothing
  }
  return false;
}

// Escape sequences: ESC [ parameters final-byte, ESC O letter, or ESC and
// one byte. Only the arrows move the cursor; the rest is swallowed.
void LineEditor::EscapeByte(unsigned char c) {
  switch (escape_) {
    case Escape::kStart:
      escape_ = c == '[' ? Escape::kCsi : c == 'O' ? Escape::kSs3 : Escape::kNone;
      return;
    case Escape::kCsi:
      if (c >= 0x20 && c <= 0x3f) return;  // parameter and intermediate bytes
      break;
    case Escape::kSs3:
    case Escape::kNone: break;
  }
  escape_ = Escape::kNone;
  if (c == 'D') MoveLeft();
  if (c == 'C') MoveRight();
}

void LineEditor::Key(char32_t key, std::string_view typed) {
  if (!hook_) {
    if (key != kTab) Insert(typed);
    return;
  }
  core::KeyHookResult result = hook_(line_, position_, key);
  if (!result.handled) {
    if (key != kTab) Insert(typed);
    return;
  }
  if (result.line.size() > kMaxLine) return;
  const bool appended = result.output.empty() && position_ == line_.size() &&
                        result.line.size() > line_.size() && result.line.starts_with(line_) &&
                        result.position == result.line.size();
  const std::string added = appended ? result.line.substr(line_.size()) : std::string();
  line_ = std::move(result.line);
  position_ = std::min(result.position, line_.size());
  if (!result.output.empty()) {
    output_ += TerminalText(result.output);
    Redraw();
    return;
  }
  if (appended) {
    output_ += added;
  } else {
    Redraw();
  }
}

void LineEditor::Insert(std::string_view typed) {
  if (line_.size() + typed.size() > kMaxLine) return;
  const bool at_end = position_ == line_.size();
  line_.insert(position_, typed);
  position_ += typed.size();
  if (at_end) {
    output_ += typed;
  } else {
    Redraw();
  }
}

void LineEditor::Backspace() {
  if (position_ == 0) return;
  std::size_t start = position_ - 1;
  while (start > 0 && IsContinuation(static_cast<unsigned char>(line_[start]))) --start;
  line_.erase(start, position_ - start);
  position_ = start;
  Redraw();
}

void LineEditor::MoveLeft() {
  if (position_ == 0) return;
  --position_;
  while (position_ > 0 && IsContinuation(static_cast<unsigned char>(line_[position_]))) --position_;
  output_ += "\x1b[D";
}

void LineEditor::MoveRight() {
  if (position_ == line_.size()) return;
  ++position_;
  while (position_ < line_.size() && IsContinuation(static_cast<unsigned char>(line_[position_]))) ++position_;
  output_ += "\x1b[C";
}

// The prompt and the whole line again, the rest of the row cleared and the
// cursor put back where it belongs.
void LineEditor::Redraw() {
  output_ += "\r" + prompt_ + line_ + "\x1b[K";
  const std::size_t back = base::RuneCount(std::string_view(line_).substr(position_));
  if (back > 0) output_ += fmt::format("\x1b[{}D", back);
}

}  // namespace velkarin::operators::ssh
