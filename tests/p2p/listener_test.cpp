// The host's listener on its event loop, over a listener whose accepts
// the test scripts, in virtual time: a failed accept pauses it instead of
// the level-triggered loop calling it again at once.
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/logging/logger.h"
#include "p2p/host/listener.h"

namespace velkarin::p2p::listener_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;
constexpr auto kLogger = "p2p/host";

// A readable-while-set eventfd: what a loop waits on in these tests.
class Readiness {
 public:
  Readiness() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Readiness() { ::close(fd_); }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;
  int fd() const { return fd_; }
  void Set() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
  void Clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// Accepts that do what the test queued: fail with a text, or hand over a
// connection. Readable while anything is queued, as a real listener is
// while connections wait, failing ones included.
class ScriptedListener final : public platform::TcpListener {
 public:
  void Queue(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(failure));
    ready_.Set();
  }
  // How often the listener was asked to accept; waits until it was asked
  // at least `count` times.
  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return calls_ >= count; });
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  platform::TcpAddress LocalAddress() const override { return {platform::IPAddress::V4(127, 0, 0, 1), 4001}; }
  base::Result<std::unique_ptr<platform::TcpConnection>> Accept(std::stop_token) override {
    return base::MakeError("not used");
  }
  void Stop() override {}
  int Descriptor() const override { return ready_.fd(); }
  base::Result<std::optional<std::unique_ptr<platform::TcpConnection>>> AcceptNow() override {
    std::lock_guard lock(mu_);
    ++calls_;
    changed_.notify_all();
    if (queued_.empty()) return std::optional<std::unique_ptr<platform::TcpConnection>>();
    const auto failure = queued_.front();
    queued_.pop_front();
    if (queued_.empty()) ready_.Clear();
    if (failure) return base::MakeError(*failure);
    auto pair = platform::MakeMemoryTcpPair(LocalAddress(), {platform::IPAddress::V4(127, 0, 0, 2), 5000});
    return std::optional<std::unique_ptr<platform::TcpConnection>>(std::move(pair.first));
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::optional<std::string>> queued_;
  std::size_t calls_ = 0;
  Readiness ready_;
};

// A second descriptor on the loop, readable on demand: once the loop has
// called it twice, every handler that was ready beside it has been called
// at least once, so a listener left watching would have been asked again.
class LoopProbe final : public EventLoop::Handler {
 public:
  void OnReadable() override {
    std::lock_guard lock(mu_);
    if (++calls_ >= until_) ready_.Clear();
    changed_.notify_all();
  }
  bool Turn() {
    std::unique_lock lock(mu_);
    until_ = calls_ + 2;
    ready_.Set();
    return changed_.wait_for(lock, kWaitLimit, [&] { return calls_ >= until_; });
  }
  int fd() const { return ready_.fd(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t calls_ = 0;
  std::size_t until_ = 0;
  Readiness ready_;
};

// The lines of the host's logger while it lives.
class HostLines {
 public:
  HostLines() {
    previous_ = core::SetLogObserver([this](std::string_view name, core::LogLevel, std::string_view msg) {
      std::lock_guard lock(mu_);
      if (name == kLogger) lines_.emplace_back(msg);
      changed_.notify_all();
    });
  }
  ~HostLines() { core::SetLogObserver(previous_); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitForLines(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return lines_.size() >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  core::LogObserver previous_;
};

TEST(P2pHost, TcpHostListenerPausesAfterAFailedAcceptInsteadOfSpinning) {
  HostLines log;
  base::VirtualTimeBase time;
  base::TimerService timers(time);
  core::WarningLimiter warnings(timers);
  auto loop = EventLoop::Start();
  ASSERT_TRUE(loop.ok()) << loop.error();
  auto probe = std::make_shared<LoopProbe>();
  const auto probe_token = (*loop)->Add(probe->fd(), probe);
  ASSERT_TRUE(probe_token.ok());
  (*loop)->Watch(*probe_token, true, false);

  auto owned = std::make_unique<ScriptedListener>();
  ScriptedListener& socket = *owned;
  std::mutex mu;
  std::size_t handed_on = 0;
  auto listener = std::make_shared<HostListener>(std::move(owned), **loop, timers, warnings,
                                                 [&](std::unique_ptr<platform::TcpConnection>) {
                                                   std::lock_guard lock(mu);
                                                   ++handed_on;
                                                 });
  ASSERT_TRUE(listener->Start().ok());
  const auto handed = [&] {
    std::lock_guard lock(mu);
    return handed_on;
  };
  const std::string kFailure = "accept: Too many open files";

  // A failure: the descriptor stays readable, yet the listener is not
  // asked again while its pause lasts.
  socket.Queue(kFailure);
  socket.Queue(kFailure);
  ASSERT_TRUE(socket.WaitForCalls(1));
  ASSERT_TRUE(probe->Turn());
  EXPECT_EQ(socket.Calls(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "accepting connections on 127.0.0.1:4001 failed, paused for 10ms: " + kFailure);

  // It looks again after the pause, fails again and pauses twice as long;
  // once that is over it takes the connection waiting (and then finds
  // none).
  time.Advance(kFirstAcceptPause);
  ASSERT_TRUE(socket.WaitForCalls(2));
  socket.Queue(std::nullopt);
  ASSERT_TRUE(probe->Turn());
  time.Advance(kFirstAcceptPause);
  ASSERT_TRUE(probe->Turn());
  EXPECT_EQ(socket.Calls(), 2u);
  time.Advance(kFirstAcceptPause);
  ASSERT_TRUE(socket.WaitForCalls(4));
  ASSERT_TRUE(probe->Turn());
  EXPECT_EQ(socket.Calls(), 4u);
  EXPECT_EQ(handed(), 1u);

  // The accept that worked starts the pauses from the first again.
  socket.Queue(kFailure);
  ASSERT_TRUE(socket.WaitForCalls(5));
  socket.Queue(std::nullopt);
  ASSERT_TRUE(probe->Turn());
  time.Advance(kFirstAcceptPause);
  ASSERT_TRUE(socket.WaitForCalls(7));
  ASSERT_TRUE(probe->Turn());
  EXPECT_EQ(handed(), 2u);

  // The failures after the first make one line when their minute is over.
  EXPECT_EQ(log.Lines().size(), 1u);
  time.Advance(base::kMinute);
  ASSERT_TRUE(log.WaitForLines(2));
  EXPECT_EQ(log.Lines()[1], "accepting connections on 127.0.0.1:4001 failed, paused for 10ms: " + kFailure +
                                " (repeated 2 times in the last minute)");
  listener->Stop();
  (*loop)->Stop();
}

}  // namespace
}  // namespace velkarin::p2p::listener_test
