#pragma once
// TaskPool: a fixed number of worker threads sharing one bounded queue of
// short tasks. TryPost never blocks: it returns false when the queue is
// full (or the pool has stopped), and the task is then not run.
//
// Tasks posted from several threads may run in any order and at the same
// time on different workers; a SerialExecutor runs them one at a time, in
// order. A task must not block on something only another task of the same
// pool can provide.
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace velkarin::base {

class TaskPool {
 public:
  using Task = std::function<void()>;

  // At least one worker and a queue of at least one task.
  TaskPool(std::size_t workers, std::size_t capacity);
  // Stop().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  bool TryPost(Task task);
  // Lets the running tasks finish, discards the queued ones (and any task
  // posted while it runs) and joins the workers. Idempotent; never call it
  // from one of the pool's tasks.
  void Stop();

 private:
  void Work(std::stop_token stop);

  Channel<Task> queue_;
  std::stop_source stop_;
  std::mutex stop_mu_;  // one Stop at a time joins the workers
  std::vector<std::jthread> workers_;
};

}  // namespace velkarin::base
