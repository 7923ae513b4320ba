#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velkarin::integration {

namespace {
// This process's environment with `added` set over it, as NAME=value texts.
std::vector<std::string> Environment(const std::map<std::string, std::string>& added) {
  std::vector<std::string> texts;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string text(*e);
    if (!added.contains(text.substr(0, text.find('=')))) texts.push_back(text);
  }
  for (const auto& [name, value] : added) texts.push_back(name + "=" + value);
  return texts;
}

std::string UniqueName(const char* prefix) {
  // Tests start processes from several threads at once.
  static std::atomic<int> counter = 0;
  return (std::filesystem::temp_directory_path() /
          (std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(++counter)))
      .string();
}
}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TempDir::TempDir() : path_(UniqueName("velkarin-test-")) { std::filesystem::create_directories(path_); }
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content, unsigned mode) const {
  const std::string path = File(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

Process::Process(const ProcessOptions& options)
    : out_path_(UniqueName("velkarin-out-")), err_path_(UniqueName("velkarin-err-")) {
  // The child reads its standard input from a file that is unlinked before
  // it starts: nothing is left behind however the test ends.
  int in = -1;
  if (options.stdin_text) {
    const std::string in_path = UniqueName("velkarin-in-");
    std::ofstream(in_path) << *options.stdin_text;
    in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::filesystem::remove(in_path);
    if (in < 0) throw std::runtime_error("cannot open the standard input file");
  }
  // Everything the child needs is made before the fork: tests start
  // processes from several threads, and a child of a threaded parent may
  // only make async-signal-safe calls until it execs (an allocation can
  // wait forever on a lock another thread held at the fork).
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_texts = Environment(options.env);
  std::vector<char*> envp;
  for (const auto& text : env_texts) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (in < 0) in = open("/dev/null", O_RDONLY);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.work_dir.empty() && chdir(options.work_dir.c_str()) != 0) _exit(126);
    execve(options.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (in >= 0) close(in);
}

Process::~Process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  std::filesystem::remove(out_path_);
  std::filesystem::remove(err_path_);
}

void Process::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Process::Stopped Process::SignalAndWait(int sig, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  Signal(sig);
  Stopped stopped;
  stopped.status = Wait(timeout);
  stopped.took = std::chrono::steady_clock::now() - start;
  return stopped;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool stderr_too) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (stderr_too && Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

RunResult RunToEnd(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(options);
  auto status = p.Wait(timeout);
  RunResult r;
  r.status = status.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace velkarin::integration
