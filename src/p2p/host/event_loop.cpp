/*
 * Runs one thread that sleeps in epoll and passes each ready descriptor to the handler registered
 * for it. Add puts a descriptor in the epoll set and in the table under a fresh token, Watch
 * chooses its events, and Run turns an event's token back into a handler through Find. mu_ guards
 * the table and is not held while a handler runs, so a handler can itself call Watch or Remove.
 * Stop wakes the thread through an eventfd, joins it and only then empties the table.
 */
#include "p2p/host/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace velkarin::p2p {
namespace {

constexpr EventLoop::Token kWakeToken = 0;
constexpr int kEventsPerWait = 64;

base::Error SystemError(const char* call) { return base::MakeError(std::string(call) + ": " + std::strerror(errno)); }

}  // namespace

base::Result<std::unique_ptr<EventLoop>> EventLoop::Start() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return SystemError("epoll_create1");
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(epoll_fd);
    return SystemError("eventfd");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    ::close(epoll_fd);
    ::close(wake_fd);
    return SystemError("epoll_ctl");
  }
  std::unique_ptr<EventLoop> loop(new EventLoop(epoll_fd, wake_fd));
  // The thread works on a raw pointer, which stays valid because the destructor joins it through
  // Stop before the object goes.
  loop->thread_ = std::thread([raw = loop.get()] { raw->Run(); });
  return loop;
}

EventLoop::EventLoop(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

EventLoop::~EventLoop() {
  Stop();
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

base::Result<EventLoop::Token> EventLoop::Add(int fd, std::shared_ptr<Handler> handler) {
  // Held across both epoll_ctl and emplace: a hang-up is reported even with no events asked for,
  // and Find then waits until the entry exists.
  std::lock_guard lock(mu_);
  const Token token = next_++;
  epoll_event event{};
  event.data.u64 = token;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return SystemError("epoll_ctl");
  entries_.emplace(token, Entry{fd, std::move(handler)});
  return token;
}

void EventLoop::Watch(Token token, bool readable, bool writable) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(token);
  if (it == entries_.end()) return;
  epoll_event event{};
  event.events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  event.data.u64 = token;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.fd, &event);
}

void EventLoop::Remove(Token token) {
  std::shared_ptr<Handler> gone;  // let go outside the lock
  std::lock_guard lock(mu_);
  const auto it = entries_.find(token);
  if (it == entries_.end()) return;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  gone = std::move(it->second.handler);
  entries_.erase(it);
}

void EventLoop::Stop() {
  // A second caller waits here for the join, then finds the thread no longer joinable and returns.
  std::lock_guard stop(stop_mu_);
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  // Swapped out under mu_ but destroyed after it is released, so a handler's destructor does not
  // run with the table locked.
  std::map<Token, Entry> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(entries_);
  }
}

std::shared_ptr<EventLoop::Handler> EventLoop::Find(Token token) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(token);
  return it == entries_.end() ? nullptr : it->second.handler;
}

void EventLoop::Run() {
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), kEventsPerWait, -1);
    // After EINTR n is -1, so the loop below makes no turn and the wait starts again.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.u64 == kWakeToken) return;
      // A handler removed by an earlier one of this batch is not called.
      const auto handler = Find(event.data.u64);
      if (handler == nullptr) continue;
      if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) handler->OnReadable();
      // The shared pointer keeps the handler alive even if OnReadable has just removed it, so
      // OnWritable may still follow a Remove.
      if ((event.events & EPOLLOUT) != 0) handler->OnWritable();
    }
  }
}

}  // namespace velkarin::p2p
