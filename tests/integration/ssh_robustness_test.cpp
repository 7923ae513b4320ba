// The SSH daemon under clients that misbehave, a taken port and many
// sessions at once.
#include <gtest/gtest.h>
#include <poll.h>

#include "core/commands/daemon_commands.h"
#include "framework/agent_meta.h"
#include "support/operator_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

class SshRobustness : public ::testing::Test {
 protected:
  void Start(int port, const std::string& host = "127.0.0.1") {
    key_ = MakeClientKey(dir_, "client", "ed25519");
    dir_.Write("authorised_keys", ReadFile(key_ + ".pub"));
    const std::string host_key = MakeClientKey(dir_, "host_key", "ed25519");
    agent_ = StartAgent(dir_, "clock_sync.advanced.cli.enable: true\n"
                              "clock_sync.advanced.cli.bind_host: \"" + host + "\"\n"
                              "clock_sync.advanced.cli.bind_port: " + std::to_string(port) + "\n"
                              "clock_sync.advanced.cli.server_key: " + host_key + "\n"
                              "clock_sync.advanced.cli.authorised_keys: " + dir_.File("authorised_keys") + "\n");
  }
  RunResult Version() { return SshWithKey(dir_, port_, key_, "op", "show version"); }

  TempDir dir_;
  int port_ = FreePort();
  std::string key_;
  std::unique_ptr<Process> agent_;
};


TEST_F(SshRobustness, OnlyTheConfiguredAddressAnswers) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  EXPECT_FALSE(Connects(port_, "127.0.0.2"));
}

TEST_F(SshRobustness, AnIpv6LiteralIsBound) {
  Start(port_, "::1");
  std::vector<std::string> args = SshOptions(dir_, port_);
  args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key_, "op@::1", "show version"});
  RunResult r;
  for (int i = 0; i < 100 && r.status != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    r = RunToEnd({"/usr/bin/ssh", args, dir_.path(), {}, {}});
  }
  EXPECT_EQ(r.status, 0) << r.err << agent_->Stderr();
  EXPECT_EQ(r.out, kVersionAnswer);
  EXPECT_FALSE(Connects(port_, "127.0.0.1"));
}

TEST_F(SshRobustness, AClientSendingGarbageIsDroppedAndTheNextLoginWorks) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  SendAndReadToClose(fd, "GET / HTTP/1.0\r\n\r\n" + std::string(3000, '\x7f'));
  EXPECT_TRUE(agent_->WaitForOutput("failed to handshake: ", 10s)) << agent_->Stderr();
  const RunResult r = Version();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kVersionAnswer);
}

TEST_F(SshRobustness, ATakenPortIsLoggedAndTheAgentRunsOn) {
  const int fd = HoldPort(port_);
  ASSERT_GE(fd, 0);
  Start(port_);
  EXPECT_TRUE(agent_->WaitForOutput("failed to listen for connection: ", 20s)) << agent_->Stderr();
  EXPECT_FALSE(agent_->Wait(1s).has_value()) << "the agent ended";
  close(fd);
}

TEST_F(SshRobustness, RequestsThatAreNotServedAreRefusedNotLeftHanging) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  std::vector<std::string> base = SshOptions(dir_, port_);
  base.insert(base.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key_});
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"sftp subsystem", {"-s", "op@127.0.0.1", "sftp"}},
      {"forwarding channel", {"-W", "127.0.0.1:9", "op@127.0.0.1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunToEnd({"/usr/bin/ssh", args, dir_.path(), {}, ""}, 15s);
    EXPECT_NE(r.status, -1) << c.name << ": still waiting";
    EXPECT_NE(r.status, 0) << c.name;
  }
  const RunResult r = Version();
  EXPECT_EQ(r.status, 0) << r.err;
}

// The first line the agent sends on a new connection: its banner, or
// nothing when it closes the connection at once.
std::string FirstLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
         read(fd, &c, 1) == 1) {
    line += c;
  }
  return line;
}

