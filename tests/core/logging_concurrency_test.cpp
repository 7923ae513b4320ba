// The logging tasks: the event queue's publisher and the association
// publisher, each on a task of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/virtual_time_base.h"
#include "core/logging/associations.h"
#include "core/logging/event_logger.h"
#include "core/logging/logger.h"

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

}  // namespace
}  // namespace velkarin::core
