#pragma once
// The one bounded event queue between the components and the publishing
// client. Handing an event over never blocks; a full queue drops the event
// and reports it on standard output at most once per 10 s.
//
// While the publishing task runs with nothing queued, an event is published
// by the caller itself (the client never blocks either) instead of waking
// the task for it; events still go out in the order they were logged.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/channel.h"
#include "base/time_base.h"
#include "framework/event.h"
#include "framework/plugin.h"

namespace velkarin::core {

class EventLogger {
 public:
  // capacity 0 makes the queue a rendezvous: an event is taken only while
  // the publishing task is waiting.
  EventLogger(std::size_t capacity, base::TimeBase& time);

  void LogEvent(framework::Event event);
  // The publishing task: publishes queued events through the client until
  // done fires. Events still queued then are not published.
  void Run(std::stop_token done, const std::shared_ptr<framework::Client>& client);

 private:
  // Publishes at once when the task is waiting and nothing is queued ahead;
  // false (the event untouched) otherwise.
  bool PublishNow(framework::Event& event);
  void ReportFull();

  base::Channel<framework::Event> events_;
  base::TimeBase& time_;
  std::mutex mu_;
  base::WallTime last_full_;  // the zero time: the first report is never held back
  // Held by whoever publishes, so one event goes out at a time, in order.
  std::mutex publish_mu_;
  framework::Client* publisher_ = nullptr;  // the running task's client
  bool running_ = false;                   // under publish_mu_
  std::stop_token done_;                   // the running task's; once it fires, events only queue
  std::atomic<std::size_t> queued_{0};     // handed to the queue, not yet published
};

// Made at first use, with the capacity clock_sync.advanced.logging.buffer_size.
EventLogger& GetEventLogger();
// The publishing task of the agent (takes the client of SetPublisherClient).
void RunEventLogging(std::stop_token done);

}  // namespace velkarin::core
