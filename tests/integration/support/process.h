#pragma once
// Starts a program for a whole-process test, with its standard output and
// error captured to files, and ends it by its id when the test is done.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkarin::integration {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  std::string work_dir;                     // empty: the test's own
  std::map<std::string, std::string> env;   // added to the environment
  std::optional<std::string> stdin_text;    // fed to standard input
};

class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (0-255), or 128+signal; empty on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends the signal and waits for the exit; also says how long it took.
  struct Stopped {
    std::optional<int> status;
    std::chrono::steady_clock::duration took{};
  };
  Stopped SignalAndWait(int sig, std::chrono::milliseconds timeout);
  // Waits until standard output or error contains the text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool stderr_too = true);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

// A fresh directory for one test, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file with the given mode.
  void Write(const std::string& name, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

// Runs a program to completion (bounded) and returns status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velkarin::integration
