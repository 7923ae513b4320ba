#pragma once
// The line editor of an interactive session, on the raw bytes of the SSH
// channel: echo, backspace, cursor left and right, Ctrl-C to drop the line,
// Ctrl-D on an empty line for end of input, CR or LF to end a line. Printable
// keys and Tab go through a key hook first (the command completion).
//
// The editor never blocks: bytes are fed as they arrive and whole lines are
// taken out one at a time, so a caller can answer a line before the next
// one's prompt is drawn.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands/completion_callback.h"

namespace velkarin::operators::ssh {

class LineEditor {
 public:
  // Longest line kept, in bytes; keys past it are ignored.
  static constexpr std::size_t kMaxLine = 4096;

  using KeyHook = std::function<core::KeyHookResult(std::string_view line, std::size_t position, char32_t key)>;

  explicit LineEditor(std::string prompt) : prompt_(std::move(prompt)) {}

  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  void SetKeyHook(KeyHook hook) { hook_ = std::move(hook); }

  // Queues bytes from the client.
  void Feed(std::string_view bytes) { pending_.append(bytes); }
  // Starts a new line: draws the prompt.
  void StartLine();
  // Works through the queued bytes until a line ends (returned) or they run
  // out (empty). After end of input it returns nothing more.
  std::optional<std::string> ReadLine();
  bool Ended() const { return ended_; }

  // What is to be written to the terminal, taken out.
  std::string TakeOutput() { return std::exchange(output_, {}); }

  // A text as the terminal must receive it: every "\n" becomes "\r\n".
  static std::string TerminalText(std::string_view text);

 private:
  enum class Escape { kNone, kStart, kCsi, kSs3 };

  // Handles one byte; true when it ended the line.
  bool Byte(unsigned char c);
  bool Control(unsigned char c);
  void EscapeByte(unsigned char c);
  void Key(char32_t key, std::string_view typed);
  void Insert(std::string_view typed);
  void Backspace();
  void MoveLeft();
  void MoveRight();
  void Redraw();

  std::string prompt_;
  KeyHook hook_;
  std::string pending_;
  std::string output_;
  std::string line_;
  std::size_t position_ = 0;  // byte offset of the cursor in line_
  std::string rune_;          // the bytes of a UTF-8 sequence not yet whole
  Escape escape_ = Escape::kNone;
  bool after_cr_ = false;     // an LF right after a CR is the same line end
  bool ended_ = false;
};

}  // namespace velkarin::operators::ssh
