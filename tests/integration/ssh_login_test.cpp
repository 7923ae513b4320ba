// Logins and one-command sessions against the real agent with the OpenSSH
// client.
#include <gtest/gtest.h>

#include "core/commands/daemon_commands.h"
#include "framework/agent_meta.h"
#include "support/operator_agent.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

// An agent with a fast host key (ed25519 from ssh-keygen) and the extra
// command-line settings.
struct SshAgent {
  explicit SshAgent(const std::string& cli_settings) : port(FreePort()) {
    const std::string host_key = MakeClientKey(dir, "host_key", "ed25519");
    agent = StartAgent(dir, "clock_sync.advanced.cli.enable: true\n"
                            "clock_sync.advanced.cli.bind_port: " + std::to_string(port) + "\n"
                            "clock_sync.advanced.cli.server_key: " + host_key + "\n" + cli_settings);
    ready = WaitForPort(port, 20s);
  }
  TempDir dir;
  int port;
  std::unique_ptr<Process> agent;
  bool ready = false;
};


void ExpectRefused(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 255) << what << "\n" << r.err;
  EXPECT_EQ(r.out, "") << what;
}

TEST(SshLogin, WithTheDefaultsEveryLoginIsRefused) {
  SshAgent a("");
  ASSERT_TRUE(a.ready) << a.agent->Stderr();
  const std::string key = MakeClientKey(a.dir, "client", "ed25519");
  ExpectRefused(SshWithKey(a.dir, a.port, key, "root", "show version"), "key");
  ExpectRefused(SshWithPassword(a.dir, a.port, "", "", "show version"), "empty user and password");
  ExpectRefused(SshWithPassword(a.dir, a.port, "root", "root", "show version"), "some password");
}

TEST(SshLogin, PasswordsAndListedKeysAreCheckedExactly) {
  TempDir keys;
  const std::string ed25519 = MakeClientKey(keys, "ed", "ed25519");
  const std::string rsa = MakeClientKey(keys, "rsa", "rsa");
  const std::string unlisted = MakeClientKey(keys, "other", "ed25519");
  const std::string restricted = MakeClientKey(keys, "restricted", "ed25519");
  keys.Write("authorised_keys", "# operators\n" + ReadFile(ed25519 + ".pub") + ReadFile(rsa + ".pub") +
                                    "from=\"10.9.9.9\" " + ReadFile(restricted + ".pub"));
  SshAgent a("clock_sync.advanced.cli.username: op\nclock_sync.advanced.cli.password: \"s3cret pass\"\n"
             "clock_sync.advanced.cli.authorised_keys: " + keys.File("authorised_keys") + "\n");
  ASSERT_TRUE(a.ready) << a.agent->Stderr();

  struct Case {
    std::string name;
    RunResult result;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right password", SshWithPassword(a.dir, a.port, "op", "s3cret pass", "show version"), true},
      {"wrong password", SshWithPassword(a.dir, a.port, "op", "s3cret", "show version"), false},
      {"password of another user", SshWithPassword(a.dir, a.port, "root", "s3cret pass", "show version"), false},
      {"ed25519 key, any user", SshWithKey(a.dir, a.port, ed25519, "anyone", "show version"), true},
      {"rsa key, any user", SshWithKey(a.dir, a.port, rsa, "root", "show version"), true},
      {"unlisted key", SshWithKey(a.dir, a.port, unlisted, "op", "show version"), false},
      {"key of an options line", SshWithKey(a.dir, a.port, restricted, "op", "show version"), false},
  };
  for (const Case& c : cases) {
    if (c.accepted) {
      EXPECT_EQ(c.result.status, 0) << c.name << "\n" << c.result.err;
      EXPECT_EQ(c.result.out, kVersionAnswer) << c.name;
    } else {
      ExpectRefused(c.result, c.name);
    }
  }
  const std::string log = a.agent->Stderr();
  EXPECT_NE(log.find("Adding authorised ssh-ed25519 key"), std::string::npos) << log;
  EXPECT_NE(log.find("Adding authorised ssh-rsa key"), std::string::npos) << log;
  EXPECT_NE(log.find("authorised_keys line 4: key options are not supported, key not loaded"), std::string::npos)
      << log;
}

TEST(SshLogin, UserNameWithoutPasswordRefusesEveryPassword) {
  SshAgent a("clock_sync.advanced.cli.username: op\n");
  ASSERT_TRUE(a.ready) << a.agent->Stderr();
  ExpectRefused(SshWithPassword(a.dir, a.port, "op", "", "show version"), "empty password");
  ExpectRefused(SshWithPassword(a.dir, a.port, "op", "op", "show version"), "some password");
}

TEST(SshExec, CommandsAnswerWithTheirTextAndExitZero) {
  TempDir keys;
  const std::string key = MakeClientKey(keys, "ed", "ed25519");
  keys.Write("authorised_keys", ReadFile(key + ".pub"));
  SshAgent a("clock_sync.advanced.cli.authorised_keys: " + keys.File("authorised_keys") + "\n");
  ASSERT_TRUE(a.ready) << a.agent->Stderr();
  struct Case {
    std::string command, answer;
  };
  const std::vector<Case> cases = {
      {"show version", kVersionAnswer},
      {"show startup-config", "Unknown Command\n\r"},
      {"exit", "Unknown Command\n\r"},
      {"show help", "-- Velkarin Help --\n\rexit: Exits the CLI\n\r"},
  };
  for (const Case& c : cases) {
    const RunResult r = SshWithKey(a.dir, a.port, key, "op", c.command);
    EXPECT_EQ(r.status, 0) << c.command << "\n" << r.err;
    EXPECT_EQ(r.out, c.answer) << c.command;
  }
}

}  // namespace
}  // namespace velkarin::integration
