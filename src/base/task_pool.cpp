/*
 * Workers loop on one shared queue until Receive comes back empty; Stop requests the stop, joins
 * them and then drains what is left.
 */
#include "base/task_pool.h"

#include <algorithm>

namespace velkarin::base {

TaskPool::TaskPool(std::size_t workers, std::size_t capacity) : queue_(std::max<std::size_t>(capacity, 1)) {
  workers = std::max<std::size_t>(workers, 1);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(stop_.get_token()); });
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::TryPost(Task task) {
  if (stop_.stop_requested()) return false;
  return queue_.TrySend(std::move(task));
}

void TaskPool::Stop() {
  std::lock_guard lock(stop_mu_);
  stop_.request_stop();
  for (std::jthread& w : workers_) {
    // A joined thread is no longer joinable, so a second Stop, such as the destructor's after an
    // explicit one, skips it.
    if (w.joinable()) w.join();
  }
  while (queue_.TryReceive()) {
  }
}

void TaskPool::Work(std::stop_token stop) {
  while (std::optional<Task> task = queue_.Receive(stop)) {
    (*task)();
  }
}

}  // namespace velkarin::base
