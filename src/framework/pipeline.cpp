#include "framework/pipeline.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

#include "base/exit_hook.h"
#include "base/go_duration.h"
#include "framework/log.h"
#include "framework/outputs/codec.h"
#include "framework/settings.h"

namespace velkarin::framework {

// The bounded queue between the clients and the output worker, and the
// counts. Clients hold it too, so a client outliving the pipeline is safe.
class EventQueue {
 public:
  // A discarding queue counts each event it takes while the output worker
  // runs as published at once, and the worker is never woken for it.
  EventQueue(std::size_t capacity, bool discarding) : ring_(capacity), discarding_(discarding) {}

  // Never waits for room: a full or closed queue drops the event. A queue
  // seen full drops without taking the lock, so producers against a stuck
  // output do not queue up on it.
  void TryPush(Event&& event) {
    if (full_or_closed_.load(std::memory_order_relaxed)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (open_ && discarding_ && worker_running_) {
        published_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (!open_ || count_ == ring_.size()) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      ring_[(head_ + count_) % ring_.size()] = std::move(event);
      ++count_;
      UpdateFullLocked();
      wake = worker_waiting_;
    }
    if (wake) ready_.notify_one();
  }

  // Waits for events; empty once stop is requested.
  std::vector<Event> TakeBatch(std::size_t max, std::stop_token stop) {
    std::vector<Event> batch;
    std::unique_lock lock(mu_);
    worker_waiting_ = true;
    ready_.wait(lock, stop, [&] { return count_ > 0; });
    worker_waiting_ = false;
    if (stop.stop_requested()) return batch;
    const std::size_t n = std::min(count_, max);
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) batch.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
    head_ = (head_ + n) % ring_.size();
    count_ -= n;
    UpdateFullLocked();
    in_flight_ = n;
    return batch;
  }

  void BatchDone(std::size_t n, bool written) {
    (written ? published_ : dropped_).fetch_add(n, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      in_flight_ = 0;
    }
    idle_.notify_all();
  }

  void SetWorkerRunning(bool running) {
    {
      std::lock_guard lock(mu_);
      worker_running_ = running;
    }
    idle_.notify_all();
  }

  // Waits until everything queued is written (true), the worker is gone, or
  // stop or the deadline comes first.
  bool WaitIdle(std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    auto done = [&] { return Empty() || !worker_running_; };
    if (deadline) {
      idle_.wait_until(lock, stop, *deadline, done);
    } else {
      idle_.wait(lock, stop, done);
    }
    return Empty();
  }

  void CloseIntake() {
    std::lock_guard lock(mu_);
    open_ = false;
    UpdateFullLocked();
  }

  // Counts what is still queued as dropped and lets it go.
  void DropRemaining() {
    std::vector<Event> rest;
    {
      std::lock_guard lock(mu_);
      open_ = false;
      for (std::size_t i = 0; i < count_; ++i) rest.push_back(std::move(ring_[(head_ + i) % ring_.size()]));
      count_ = 0;
      UpdateFullLocked();
    }
    dropped_.fetch_add(rest.size(), std::memory_order_relaxed);
  }

  void CountDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  void CountFailed(std::size_t n) { failed_.fetch_add(n, std::memory_order_relaxed); }

  PublishStats Stats() const {
    return {published_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
            failed_.load(std::memory_order_relaxed)};
  }

