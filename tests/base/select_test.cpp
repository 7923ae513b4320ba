#include "base/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_time_base.h"

namespace velkarin::base {
namespace {

TEST(Select, ReturnsTheReadyCaseAndLeavesTheOthers) {
  Channel<int> numbers(1);
  Channel<std::string> words(1);
  ASSERT_TRUE(words.TrySend("hello"));
  auto r = Select({}, numbers, words);
  ASSERT_EQ(r.Index(), 1);
  EXPECT_EQ(r.Get<1>(), "hello");

  ASSERT_TRUE(numbers.TrySend(5));
  ASSERT_TRUE(words.TrySend("left"));
  auto s = Select({}, numbers, words);
  ASSERT_GE(s.Index(), 0);
  // Exactly one item was taken; the other is still there.
  EXPECT_EQ(numbers.Size() + words.Size(), 1u);
}

TEST(Select, WaitsForTheFirstItemOnAnyChannel) {
  Channel<int> a(0), b(0);
  std::jthread sender([&](std::stop_token st) { (void)b.Send(8, st); });
  auto r = Select({}, a, b);
  ASSERT_EQ(r.Index(), 1);
  EXPECT_EQ(r.Get<1>(), 8);
}

TEST(Select, ReadyCasesTakeTurns) {
  Channel<int> a(10), b(10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.TrySend(i) && b.TrySend(i));
  std::set<int> chosen;
  for (int i = 0; i < 10; ++i) chosen.insert(Select({}, a, b).Index());
  EXPECT_EQ(chosen, (std::set<int>{0, 1}));
}

TEST(Select, ReceiveFirstOfTakesTheFirstChannelWhileItHoldsItems) {
  Channel<int> first(10), second(10);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.TrySend(i) && second.TrySend(10 + i));
  std::vector<int> got;
  for (int i = 0; i < 10; ++i) got.push_back(*ReceiveFirstOf({}, first, second));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));

  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE(first.TrySend(1));
  EXPECT_FALSE(ReceiveFirstOf(stopped.get_token(), first, second).has_value());
  EXPECT_EQ(first.Size(), 1u);
}

TEST(Select, EndsOnStop) {
  Channel<int> a(1), b(0);
  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE(a.TrySend(1));
  EXPECT_TRUE(Select(stopped.get_token(), a, b).Stopped());
  EXPECT_EQ(a.Size(), 1u);

  std::atomic<bool> was_stopped{false};
  std::jthread waiter([&](std::stop_token st) { was_stopped = Select(st, b).Stopped(); });
  waiter.request_stop();
  waiter.join();
  EXPECT_TRUE(was_stopped);
}

TEST(Select, TimesOutAtTheVirtualDeadline) {
  VirtualTimeBase time;
  Channel<int> a(1), b(1);
  std::atomic<bool> timed_out{false};
  Duration at{};
  std::jthread waiter([&](std::stop_token st) {
    timed_out = SelectFor(time, 3 * kSecond, st, a, b).TimedOut();
    at = time.Monotonic();
  });
  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(2 * kSecond);
  EXPECT_EQ(time.Sleepers(), 1u);
  time.Advance(kSecond);
  waiter.join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(at, 3 * kSecond);

  // An item that is ready wins over a deadline already passed.
  ASSERT_TRUE(b.TrySend(4));
  EXPECT_EQ(SelectUntil(time, Duration::zero(), {}, a, b).Index(), 1);
}

// Two producers feed a rendezvous and a buffered channel while a consumer
// selects over both; a stop request races them all. Every item a producer
// saw accepted comes out exactly once.
TEST(Select, NothingLostWhenStopRaces) {
  for (int round = 0; round < 300; ++round) {
    Channel<int> meet(0), queue(3);
    std::stop_source stop;
    std::vector<int> to_meet, to_queue, received;
    {
      std::jthread p1([&] {
        for (int i = 0; meet.Send(i, stop.get_token()); ++i) to_meet.push_back(i);
      });
      std::jthread p2([&] {
        for (int i = 1'000'000; !stop.stop_requested(); ++i) {
          if (queue.TrySend(i)) to_queue.push_back(i);
        }
      });
      std::jthread consumer([&] {
        for (;;) {
          auto r = Select(stop.get_token(), meet, queue);
          if (r.Index() == 0) received.push_back(r.Get<0>());
          else if (r.Index() == 1) received.push_back(r.Get<1>());
          else break;
        }
      });
      // Stop at a different moment each round. The wait is measured, not
      // counted in yields: on a loaded machine each yield can last a whole
      // time slice, and the race would then take minutes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 60 * 5);
      while (std::chrono::steady_clock::now() < until) {
      }
      stop.request_stop();
    }
    while (auto v = queue.TryReceive()) received.push_back(*v);
    std::vector<int> sent = to_meet;
    sent.insert(sent.end(), to_queue.begin(), to_queue.end());
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    ASSERT_EQ(received, sent) << "round " << round;
  }
}

}  // namespace
}  // namespace velkarin::base