TEST_F(SshRobustness, TheSeventeenthConnectionNotLoggedInIsClosedAndLoginsGoOnAfter) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  // The probe's own connection has ended before the sixteen come.
  ASSERT_TRUE(agent_->WaitForOutput("failed to handshake: ", 10s)) << agent_->Stderr();
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(ConnectTo(port_));
    ASSERT_GE(silent.back(), 0);
    EXPECT_TRUE(FirstLine(silent.back(), 10s).starts_with("SSH-2.0-")) << i;
  }
  const int seventeenth = ConnectTo(port_);
  ASSERT_GE(seventeenth, 0);
  EXPECT_EQ(FirstLine(seventeenth, 10s), "") << "closed without a banner";
  close(seventeenth);
  EXPECT_TRUE(agent_->WaitForOutput("failed to accept incoming connection: 127.0.0.1:", 10s)) << agent_->Stderr();
  EXPECT_NE(agent_->Stderr().find(": 16 connections have not logged in yet"), std::string::npos) << agent_->Stderr();
  // A login is a connection not logged in yet too, until it has.
  EXPECT_EQ(Version().status, 255);
  // One of them leaves: its place is the login's.
  close(silent.back());
  silent.pop_back();
  RunResult r;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; r.status != 0 && std::chrono::steady_clock::now() < deadline;) {
    r = Version();
  }
  EXPECT_EQ(r.status, 0) << r.err << agent_->Stderr();
  EXPECT_EQ(r.out, kVersionAnswer);
  for (int fd : silent) close(fd);
}

// A failed handshake names the client's banner; in the log its control
// characters are escaped, whether the banner is not SSH at all or only
// starts like it.
TEST_F(SshRobustness, AClientBannerReachesTheLogWithControlsEscaped) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  struct Case {
    std::string sent, logged;
  };
  const std::vector<Case> cases = {
      {"\x1b]0;owned\x07\x1b[2J GET /\r\n", "(client banner \"\\x1b]0;owned\\x07\\x1b[2J GET /\")"},
      {"SSH-2.0-x\x1b[31m\x7f\r\nnot a key exchange\r\n\r\n", "(client banner \"SSH-2.0-x\\x1b[31m\\x7f\")"},
  };
  for (const Case& c : cases) {
    const int fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    SendAndReadToClose(fd, c.sent);
    EXPECT_TRUE(agent_->WaitForOutput("failed to handshake: ", 10s)) << agent_->Stderr();
    EXPECT_TRUE(agent_->WaitForOutput(c.logged, 10s)) << c.logged << "\n" << agent_->Stderr();
  }
  const std::string log = agent_->Stdout() + agent_->Stderr();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << "no raw escape reaches the log";
}

TEST_F(SshRobustness, SixRefusalsEndTheConnection) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  // Six unlisted keys, then the listed one: the connection is gone before
  // the client gets to it.
  std::vector<std::string> args = SshOptions(dir_, port_);
  args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes"});
  for (int i = 0; i < 6; ++i) {
    args.insert(args.end(), {"-i", MakeClientKey(dir_, "unlisted" + std::to_string(i), "ed25519")});
  }
  std::vector<std::string> listed_last = args;
  listed_last.insert(listed_last.end(), {"-i", key_, "op@127.0.0.1", "show version"});
  const RunResult refused = RunToEnd({"/usr/bin/ssh", listed_last, dir_.path(), {}, {}});
  EXPECT_EQ(refused.status, 255) << refused.err;
  EXPECT_EQ(refused.out, "");
  // Five refusals leave room for the listed key.
  args.erase(args.end() - 2, args.end());
  args.insert(args.end(), {"-i", key_, "op@127.0.0.1", "show version"});
  const RunResult accepted = RunToEnd({"/usr/bin/ssh", args, dir_.path(), {}, {}});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out, kVersionAnswer);
}

// As many sessions at once as may be logging in at once (16): every one is
// served. (A seventeenth may be closed while they all log in, above.)
TEST_F(SshRobustness, SixteenSessionsAtOnceAllAnswer) {
  Start(port_);
  ASSERT_TRUE(WaitForPort(port_, 20s)) << agent_->Stderr();
  // The clients are started one after the other from this thread (the
  // process helper names its output files from a plain counter) and then
  // all run at once.
  std::vector<std::string> args = SshOptions(dir_, port_);
  args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", key_, "op@127.0.0.1",
                           "show version"});
  std::vector<std::unique_ptr<Process>> sessions;
  for (int i = 0; i < 16; ++i) {
    sessions.push_back(std::make_unique<Process>(ProcessOptions{"/usr/bin/ssh", args, dir_.path(), {}, {}}));
  }
  for (auto& s : sessions) {
    EXPECT_EQ(s->Wait(30s), 0) << s->Stderr();
    EXPECT_EQ(s->Stdout(), kVersionAnswer);
  }
}

}  // namespace
}  // namespace velkarin::integration
