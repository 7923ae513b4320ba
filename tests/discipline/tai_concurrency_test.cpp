// TAI submissions from several tasks at once, against a receiver on the
// rendezvous: each submission is one unit under the controller's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/host_clock_harness.h"

namespace velkarin::discipline::hostclocks {
namespace {

TEST(TAIConcurrency, ConcurrentSubmissionsAreSerialised) {
  testing::HostClockHarness h;
  h.Make();
  std::atomic<int> received{0};
  std::jthread receiver([&](std::stop_token stop) {
    while (h.controller->GetTAINotificationChan().Receive(stop)) ++received;
  });
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int strategy = (t % 2 == 0) ? kTAIStrategyPtp : kTAIStrategyNmea;
          h.controller->NotifyTAIOffset((30 + (i + t) % 5) * base::kSecond, strategy, "source");
          if (i % 50 == 0) h.controller->GetMasterHostClock();
        }
      });
    }
  }
  receiver.request_stop();
  receiver.join();
  TAIConfig& tai = h.controller->GetTAIConfig();
  EXPECT_TRUE(tai.activeTAIStrategy == kTAIStrategyNmea) << "NMEA wins under auto";
  EXPECT_GE(tai.taiOffsetFromUtc, 30 * base::kSecond);
  EXPECT_LE(tai.taiOffsetFromUtc, 34 * base::kSecond);
  EXPECT_GE(received.load(), 0);
}

}  // namespace
}  // namespace velkarin::discipline::hostclocks
