// The interactive shell: ssh -tt in a pseudo-terminal the test opens, typing
// as an operator would.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/operator_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

class PtySsh {
 public:
  explicit PtySsh(const std::vector<std::string>& args) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("/usr/bin/ssh"));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~PtySsh() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  void Send(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }
  // Reads until the text has appeared after `from` (an offset into all
  // output so far); true when it did.
  bool WaitFor(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return false;
    }
    return true;
  }
  std::optional<int> Exit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      ReadSome(std::chrono::steady_clock::now() + 50ms);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> status_;
};

class SshShell : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    key_ = MakeClientKey(dir_, "client", "ed25519");
    dir_.Write("authorised_keys", ReadFile(key_ + ".pub"));
    const std::string host_key = MakeClientKey(dir_, "host_key", "ed25519");
    agent_ = StartAgent(dir_, "clock_sync.advanced.cli.enable: true\n"
                              "clock_sync.advanced.cli.bind_port: " + std::to_string(port_) + "\n"
                              "clock_sync.advanced.cli.server_key: " + host_key + "\n"
                              "clock_sync.advanced.cli.authorised_keys: " + dir_.File("authorised_keys") + "\n"
                              "clock_sync.advanced.cli.username: admin\n"
                              "clock_sync.advanced.cli.password: topsecret\n");
    ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  }
  std::unique_ptr<PtySsh> Shell() {
    std::vector<std::string> args = SshOptions(dir_, port_);
    args.insert(args.end(), {"-tt", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key_, "op@127.0.0.1"});
    auto shell = std::make_unique<PtySsh>(args);
    EXPECT_TRUE(shell->WaitFor("Velkarin# ")) << shell->output();
    return shell;
  }
  TempDir dir_;
  int port_ = 0;
  std::string key_;
  std::unique_ptr<Process> agent_;
};

TEST_F(SshShell, WelcomesCompletesAndAnswersUntilExit) {
  auto shell = Shell();
  EXPECT_NE(shell->output().find("\r\nWelcome to Velkarin 2.3.5 CLI\r\n\r\nVelkarin# "), std::string::npos)
      << shell->output();

  std::size_t mark = shell->output().size();
  shell->Send("sh\t");
  EXPECT_TRUE(shell->WaitFor("show ", mark)) << shell->output();

  mark = shell->output().size();
  shell->Send("\r");
  EXPECT_TRUE(shell->WaitFor("Possible commands:\r\n\r\n", mark)) << shell->output();
  EXPECT_TRUE(shell->WaitFor("\tshow version\r\n", mark)) << shell->output();
  EXPECT_TRUE(shell->WaitFor("Velkarin# ", mark + 20)) << shell->output();

  mark = shell->output().size();
  shell->Send("\r\r");
  EXPECT_TRUE(shell->WaitFor("\r\nVelkarin# \r\nVelkarin# ", mark)) << shell->output();

  mark = shell->output().size();
  shell->Send("configure\r");
  EXPECT_TRUE(shell->WaitFor("Velkarin# (config) ", mark)) << shell->output();
  mark = shell->output().size();
  shell->Send("show version\r");
  EXPECT_TRUE(shell->WaitFor("Velkarin# (config) ", mark)) << shell->output();
  EXPECT_EQ(shell->output().find("-- Velkarin version", mark), std::string::npos) << shell->output();
  shell->Send("exit\r");
  mark = shell->output().size();
  shell->Send("show version\r");
  EXPECT_TRUE(shell->WaitFor("-- Velkarin version 2.3.5 running --", mark)) << shell->output();

  shell->Send("exit\r");
  EXPECT_EQ(shell->Exit(), 0) << shell->output();
}

TEST_F(SshShell, StartupConfigMasksThePasswordAndLogoutEnds) {
  auto shell = Shell();
  const std::size_t mark = shell->output().size();
  shell->Send("show startup-config\r");
  ASSERT_TRUE(shell->WaitFor("autodiscover: <nil>", mark)) << shell->output();
  const std::string text = shell->output().substr(mark);
  EXPECT_NE(text.find("username: admin\r\n        password: xxxxxx\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("topsecret"), std::string::npos);
  shell->Send("logout\r");
  EXPECT_EQ(shell->Exit(), 0) << shell->output();
}

TEST_F(SshShell, EndOfInputEndsTheSession) {
  auto shell = Shell();
  shell->Send("\x04");
  EXPECT_EQ(shell->Exit(), 0) << shell->output();
}

}  // namespace
}  // namespace velkarin::integration
