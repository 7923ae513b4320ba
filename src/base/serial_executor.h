#pragma once
// SerialExecutor: runs posted tasks one at a time, in the order they were
// posted, on a thread of its own (the component's "short task" path).
//
// Post never blocks. The queue is bounded: when it is full, Post returns
// false and the task is not run (the caller logs or counts the drop). On
// destruction the running task finishes, queued tasks are discarded and
// the thread is joined.
#include <cstddef>
#include <functional>

#include "base/task_pool.h"

namespace velkarin::base {

class SerialExecutor {
 public:
  using Task = std::function<void()>;
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit SerialExecutor(std::size_t capacity = kDefaultCapacity) : worker_(1, capacity) {}

  // False when the queue is full or the executor has stopped.
  bool Post(Task task) { return worker_.TryPost(std::move(task)); }
  // As on destruction; idempotent. Never call it from one of its tasks.
  void Stop() { worker_.Stop(); }

 private:
  TaskPool worker_;  // one worker: tasks run in order, never two at once
};

}  // namespace velkarin::base
