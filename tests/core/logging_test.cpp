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

// A publishing client that keeps what it is given.
class CaptureClient : public framework::Client {
 public:
  void Publish(framework::Event event) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  void Close() override {}
  std::vector<framework::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Events().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<framework::Event> events_;
};

TEST(Logger, EveryLevelIsMirroredAsALogEvent) {
  // Drain the process's event queue into a capture client.
  auto client = std::make_shared<CaptureClient>();
  std::stop_source done;
  std::jthread drain([&] { GetEventLogger().Run(done.get_token(), client); });

  struct Line {
    void (Logger::*log)(std::string_view) const;
    const char* level;
  };
  const Line lines[] = {{&Logger::Debug, "debug"},
                        {&Logger::Info, "info"},
                        {&Logger::Warn, "warning"},
                        {&Logger::Error, "error"}};
  Logger logger = NewLogger("Test/Levels");
  for (const auto& line : lines) (logger.*line.log)(std::string("line at ") + line.level);
  Info("from the package");

  ASSERT_TRUE(client->WaitFor(5));
  done.request_stop();
  auto events = client->Events();
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& log = events[i].fields["clock_sync"]["host"]["log"];
    EXPECT_EQ(log["level"], lines[i].level);
    EXPECT_EQ(log["msg"], std::string("[Test/Levels]: line at ") + lines[i].level);
    EXPECT_FALSE(events[i].timestamp.IsZero());
  }
  EXPECT_EQ(events[4].fields["clock_sync"]["host"]["log"]["msg"], "[]: from the package");
}

TEST(Logger, TwoLoggersWithOneNameShareTheFrameworkLogger) {
  std::vector<std::string> seen;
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
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    std::jthread busy([](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    SetLogMirror({});
    NewLogger("Test/Critical").Critical("settings are wrong");
  }
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  char buffer[256] = {};
  const auto n = read(out[0], buffer, sizeof(buffer) - 1);
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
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
  logger.LogEvent({});  // dropped, reported again
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(out.substr(pos, end - pos));
  }
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("logerr,2024-01-01 00:00:", 0), 0u) << line;
    EXPECT_NE(line.find(",logging  queue is full"), std::string::npos) << line;
  }
}

TEST(EventLogger, ZeroCapacityTakesAnEventOnlyWhileThePublisherWaits) {
  base::VirtualTimeBase time;
  EventLogger logger(0, time);
  ::testing::internal::CaptureStdout();
  logger.LogEvent({});
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("queue is full"), std::string::npos);

  auto client = std::make_shared<CaptureClient>();
  std::stop_source done;
  std::jthread publisher([&] { logger.Run(done.get_token(), client); });
  framework::Event event;
  event.fields["n"] = 1;
  for (int i = 0; i < 500 && client->Events().empty(); ++i) {
    logger.LogEvent(event);  // succeeds once the publisher waits
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(client->WaitFor(1));
  done.request_stop();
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

Identity WithAssociations(std::vector<nlohmann::json> associations) {
  Identity id;
  id.ID = "peer";
  id.AssociationsJSON = std::move(associations);
  return id;
}

TEST(AssociationsLogger, NewestUpdatePerUriIsPublishedOnceEverySixtySeconds) {
  base::VirtualTimeBase time;
  std::vector<framework::Event> published;
  std::mutex mu;
  AssociationsLogger logger(time, [&](framework::Event e) {
    std::lock_guard lock(mu);
    published.push_back(std::move(e));
  });
  std::stop_source done;
  std::jthread task([&] { logger.RunAssociationsLogging(done.get_token()); });
  ASSERT_TRUE(time.WaitForSleepers(1));

  logger.SubmitAssociationsUpdate({WithAssociations({"old"}), "ptp://a", false});
  logger.SubmitAssociationsUpdate({WithAssociations({"new-1", {{"k", 2}}}), "ptp://a", false});
  logger.SubmitAssociationsUpdate({WithAssociations({}), "ptp://b", false});
  // Let the intake task file all three before the first tick.
  for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(1ms);

  time.Advance(59 * base::kSecond);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(published.empty()) << "nothing before the first 60 s";
  }
  time.Advance(1 * base::kSecond);
  auto count = [&] {
    std::lock_guard lock(mu);
    return published.size();
  };
  for (int i = 0; i < 500 && count() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(count(), 2u);
  EXPECT_EQ(published[0].fields["clock_sync"]["source"]["uri"], "ptp://a");
  EXPECT_EQ(published[0].fields["clock_sync"]["source"]["specific_peer_identity"], "new-1");
  EXPECT_EQ(published[1].fields["clock_sync"]["source"]["specific_peer_identity"], nlohmann::json({{"k", 2}}));

  // Published entries are done: the next tick publishes nothing new.
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(60 * base::kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  EXPECT_EQ(count(), 2u);
  done.request_stop();
}

TEST(AssociationsLogger, FullConduitDropsWithAnInfoLine) {
  base::VirtualTimeBase time;
  AssociationsLogger logger(time, [](framework::Event) {});
  std::vector<std::string> lines;
  auto old = SetLogObserver([&](std::string_view name, LogLevel level, std::string_view msg) {
    if (name == "Logging/Associations" && level == LogLevel::kInfo) lines.emplace_back(msg);
  });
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
  auto first = GetHTTPUMT();
  SetHTTPUMT({});
  EXPECT_EQ(first->size(), 1u) << "a reader keeps the list it got";
  EXPECT_TRUE(GetHTTPUMT()->empty());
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
