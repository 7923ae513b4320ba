#include "operator/http/waiting_room.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velkarin::operators::http {

WaitingRoom::WaitingRoom(std::chrono::milliseconds wait, Ready ready)
    : wait_(wait),
      ready_(std::move(ready)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      task_([this](std::stop_token stop) { Run(stop); }) {}

WaitingRoom::~WaitingRoom() {
  Stop();
  ::close(wake_);
}

void WaitingRoom::Wait(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  if (stopped_) return;  // closed as it goes out of scope
  arriving_.push_back(std::move(connection));
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void WaitingRoom::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The stop before the wake-up: the task checks it once woken.
    task_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (task_.joinable()) task_.join();
  std::lock_guard lock(mu_);
  arriving_.clear();
}

void WaitingRoom::Run(std::stop_token stop) {
  std::vector<Waiting> waiting;
  std::vector<pollfd> fds;
  std::vector<short> events;
  int timeout = -1;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_, POLLIN, 0});
    for (const Waiting& w : waiting) fds.push_back(pollfd{w.connection->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
    events.clear();
    for (std::size_t i = 1; i < fds.size(); ++i) events.push_back(fds[i].revents);
    {
      std::lock_guard lock(mu_);
      const auto deadline = std::chrono::steady_clock::now() + wait_;
      for (auto& c : arriving_) waiting.push_back(Waiting{std::move(c), deadline});
      arriving_.clear();
    }
    timeout = Sweep(waiting, events);
  }
}

int WaitingRoom::Sweep(std::vector<Waiting>& waiting, const std::vector<short>& events) {
  const auto now = std::chrono::steady_clock::now();
  auto nearest = std::chrono::steady_clock::time_point::max();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const short revents = i < events.size() ? events[i] : 0;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ready_(std::move(waiting[i].connection));
      continue;
    }
    if (waiting[i].deadline <= now) continue;  // closed as it is dropped
    nearest = std::min(nearest, waiting[i].deadline);
    if (kept != i) waiting[kept] = std::move(waiting[i]);
    ++kept;
  }
  waiting.resize(kept);
  if (nearest == std::chrono::steady_clock::time_point::max()) return -1;
  // Rounded up, so the poll does not wake a moment before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now);
  return static_cast<int>(left.count());
}

}  // namespace velkarin::operators::http
