#include "base/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/virtual_time_base.h"

namespace velkarin::base {
namespace {

// Spins (yielding) until a receiver is waiting on the rendezvous channel
// and takes the item: the only way to observe "a receiver is waiting".
void HandOver(Channel<int>& ch, int value) {
  while (!ch.TrySend(value)) std::this_thread::yield();
}

TEST(Channel, BufferedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.Receive({}), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 4);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// The buffer is a ring that grows while it holds items: the order holds
// across the wrap-around and each growth, and an item leaves it when taken
// (a move-only item, whose release the test sees).
TEST(Channel, OrderHoldsWhileTheBufferWrapsAndGrows) {
  Channel<std::unique_ptr<int>> ch(200);
  int next_in = 0, next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch.TrySend(std::make_unique<int>(next_in++)));
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto got = ch.TryReceive();
      ASSERT_TRUE(got.has_value() && *got != nullptr);
      EXPECT_EQ(**got, next_out++);
    }
  };
  // Runs of puts and takes that start the ring mid-way before it grows,
  // and a burst past the slots it keeps once empty.
  for (const auto& [in, out] : std::vector<std::pair<int, int>>{{5, 3}, {10, 6}, {30, 30}, {150, 156}, {7, 7}}) {
    put(in);
    take(out);
  }
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, FailedTrySendLeavesTheValueWithTheCaller) {
  Channel<std::unique_ptr<std::string>> ch(1);
  auto first = std::make_unique<std::string>("a");
  auto second = std::make_unique<std::string>("b");
  EXPECT_TRUE(ch.TrySend(std::move(first)));
  EXPECT_FALSE(ch.TrySend(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, "b");
  EXPECT_EQ(**ch.TryReceive(), "a");
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token st) { sent = ch.Send(2, st); });
  EXPECT_EQ(ch.Receive({}), 1);
  EXPECT_EQ(ch.Receive({}), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, StoppedSendSendsNothing) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::atomic<int> sent{-1};
  std::jthread sender([&](std::stop_token st) { sent = ch.Send(2, st) ? 1 : 0; });
  sender.request_stop();
  sender.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, StopEndsReceiveAndLeavesItemsInPlace) {
  Channel<int> ch(1);
  std::optional<int> got = 0;
  std::jthread receiver([&](std::stop_token st) { got = ch.Receive(st); });
  receiver.request_stop();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);

  // A token stopped on entry receives nothing, even with an item ready.
  ASSERT_TRUE(ch.TrySend(7));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(ch.Receive(stopped.get_token()), std::nullopt);
  EXPECT_FALSE(ch.Send(8, stopped.get_token()));
  EXPECT_EQ(ch.TryReceive(), 7);
}

TEST(Rendezvous, TrySendFailsWithoutAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  // A receiver that gave up is no longer waiting.
  std::jthread receiver([&](std::stop_token st) { (void)ch.Receive(st); });
  receiver.request_stop();
  receiver.join();
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(Rendezvous, TrySendReachesTheWaitingReceiver) {
  Channel<int> ch(0);
  std::optional<int> got;
  std::jthread receiver([&](std::stop_token st) { got = ch.Receive(st); });
  HandOver(ch, 42);
  receiver.join();
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(ch.TrySend(43));
}

TEST(Rendezvous, SendWaitsForAReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&](std::stop_token st) {
    sent = ch.Send(1, st);
    sent = sent && ch.Send(2, st);
  });
  EXPECT_EQ(ch.Receive({}), 1);
  std::optional<int> second;
  while (!(second = ch.TryReceive())) std::this_thread::yield();
  EXPECT_EQ(second, 2);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Size(), 0u);
}

class DeadlineReceive : public ::testing::Test {
 protected:
  // Starts ReceiveFor(timeout) on its own thread; its result and the
  // virtual time at which it returned land in the members.
  void Start(Duration timeout) {
    receiver = std::jthread([this, timeout](std::stop_token st) {
      got = ch.ReceiveFor(time, timeout, st);
      returned_at = time.Monotonic();
      done = true;
    });
  }
  VirtualTimeBase time;
  Channel<int> ch{1};
  std::optional<int> got = -1;
  Duration returned_at{-1};
  std::atomic<bool> done{false};
  std::jthread receiver;
};

TEST_F(DeadlineReceive, EndsEmptyExactlyAtTheDeadline) {
  Start(5 * kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(4 * kSecond);
  EXPECT_FALSE(done);
  EXPECT_EQ(time.Sleepers(), 1u);
  time.Advance(kSecond);
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(returned_at, 5 * kSecond);
}

TEST_F(DeadlineReceive, ReturnsAnItemThatArrivesInTime) {
  Start(5 * kSecond);
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(4 * kSecond);
  ASSERT_TRUE(ch.TrySend(9));
  receiver.join();
  EXPECT_EQ(got, 9);
  EXPECT_EQ(returned_at, 4 * kSecond);
  EXPECT_EQ(time.Sleepers(), 0u);
}

TEST_F(DeadlineReceive, ReadyItemWinsOverAPassedDeadline) {
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.ReceiveUntil(time, -kSecond, {}), 3);
  EXPECT_EQ(ch.ReceiveFor(time, Duration::zero(), {}), std::nullopt);
}

// Producers and a consumer race a stop request; every item reported as sent
// must come out exactly once, by the consumer or from what is left.
void CheckNothingLostWhenStopRaces(std::size_t capacity) {
  for (int round = 0; round < 300; ++round) {
    Channel<int> ch(capacity);
    std::stop_source stop;
    std::vector<int> sent_by_send, sent_by_try, received;
    {
      std::jthread sending([&] {
        for (int i = 0; ch.Send(i, stop.get_token()); ++i) sent_by_send.push_back(i);
      });
      std::jthread trying([&] {
        for (int i = 1'000'000; !stop.stop_requested(); ++i) {
          if (ch.TrySend(i)) sent_by_try.push_back(i);
        }
      });
      std::jthread receiving([&] {
        while (auto v = ch.Receive(stop.get_token())) received.push_back(*v);
      });
      // Stop at a different moment each round. The wait is measured, not
      // counted in yields: on a loaded machine each yield can last a whole
      // time slice, and the race would then take minutes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 60 * 5);
      while (std::chrono::steady_clock::now() < until) {
      }
      stop.request_stop();
    }
    while (auto v = ch.TryReceive()) received.push_back(*v);
    std::vector<int> sent = sent_by_send;
    sent.insert(sent.end(), sent_by_try.begin(), sent_by_try.end());
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    ASSERT_EQ(received, sent) << "capacity " << capacity << ", round " << round;
  }
}

TEST(Channel, NothingLostWhenStopRacesBuffered) { CheckNothingLostWhenStopRaces(4); }
TEST(Rendezvous, NothingLostWhenStopRaces) { CheckNothingLostWhenStopRaces(0); }

}  // namespace
}  // namespace velkarin::base
