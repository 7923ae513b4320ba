// Named loggers, the event queue, pruning and the association publisher.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/virtual_time_base.h"
#include "core/logging/associations.h"
#include "core/logging/event_logger.h"
#include "core/logging/logger.h"
#include "core/logging/status_registers.h"
#include "core/logging/uri_register.h"
#include "framework/log.h"

namespace velkarin::core {
namespace {

using namespace std::chrono_literals;

TEST(Logger, TwoLoggersWithOneNameShareTheFrameworkLogger) {
  std::vector<std::string> seen;
  // SetLogMirror hands back the mirror it replaces. The lambda holds a reference to the local
  // vector, so the old mirror has to go back before the test returns.
  auto old_mirror = SetLogMirror([&](LogLevel, const std::string& text) { seen.push_back(text); });
  Logger a("Shared/Name");
  Logger b("Shared/Name");
  a.Info("one");
  b.Warn("two");
  SetLogMirror(old_mirror);
  EXPECT_EQ(seen, (std::vector<std::string>{"[Shared/Name]: one", "[Shared/Name]: two"}));
  EXPECT_EQ(framework::NamedLogger("Shared/Name").get(), framework::NamedLogger("Shared/Name").get());
}

TEST(Logger, CriticalPrintsWaitsFiveSecondsAndExitsWithMinusOne) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const auto start = std::chrono::steady_clock::now();
  // Critical ends the process it runs in, so the call is made in a forked child. The start time is
  // taken before the fork, so the measured span covers the child's whole wait.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // This thread is still looping when Critical is called. The exit has to work without stopping
    // or joining it first.
    std::jthread busy([](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    SetLogMirror({});
    NewLogger("Test/Critical").Critical("settings are wrong");
  }
  // The parent gives up its own write end. Otherwise the read below would block for good if the
  // child had exited without printing.
  close(out[1]);
  int status = 0;
  // Waiting before reading works because the one short line fits in the pipe's buffer, so the
  // child never blocks on its write.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  char buffer[256] = {};
  const auto n = read(out[0], buffer, sizeof(buffer) - 1);
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  // An exit status keeps only the low eight bits, so -1 arrives here as 255.
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_GE(elapsed, 5s);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "Panic: Exiting on: \"settings are wrong\"\n");
}

TEST(EventLogger, FullQueueDropsAndReportsAtMostOncePerTenSeconds) {
  base::VirtualTimeBase time;
  EventLogger logger(1, time);
  ::testing::internal::CaptureStdout();
  logger.LogEvent({});  // fills the queue
  logger.LogEvent({});  // dropped, reported
  time.Advance(9 * base::kSecond);
  logger.LogEvent({});  // dropped, within 10 s: silent
  time.Advance(2 * base::kSecond);
  // The reports come at 0 s and 11 s, and the drop at 9 s stays silent. Four events therefore give
  // two lines: one event queued, two drops reported, one not.
  logger.LogEvent({});  // dropped, reported again
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Splits the output at each newline. Text after the last newline would not be counted as a line.
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(out.substr(pos, end - pos));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const auto& line : lines) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The seconds are
    // left out because the two reports are 11 s apart.
    EXPECT_EQ(line.rfind("logerr,2024-01-01 00:00:", 0), 0u) << line;
    EXPECT_NE(line.find(",logging  queue is full"), std::string::npos) << line;
  }
}

TEST(UriRegister, EveryNthEventOfEachKey) {
  struct Case {
    std::uint64_t factor;
    std::vector<bool> expected;  // answers for six events of one key
  };
  const Case cases[] = {
      {2, {false, true, false, true, false, true}},
      {3, {false, false, true, false, false, true}},
  };
  for (const auto& c : cases) {
    UriRegister reg(c.factor, false);
    std::vector<bool> a, b;
    for (int i = 0; i < 6; ++i) {
      // The two keys take turns. A counter shared between them would reach factor 2 on the first
      // "source-b" event and answer true too early.
      a.push_back(reg.ShouldLog("source-a"));
      b.push_back(reg.ShouldLog("source-b"));
    }
    EXPECT_EQ(a, c.expected) << c.factor;
    EXPECT_EQ(b, c.expected) << "each key counts by itself";
  }
}

TEST(UriRegister, FactorBelowTwoMakesNoRegister) {
  EXPECT_EQ(MakeUriRegister(0, true), nullptr);
  EXPECT_EQ(MakeUriRegister(1, true), nullptr);
  ASSERT_NE(MakeUriRegister(2, true), nullptr);
  EXPECT_TRUE(MakeUriRegister(2, true)->LogMonitorOnly());
  // The process configuration is the default (factor 1): pruning is off.
  NewUriRegister();
  EXPECT_EQ(GetUriRegister(), nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ShouldLog("any"));
}

TEST(AssociationsLogger, FullConduitDropsWithAnInfoLine) {
  base::VirtualTimeBase time;
  AssociationsLogger logger(time, [](framework::Event) {});
  std::vector<std::string> lines;
  auto old = SetLogObserver([&](std::string_view name, LogLevel level, std::string_view msg) {
    // The observer also receives lines of other loggers and levels, so the name and level are
    // checked before a line is kept.
    if (name == "Logging/Associations" && level == LogLevel::kInfo) lines.emplace_back(msg);
  });
  // The first ten updates go in without a line and the eleventh gives the one that is expected.
  for (int i = 0; i < 11; ++i) logger.SubmitAssociationsUpdate({Identity{}, "u", false});
  SetLogObserver(old);
  EXPECT_EQ(lines, std::vector<std::string>{"Associations update not submitted"});
}

}  // namespace
}  // namespace velkarin::core

namespace velkarin::core {
namespace {

TEST(StatusRegisters, SetReplacesTheListAndEarlierReadersKeepTheirs) {
  EXPECT_TRUE(GetHTTPUMT()->empty());
  EXPECT_TRUE(GetHTTPTimeSourcesStatus()->empty());
  SetHTTPUMT({UnicastMaster{"192.0.2.1", "eth0", 4, true, "{0011223344556677}:1", 6, 33, 0x4e5d}});
  // This holds the list itself, not a view of the register, so the next Set must install a new
  // list instead of emptying this one.
  auto first = GetHTTPUMT();
  SetHTTPUMT({});
  EXPECT_EQ(first->size(), 1u) << "a reader keeps the list it got";
  EXPECT_TRUE(GetHTTPUMT()->empty());
  // The text is compared byte for byte, key order and key spelling included. The last value is
  // 0x4e5d in decimal, 20061.
  EXPECT_EQ(first->at(0).ToJSON().dump(),
            R"({"src_ip":"192.0.2.1","src_interface":"eth0","ptp_domain":4,"is_master":true,)"
            R"("port_id":"{0011223344556677}:1","clock_class":6,"clock_accuracy":33,)"
            R"("offset_scaled_log_varinace":20061})");

  TimeSourceLogEntry entry;
  entry.Source = "ntp://192.0.2.2";
  SetHTTPTimeSourcesStatus({entry});
  ASSERT_EQ(GetHTTPTimeSourcesStatus()->size(), 1u);
  EXPECT_EQ(GetHTTPTimeSourcesStatus()->at(0).Source, "ntp://192.0.2.2");
}

}  // namespace
}  // namespace velkarin::core
