// Subscriptions used from every task that uses them at once: the receive
// task (grants, refusals), best-master selection (resets, tables), the mesh
// (intervals), the command line (listing) and the timers (renewals), while
// time runs. Afterwards Stop leaves nothing that sends.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ptp/client/subscriptions.h"
#include "signalling_port_fake.h"

namespace velkarin::ptp {
namespace {

using base::kMillisecond;
using base::kSecond;
using testing::FakeSignallingPort;
using testing::kSubscriberPort;
using testing::kGrantingMaster;
using testing::MasterAt;

TEST(SubscriptionsConcurrency, EveryTaskAtOnceThenStopLeavesNothingRunning) {
  base::VirtualTimeBase time;
  FakeSignallingPort port(time);
  UnicastSubscriptions subs(port);
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};

  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] {  // receive task
    for (int i = 0; i < kRounds; ++i) {
      GrantUnicastTransmissionTLV grant;
      grant.MessageType = static_cast<std::uint8_t>((i % 2 == 0 ? kSync : kDelayResp) << 4);
      grant.Duration = i % 3 == 0 ? 0 : static_cast<std::uint32_t>(i % 7);
      subs.ApplyGrant(MasterAt(static_cast<std::uint8_t>(10 + i % 3)), grant);
    }
  });
  tasks.emplace_back([&] {  // best-master selection
    const std::uint8_t types[] = {kSync, kDelayResp};
    for (int i = 0; i < kRounds; ++i) {
      subs.CancelForType(types);
      for (std::uint8_t type : types) {
        subs.RenewOrCreate(MasterAt(static_cast<std::uint8_t>(10 + i % 3)), type, kSecond, kGrantingMaster, kSubscriberPort);
      }
      if (i % 50 == 0) subs.SetUnicastMasterTable({"192.0.2.10", "192.0.2.20"});
    }
  });
  tasks.emplace_back([&] {  // mesh
    for (int i = 0; i < kRounds; ++i) {
      subs.UpdateDesiredInterval(MasterAt(static_cast<std::uint8_t>(10 + i % 3)).ip, kSync,
                                 static_cast<std::int8_t>(-(i % 5)));
    }
  });
  tasks.emplace_back([&] {  // command line
    for (int i = 0; i < kRounds; ++i) (void)subs.GetSubscriptions();
  });
  std::jthread clock([&] {
    while (!done.load()) {
      time.Advance(100 * kMillisecond);
      std::this_thread::yield();
    }
  });
  for (auto& t : tasks) t.join();
  subs.Stop();
  done = true;
  clock.join();

  const std::size_t after_stop = port.SentCount();
  for (int i = 0; i < 100; ++i) time.Advance(2 * kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(port.SentCount(), after_stop);
  EXPECT_TRUE(subs.States().empty());

  // Every datagram is whole, and no two share a sequence number.
  std::set<std::uint16_t> sequences;
  const auto sent = port.Sent();
  for (const auto& s : sent) {
    ASSERT_TRUE(s.bytes.size() == 50 || s.bytes.size() == 54) << s.bytes.size();
    sequences.insert(s.Header().Hdr.SequenceId);
  }
  if (sent.size() <= 65536) {
    EXPECT_EQ(sequences.size(), sent.size());
  }
}

}  // namespace
}  // namespace velkarin::ptp
