// An interactive shell without a network: built-in lines, modes, the
// registry's answers and the broadcast queue.
#include "operator/ssh/terminal.h"

#include <gtest/gtest.h>

#include "core/commands/daemon_commands.h"
#include "core/config/config_keys.h"

namespace velkarin::operators::ssh {
namespace {

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() : config_(core::DefaultConfig()) {
    core::RegisterDaemonCommands(registry_, "1.2.3");
    registry_.RegisterCommand({{"show", "news"}, [](const auto&, core::Broadcast* b) {
                                 if (b != nullptr) b->TrySend("flash");
                                 return std::string("posted");
                               }});
    config_.clock_sync.advanced.cli.username = "operator";
    config_.clock_sync.advanced.cli.password = "hunter2";
  }
  std::string Typed(const std::string& bytes) {
    written_.clear();
    alive_ = terminal_.Input(bytes);
    return written_;
  }
  core::CommandRegistry registry_;
  core::Config config_;
  std::string written_;
  bool alive_ = true;
  OneTerminal terminal_{registry_, config_, "1.2.3", [this](std::string_view b) { written_ += b; }};
};

TEST_F(TerminalTest, StartsWithTheWelcomeLineAndPrompt) {
  terminal_.Start();
  EXPECT_EQ(written_, "\r\nWelcome to Velkarin 1.2.3 CLI\r\n\r\nVelkarin# ");
}

TEST_F(TerminalTest, AnswersGoBetweenLineEndsAndEmptyLinesAreSkipped) {
  const std::string version = LineEditor::TerminalText(core::ShowVersion("1.2.3")({}, nullptr));
  EXPECT_EQ(Typed("show version\r"), "show version\r\n\r\n" + version + "\r\nVelkarin# ");
  EXPECT_EQ(Typed("\r\r"), "\r\nVelkarin# \r\nVelkarin# ");
  EXPECT_EQ(Typed("nothing\r"), "nothing\r\n\r\nUnknown Command\r\nVelkarin# ");
}

TEST_F(TerminalTest, ConfigureModeAnswersNothingUntilExit) {
  EXPECT_EQ(Typed("configure\r"), "configure\r\n\r\n\r\nVelkarin# (config) ");
  EXPECT_EQ(Typed("show version\r"), "show version\r\n\r\n\r\nVelkarin# (config) ");
  EXPECT_EQ(Typed("logout\r"), "logout\r\n\r\n\r\nVelkarin# (config) ");
  EXPECT_TRUE(alive_);
  EXPECT_EQ(Typed("exit\r"), "exit\r\n\r\n\r\nVelkarin# ");
  EXPECT_TRUE(alive_);
}

TEST_F(TerminalTest, ExitLogoutAndEndOfInputEndTheSession) {
  for (const char* bytes : {"exit\r", "logout\r", "\x04"}) {
    OneTerminal terminal(registry_, config_, "1.2.3", [](std::string_view) {});
    EXPECT_FALSE(terminal.Input(bytes)) << bytes;
    EXPECT_TRUE(terminal.sessionDead().stop_requested()) << bytes;
    EXPECT_FALSE(terminal.Input("show version\r")) << bytes;
  }
}

TEST_F(TerminalTest, StartupConfigMasksThePasswordAndShowsTheUser) {
  const auto [answer, end] = terminal_.DispatchCommand("show startup-config");
  EXPECT_FALSE(end);
  EXPECT_NE(answer.find("\n      cli\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("        username: operator\n        password: xxxxxx\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hunter2"), std::string::npos);
  // Only whole lines are built-ins.
  EXPECT_EQ(terminal_.DispatchCommand("show startup-config ").first, "Unknown Command");
}

TEST_F(TerminalTest, BroadcastTextsAreWrittenOnTheirOwnLines) {
  Typed("show news\r");
  written_.clear();
  terminal_.FlushBroadcast();
  EXPECT_EQ(written_, "\r\nflash\r\n");
}

}  // namespace
}  // namespace velkarin::operators::ssh
