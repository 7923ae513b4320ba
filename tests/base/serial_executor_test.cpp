/*
 * Checks that posted tasks run one after another, in post order, on a single thread other than the
 * caller's. Tasks report through a Channel, and its Receive blocks the test until the work is
 * done, so plain locals written by tasks are read only afterwards. Posting from inside a task and
 * refusal after Stop are covered too.
 */
#include "base/serial_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace velkarin::base {
namespace {

TEST(SerialExecutor, RunsTasksOneAtATimeInPostOrder) {
  SerialExecutor executor;
  constexpr int kTasks = 300;
  std::vector<int> order;  // unguarded: only safe if tasks never overlap
  std::atomic<int> running{0};
  int most_running = 0;
  std::thread::id worker;
  Channel<bool> done(1);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(executor.Post([&, i] {
      // The increment yields 1 unless another task is between its own increment and decrement, so
      // a single observed overlap leaves most_running at 2 or more.
      most_running = std::max(most_running, ++running);
      if (i == 0) worker = std::this_thread::get_id();
      EXPECT_EQ(std::this_thread::get_id(), worker);
      order.push_back(i);
      --running;
      if (i == kTasks - 1) {
        ASSERT_TRUE(done.TrySend(true));
      }
    }));
  }
  ASSERT_TRUE(done.Receive({}).has_value());
  std::vector<int> want(kTasks);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(order, want);
  EXPECT_EQ(most_running, 1);
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(SerialExecutor, TasksMayPostFollowUps) {
  SerialExecutor executor(4);
  Channel<int> ran(4);
  ASSERT_TRUE(executor.Post([&] {
    ASSERT_TRUE(ran.TrySend(1));
    ASSERT_TRUE(executor.Post([&] { ASSERT_TRUE(ran.TrySend(2)); }));
  }));
  EXPECT_EQ(ran.Receive({}), 1);
  EXPECT_EQ(ran.Receive({}), 2);
}

TEST(SerialExecutor, StopRefusesNewTasks) {
  SerialExecutor executor;
  executor.Stop();
  EXPECT_FALSE(executor.Post([] { ADD_FAILURE() << "ran after stop"; }));
}

}  // namespace
}  // namespace velkarin::base
