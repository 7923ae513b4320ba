#pragma once
// The publishing pipeline: clients hand events to one bounded queue without
// ever blocking; one output worker takes them off in batches, runs the
// processors, encodes each event as one JSON document and has the output
// write the batch. A batch the output fails to write is kept and retried
// with back-off; meanwhile the queue fills and further events are dropped
// and counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/time.h"
#include "base/time_base.h"
#include "framework/outputs/output.h"
#include "framework/plugin.h"
#include "framework/processors.h"

namespace spdlog {
class logger;
}

namespace velkarin::framework {

// Counts since the pipeline was made.
struct PublishStats {
  std::uint64_t published = 0;  // events the output wrote
  std::uint64_t dropped = 0;    // events lost: refused by Publish (full queue,
                                // closed client, stopped pipeline) or still
                                // unwritten when the pipeline stopped
  std::uint64_t failed = 0;     // events whose write failed at least once (a
                                // batch retried three times counts once)
};

// The largest queue.mem.events accepted: the queue is allocated whole at
// start, so the bound keeps a typo from taking gigabytes.
inline constexpr std::size_t kMaxQueueEvents = 65536;

struct PipelineSettings {
  std::size_t queue_events = 4096;   // queue.mem.events
  std::size_t bulk_max_size = 2048;  // output.<type>.bulk_max_size
};

struct PipelineOptions {
  // Back-off sleeps, the stats report and Drain's time limit run on it; null
  // means the real time base. It must outlive the pipeline.
  base::TimeBase* time = nullptr;
  // The file output's directory when output.file.path is not set.
  std::string default_file_dir;
  // path.home: a relative output.file.path is taken from it.
  std::string home;
  base::Duration report_every = 30 * base::kSecond;
  base::Duration backoff_initial = base::kSecond;
  base::Duration backoff_max = 60 * base::kSecond;
};

class EventQueue;

class EventPipeline : public Pipeline {
 public:
  // Builds the pipeline from the configuration's root: queue.mem.events, the
  // one enabled output (the file output's name defaults to agent.type), and
  // the processors. Errors name the setting.
  static base::Result<std::unique_ptr<EventPipeline>> Create(const YAML::Node& root,
                                                             const AgentRecord& agent,
                                                             PipelineOptions options = {});

  EventPipeline(std::unique_ptr<outputs::Output> output, Processors processors,
                PipelineSettings settings, PipelineOptions options = {});
  ~EventPipeline() override;  // stops
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;

  // Every mode publishes without blocking: an event the queue cannot take at
  // once is dropped and counted. Clients may outlive the pipeline; their
  // events are then dropped.
  base::Result<std::shared_ptr<Client>> Connect(const ClientSettings& settings) override;

  // Starts the output worker and the stats report; once only.
  void Start();
  // Stops taking events, waits until every queued event is written or the
  // limit has passed, then stops. True when everything was written.
  bool Drain(base::Duration limit);
  // Stops at once; events still queued are counted as dropped. Idempotent.
  void Stop();

  PublishStats Stats() const;
  const outputs::Output& output() const { return *output_; }
  // Only before Start: the output worker owns it from then on.
  outputs::Output& output() { return *output_; }
  const PipelineSettings& settings() const { return settings_; }

 private:
  void RunOutput(std::stop_token stop);
  bool WriteWithRetry(const std::string& documents, std::size_t count, std::stop_token stop);
  void RunReport(std::stop_token stop);
  void Report(const PublishStats& now, const PublishStats& before) const;

  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<outputs::Output> output_;
  Processors processors_;
  PipelineSettings settings_;
  PipelineOptions options_;
  base::TimeBase& time_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::jthread worker_;
  std::jthread reporter_;
};

}  // namespace velkarin::framework
