/*
 * Checks a pool with a fixed number of workers and a bounded queue. Channels and a latch hold
 * tasks at known points, so a test can tell a running task from a queued one before it posts more.
 * Covered are real concurrency, refusal when the queue is full, and what Stop does with running
 * and queued tasks.
 */
#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace velkarin::base {
namespace {

// Occupies one worker until released.
struct Blocker {
  // The returned task captures this, so the Blocker must outlive its run.
  TaskPool::Task Task() {
    return [this] {
      ASSERT_TRUE(started.TrySend(true));
      ASSERT_TRUE(release.Receive({}).has_value());
    };
  }
  void AwaitStart() { ASSERT_TRUE(started.Receive({}).has_value()); }
  void Release() { ASSERT_TRUE(release.TrySend(true)); }
  // One slot each lets either side go first: Release succeeds even before the task has reached its
  // Receive.
  Channel<bool> started{1}, release{1};
};

TEST(TaskPool, RunsTasksAtOnceOnItsFixedWorkers) {
  TaskPool pool(3, 64);
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  };
  // Three tasks that can only finish once all three run at the same time.
  std::latch all_running(3);
  Channel<int> done(64);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.TryPost([&, i] {
      note();
      all_running.arrive_and_wait();
      ASSERT_TRUE(done.TrySend(i));
    }));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(done.Receive({}).has_value());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pool.TryPost([&, i] {
      note();
      ASSERT_TRUE(done.TrySend(i));
    }));
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(done.Receive({}).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(TaskPool, TryPostFailsWhenTheQueueIsFull) {
  TaskPool pool(1, 2);
  Blocker blocker;
  ASSERT_TRUE(pool.TryPost(blocker.Task()));
  // Without this wait the blocking task might still sit in the queue and take one of its two
  // slots, and the second post below would be refused.
  blocker.AwaitStart();
  Channel<int> ran(2);
  EXPECT_TRUE(pool.TryPost([&] { ASSERT_TRUE(ran.TrySend(1)); }));
  EXPECT_TRUE(pool.TryPost([&] { ASSERT_TRUE(ran.TrySend(2)); }));
  EXPECT_FALSE(pool.TryPost([&] { ADD_FAILURE() << "a refused task ran"; }));
  blocker.Release();
  EXPECT_EQ(ran.Receive({}), 1);
  EXPECT_EQ(ran.Receive({}), 2);
}

TEST(TaskPool, StopWaitsForRunningTasksAndReleasesQueuedOnes) {
  TaskPool pool(1, 4);
  Blocker blocker;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.TryPost([&] {
    blocker.Task()();
    finished = true;
  }));
  blocker.AwaitStart();
  auto token = std::make_shared<int>(0);
  ASSERT_TRUE(pool.TryPost([token] { ++*token; }));

  std::jthread stopper([&] { pool.Stop(); });
  // Stop may begin before or after this, so the queued task may run or be dropped; the checks
  // below hold either way.
  blocker.Release();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(token.use_count(), 1);  // run or discarded, but not kept
  EXPECT_FALSE(pool.TryPost([] {}));
  pool.Stop();
}

}  // namespace
}  // namespace velkarin::base
