/*
 * Accepts connections in small batches whenever the loop reports the socket readable, and passes
 * each to a callback. A failed accept turns watching off and schedules Resume on the timer
 * service, which turns it on again. mu_ is held through each of these steps, the callback
 * included, so the callback must not call Stop.
 */
#include "p2p/host/listener.h"

#include <algorithm>

#include "base/go_duration.h"
#include "core/logging/logger.h"

namespace velkarin::p2p {
namespace {

// Connections one wake-up takes, so one busy listener does not hold the
// loop.
constexpr int kAcceptsPerWake = 16;

const core::Logger& HostLog() {
  static const core::Logger log("p2p/host");
  return log;
}

}  // namespace

HostListener::HostListener(std::unique_ptr<platform::TcpListener> socket, EventLoop& loop, base::TimerService& timers,
                           core::WarningLimiter& warnings, Accepted accepted)
    : socket_(std::move(socket)), loop_(loop), timers_(timers), warnings_(warnings), accepted_(std::move(accepted)) {}

base::Status HostListener::Start() {
  std::lock_guard lock(mu_);
  // shared_from_this needs a shared_ptr to own the listener already, so Start cannot be called
  // from the constructor.
  const auto token = loop_.Add(socket_->Descriptor(), shared_from_this());
  if (!token.ok()) return base::MakeError(token.error());
  token_ = *token;
  joined_ = true;
  loop_.Watch(token_, true, false);
  return {};
}

void HostListener::Stop() {
  bool joined = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    joined = joined_;
    (void)timers_.Cancel(paused_);
  }
  if (joined) loop_.Remove(token_);
  socket_->Stop();
}

void HostListener::OnReadable() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Connections left after the batch are not lost: the level-triggered loop reports the socket
  // again.
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    auto accepted = socket_->AcceptNow();
    if (!accepted.ok()) {
      PauseLocked(accepted.error());
      return;
    }
    next_pause_ = kFirstAcceptPause;
    // Success without a connection means that none is waiting, which ends the batch without a
    // pause.
    if (!accepted->has_value()) return;
    accepted_(std::move(**accepted));
  }
}

void HostListener::PauseLocked(const std::string& error) {
  loop_.Watch(token_, false, false);
  warnings_.Log(HostLog(), core::LogLevel::kWarn, "accepting connections on {} failed, paused for {}: {}",
                socket_->LocalAddress().String(), base::FormatDuration(next_pause_), error);
  // The weak pointer lets the listener go while a pause is pending; the timer then does nothing.
  paused_ = timers_.Schedule(next_pause_, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->Resume();
  });
  // Failures in a row pause for 10, 20, 40, 80, 160, 320 and 640 ms, then 1 s each time.
  next_pause_ = std::min(next_pause_ * 2, kMaxAcceptPause);
}

void HostListener::Resume() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  paused_ = {};
  loop_.Watch(token_, true, false);
}

}  // namespace velkarin::p2p
