#pragma once
// A listening socket of the host on its event loop: each wake-up takes the
// connections waiting, a bounded number of them, and hands each on.
//
// An accept that fails (no descriptors or memory left) leaves the
// connection waiting, so the level-triggered loop would call again at once
// and spin. Instead the listener stops watching its socket for a pause,
// which doubles with each failure in a row up to a bound and starts again
// from the first once an accept works, and then looks again. The failure
// is logged through the host's warning limiter: its first time, then once
// a minute with the count.
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "core/logging/warning_limiter.h"
#include "p2p/host/event_loop.h"
#include "platform/tcp_socket.h"

namespace velkarin::p2p {

inline constexpr base::Duration kFirstAcceptPause = 10 * base::kMillisecond;
inline constexpr base::Duration kMaxAcceptPause = base::kSecond;

class HostListener final : public EventLoop::Handler, public std::enable_shared_from_this<HostListener> {
 public:
  // On the loop's thread: hand the connection on at once.
  using Accepted = std::function<void(std::unique_ptr<platform::TcpConnection>)>;

  // The pauses run on the timer service's time base. The loop, the
  // service and the limiter outlive the listener's use.
  HostListener(std::unique_ptr<platform::TcpListener> socket, EventLoop& loop, base::TimerService& timers,
               core::WarningLimiter& warnings, Accepted accepted);

  // Joins the loop, watching for connections.
  base::Status Start();
  // Leaves the loop, drops a pause under way and stops the socket.
  void Stop();
  platform::TcpAddress LocalAddress() const { return socket_->LocalAddress(); }

  void OnReadable() override;

 private:
  void PauseLocked(const std::string& error);
  void Resume();

  const std::unique_ptr<platform::TcpListener> socket_;
  EventLoop& loop_;
  base::TimerService& timers_;
  core::WarningLimiter& warnings_;
  const Accepted accepted_;

  std::mutex mu_;
  EventLoop::Token token_ = 0;
  bool joined_ = false;
  bool stopped_ = false;
  base::TimerHandle paused_;  // the pending resume, while paused
  base::Duration next_pause_ = kFirstAcceptPause;
};

}  // namespace velkarin::p2p