 private:
  bool Empty() const { return count_ == 0 && in_flight_ == 0; }
  void UpdateFullLocked() {
    full_or_closed_.store(!open_ || count_ == ring_.size(), std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::condition_variable_any idle_;
  std::vector<Event> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t in_flight_ = 0;
  const bool discarding_;
  bool open_ = true;
  bool worker_waiting_ = false;
  bool worker_running_ = false;
  // What the lock-free look in TryPush sees; the lock decides.
  std::atomic<bool> full_or_closed_{false};
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> failed_{0};
};

namespace {

class QueueClient : public Client {
 public:
  explicit QueueClient(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  void Publish(Event event) override {
    if (closed_.load(std::memory_order_acquire)) {
      queue_->CountDropped();
      return;
    }
    if (event.timestamp.IsZero()) event.timestamp = base::Now().StripMonotonic();
    queue_->TryPush(std::move(event));
  }
  void Close() override { closed_.store(true, std::memory_order_release); }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::atomic<bool> closed_{false};
};

// How long the exit hook waits for the queue to be written.
constexpr auto kExitFlushLimit = std::chrono::seconds(5);

}  // namespace

base::Result<std::unique_ptr<EventPipeline>> EventPipeline::Create(const YAML::Node& root,
                                                                   const AgentRecord& agent,
                                                                   PipelineOptions options) {
  try {
    // Files are named after the plug-in, as `test output` sees them too.
    const outputs::OutputContext context{agent.type.empty() ? agent.name : agent.type,
                                         options.default_file_dir, options.home};
    auto selection = outputs::MakeOutput(root, context);
    if (!selection) return base::MakeError(selection.error());
    auto processors = Processors::FromConfig(root, agent);
    if (!processors) return base::MakeError(processors.error());
    const YAML::Node mem = Child(Child(root, "queue"), "mem");
    auto events = ReadCount(mem, "events", 4096, 1, kMaxQueueEvents, "queue.mem");
    if (!events) return base::MakeError(events.error());
    PipelineSettings settings;
    settings.queue_events = static_cast<std::size_t>(events.value());
    settings.bulk_max_size = std::min(selection.value().bulk_max_size, settings.queue_events);
    return std::make_unique<EventPipeline>(std::move(selection.value().output),
                                           std::move(processors.value()), settings,
                                           std::move(options));
  } catch (const YAML::Exception& e) {
    return base::MakeError(fmt::format("publishing settings: {}", e.what()));
  }
}

EventPipeline::EventPipeline(std::unique_ptr<outputs::Output> output, Processors processors,
                             PipelineSettings settings, PipelineOptions options)
    : queue_(std::make_shared<EventQueue>(std::max<std::size_t>(settings.queue_events, 1), output->Discards())),
      output_(std::move(output)),
      processors_(std::move(processors)),
      settings_(settings),
      options_(std::move(options)),
      time_(options_.time != nullptr ? *options_.time : base::RealTimeBase()),
      log_(NamedLogger("publisher")) {
  settings_.bulk_max_size = std::max<std::size_t>(settings_.bulk_max_size, 1);
}

EventPipeline::~EventPipeline() { Stop(); }

base::Result<std::shared_ptr<Client>> EventPipeline::Connect(const ClientSettings&) {
  return std::shared_ptr<Client>(std::make_shared<QueueClient>(queue_));
}

void EventPipeline::Start() {
  std::lock_guard lock(lifecycle_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  queue_->SetWorkerRunning(true);
  worker_ = std::jthread([this](std::stop_token stop) { RunOutput(stop); });
  reporter_ = std::jthread([this](std::stop_token stop) { RunReport(stop); });
  // A fatal exit still writes what was published just before it.
  base::AddExitFlusher([weak = std::weak_ptr<EventQueue>(queue_)] {
    if (auto queue = weak.lock()) {
      queue->WaitIdle({}, std::chrono::steady_clock::now() + kExitFlushLimit);
    }
  });
}

bool EventPipeline::Drain(base::Duration limit) {
  queue_->CloseIntake();
  bool drained = false;
  {
    std::stop_source timeout;
    std::jthread timer([this, &timeout, limit](std::stop_token stop) {
      if (time_.SleepFor(limit, stop)) timeout.request_stop();
    });
    drained = queue_->WaitIdle(timeout.get_token(), std::nullopt);
  }
  Stop();
  return drained;
}

void EventPipeline::Stop() {
  std::lock_guard lock(lifecycle_mu_);
  if (stopped_) return;
  stopped_ = true;
  queue_->CloseIntake();
  worker_.request_stop();
  reporter_.request_stop();
  if (worker_.joinable()) worker_.join();
  if (reporter_.joinable()) reporter_.join();
  queue_->DropRemaining();
  if (!started_) return;
  const PublishStats s = Stats();
  log_->info("Publisher stopped: published {}, dropped {}, failed {}", s.published, s.dropped,
             s.failed);
}

PublishStats EventPipeline::Stats() const { return queue_->Stats(); }

void EventPipeline::RunOutput(std::stop_token stop) {
  std::string documents;
  const bool pretty = output_->Pretty();
  while (true) {
    std::vector<Event> batch = queue_->TakeBatch(settings_.bulk_max_size, stop);
    if (batch.empty()) break;
    documents.clear();
    for (auto& event : batch) {
      processors_.Apply(event.fields);
      outputs::AppendDocument(event.timestamp, event.fields, pretty, documents);
    }
    const std::size_t count = batch.size();
    batch.clear();
    const bool written = WriteWithRetry(documents, count, stop);
    queue_->BatchDone(count, written);
    if (!written) break;
  }
  queue_->SetWorkerRunning(false);
}

bool EventPipeline::WriteWithRetry(const std::string& documents, std::size_t count,
                                   std::stop_token stop) {
  base::Duration backoff = options_.backoff_initial;
  bool counted = false;
  while (true) {
    const base::Status status = output_->Write(documents);
    if (status) return true;
    // An event counts as failed once, however often its batch is retried.
    if (!counted) queue_->CountFailed(count);
    counted = true;
    log_->warn("Failed to write {} events to the {} output, retrying in {}: {}", count,
               output_->Name(), base::FormatDuration(backoff), status.error());
    if (!time_.SleepFor(backoff, stop)) return false;
    backoff = std::min(backoff * 2, options_.backoff_max);
  }
}

void EventPipeline::RunReport(std::stop_token stop) {
  PublishStats before;
  while (time_.SleepFor(options_.report_every, stop)) {
    const PublishStats now = Stats();
    Report(now, before);
    before = now;
  }
}

void EventPipeline::Report(const PublishStats& now, const PublishStats& before) const {
  log_->info(
      "Events in the last {}: published {}, dropped {}, failed {} (since start: published {}, "
      "dropped {}, failed {})",
      base::FormatDuration(options_.report_every), now.published - before.published,
      now.dropped - before.dropped, now.failed - before.failed, now.published, now.dropped,
      now.failed);
}

}  // namespace velkarin::framework
