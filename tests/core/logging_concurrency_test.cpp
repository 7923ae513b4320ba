// The logging tasks: the event queue's publisher and the association
// publisher, each on a task of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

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

// While the publisher runs, a caller may publish its event itself, and a
// publish that takes a while makes the others queue behind it. Either way
// each thread's events go out in the order it logged them, none is lost,
// and once the publisher has ended nothing more goes out.
TEST(EventLogger, EventsKeepTheirOrderAndNoneGoesOutAfterThePublisherEnds) {
  class SlowClient : public CaptureClient {
   public:
    void Publish(framework::Event event) override {
      if (++calls_ % 7 == 0) std::this_thread::sleep_for(200us);
      CaptureClient::Publish(std::move(event));
    }

   private:
    std::atomic<int> calls_{0};
  };
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  base::VirtualTimeBase time;
  EventLogger logger(kThreads * kEach + 1, time);
  auto client = std::make_shared<SlowClient>();
  std::jthread publisher([&](std::stop_token done) { logger.Run(done, client); });
  {
    std::vector<std::jthread> loggers;
    for (int t = 0; t < kThreads; ++t) {
      loggers.emplace_back([&, t] {
        for (int n = 0; n < kEach; ++n) {
          framework::Event event;
          event.fields = {{"t", t}, {"n", n}};
          logger.LogEvent(std::move(event));
        }
      });
    }
  }
  ASSERT_TRUE(client->WaitFor(kThreads * kEach)) << client->Events().size();
  std::vector<int> next(kThreads, 0);
  for (const auto& event : client->Events()) {
    const int t = event.fields["t"];
    ASSERT_EQ(event.fields["n"], next[t]) << "thread " << t;
    ++next[t];
  }
  publisher.request_stop();
  publisher.join();
  logger.LogEvent({});
  EXPECT_EQ(client->Events().size(), static_cast<std::size_t>(kThreads * kEach));
}

Identity WithAssociations(std::vector<nlohmann::json> associations) {
  Identity id;
  id.ID = "peer";
  id.AssociationsJSON = std::move(associations);
  return id;
}

TEST(AssociationsLogger, NewestUpdatePerUriIsPublishedOnceEverySixtySeconds) {
  base::VirtualTimeBase time;
  std::mutex mu;
  std::condition_variable published_changed;
  std::vector<framework::Event> published;
  AssociationsLogger logger(time, [&](framework::Event e) {
    {
      std::lock_guard lock(mu);
      published.push_back(std::move(e));
    }
    published_changed.notify_all();
  });
  auto wait_published = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return published_changed.wait_for(lock, 10s, [&] { return published.size() >= n; });
  };
  auto identities = [&] {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : published) out.push_back(e.fields["clock_sync"]["source"]["specific_peer_identity"]);
    return out;
  };
  std::stop_source done;
  std::jthread task([&] { logger.RunAssociationsLogging(done.get_token()); });
  ASSERT_TRUE(time.WaitForSleepers(1));

  logger.SubmitAssociationsUpdate({WithAssociations({"old"}), "ptp://a", false});
  logger.SubmitAssociationsUpdate({WithAssociations({"new-1", {{"k", 2}}}), "ptp://a", false});
  logger.SubmitAssociationsUpdate({WithAssociations({}), "ptp://b", false});
  ASSERT_TRUE(logger.WaitForFiled(3));

  time.Advance(59 * base::kSecond);
  EXPECT_TRUE(identities().empty()) << "nothing before the first 60 s";
  time.Advance(1 * base::kSecond);
  ASSERT_TRUE(wait_published(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(published[0].fields["clock_sync"]["source"]["uri"], "ptp://a");
  }
  EXPECT_EQ(identities(), (std::vector<nlohmann::json>{"new-1", {{"k", 2}}}));

  // Published entries are done: a tick with nothing new publishes nothing,
  // so the next event out is the next update's. Had the second tick
  // republished ptp://a, its entries would come out ahead of ptp://b's.
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(60 * base::kSecond);
  logger.SubmitAssociationsUpdate({WithAssociations({"late"}), "ptp://b", false});
  ASSERT_TRUE(logger.WaitForFiled(4));
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(60 * base::kSecond);
  ASSERT_TRUE(wait_published(3));
  EXPECT_EQ(identities(), (std::vector<nlohmann::json>{"new-1", {{"k", 2}}, "late"}));
  done.request_stop();
}

}  // namespace
}  // namespace velkarin::core
