/*
 * Brings events to the publishing client by two routes: directly on the caller's thread, or
 * through the queue that Run empties. queued_ links them: it covers an event from before it enters
 * the queue until after it is published, and the direct route is closed while it is above zero.
 */
#include "core/logging/event_logger.h"

#include <fmt/format.h>

#include "base/go_time.h"
#include "base/stdout.h"
#include "core/config/holders.h"

namespace velkarin::core {

EventLogger::EventLogger(std::size_t capacity, base::TimeBase& time) : events_(capacity), time_(time) {}

void EventLogger::LogEvent(framework::Event event) {
  if (PublishNow(event)) return;
  // Counted before sending; otherwise Run could take the event and subtract first, wrapping the
  // unsigned count.
  queued_.fetch_add(1, std::memory_order_acq_rel);
  if (events_.TrySend(std::move(event))) return;
  queued_.fetch_sub(1, std::memory_order_acq_rel);
  ReportFull();
}

bool EventLogger::PublishNow(framework::Event& event) {
  // A held lock means somebody is publishing, so the event queues instead of waiting.
  std::unique_lock lock(publish_mu_, std::try_to_lock);
  if (!lock.owns_lock() || !running_ || done_.stop_requested() || queued_.load(std::memory_order_acquire) != 0) {
    return false;
  }
  // Without a client the event is dropped and still counts as handled.
  if (publisher_ != nullptr) publisher_->Publish(std::move(event));
  return true;
}

void EventLogger::ReportFull() {
  const base::WallTime now = time_.WallNow();
  std::lock_guard lock(mu_);
  // The limit is inclusive: after a report at 100 s, one at exactly 110 s is held back.
  if (!last_full_.IsZero() && now.UnixNanos() <= last_full_.UnixNanos() + 10 * base::kSecond.count()) return;
  base::PrintLine(fmt::format("logerr,{},logging  queue is full", base::FormatLongTime(now)));
  last_full_ = now;
}

void EventLogger::Run(std::stop_token done, const std::shared_ptr<framework::Client>& client) {
  {
    std::lock_guard lock(publish_mu_);
    publisher_ = client.get();
    done_ = done;
    running_ = true;
  }
  while (auto event = events_.Receive(done)) {
    std::lock_guard lock(publish_mu_);
    if (client) client->Publish(std::move(*event));
    queued_.fetch_sub(1, std::memory_order_acq_rel);
  }
  std::lock_guard lock(publish_mu_);
  running_ = false;
  // Cleared under the lock, so no caller uses the raw pointer after Run returns.
  publisher_ = nullptr;
  done_ = {};
}

EventLogger& GetEventLogger() {
  static EventLogger* logger = [] {
    // A negative size is refused when the configuration is read.
    const auto size = AppConfig().clock_sync.advanced.logging.buffer_size;
    return new EventLogger(static_cast<std::size_t>(size < 0 ? 0 : size), base::RealTimeBase());
  }();
  return *logger;
}

void RunEventLogging(std::stop_token done) { GetEventLogger().Run(std::move(done), GetPublisherClient()); }

}  // namespace velkarin::core
