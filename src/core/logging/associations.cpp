/*
 * Collects association updates by source URI and turns them into events once a minute. While the
 * intake task runs, submitters file straight into the map; at other times updates go to the
 * bounded conduit, which the task drains when it starts. mu_ guards the map, the count and the
 * running flag, so no update falls between the two routes.
 */
#include "core/logging/associations.h"

#include <thread>

#include "base/ticker.h"
#include "core/logging/event_logger.h"

namespace velkarin::core {

namespace {
constexpr base::Duration kPublishEvery = 60 * base::kSecond;
}

AssociationsLogger::AssociationsLogger(base::TimeBase& time, Publish publish)
    : time_(time), publish_(std::move(publish)) {}

void AssociationsLogger::SubmitAssociationsUpdate(AssociationUpdate update) {
  {
    std::lock_guard lock(mu_);
    if (!intake_running_) {
      if (!conduit_.TrySend(std::move(update))) logger_.Info("Associations update not submitted");
      return;
    }
    FileLocked(std::move(update));
  }
  filed_changed_.notify_all();
}

void AssociationsLogger::FileLocked(AssociationUpdate update) {
  update.updated = true;
  // Copied first, because the update is moved from in the statement that needs the key.
  std::string uri = update.URI;
  clock_sources_[uri] = std::move(update);
  // Counts filings, not entries: two updates of one URI add 2 but leave one entry.
  ++filed_;
}

void AssociationsLogger::RunUpdateAssciations(std::stop_token done) {
  {
    // What was submitted before the task ran is filed first, so a later
    // update of the same URI still replaces it.
    std::lock_guard lock(mu_);
    while (auto update = conduit_.TryReceive()) FileLocked(std::move(*update));
    intake_running_ = true;
  }
  filed_changed_.notify_all();
  base::Wakeup ended;
  {
    base::StopWake on_done(done, ended);
    ended.Wait();
  }
  std::lock_guard lock(mu_);
  intake_running_ = false;
}

bool AssociationsLogger::WaitForFiled(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return filed_changed_.wait_for(lock, limit, [&] { return filed_ >= n; });
}

// Holds mu_ throughout, so publish_ must not call back into this object.
void AssociationsLogger::PublishUpdated() {
  std::lock_guard lock(mu_);
  for (auto& [uri, entry] : clock_sources_) {
    if (!entry.updated) continue;
    for (const auto& association : entry.identity.AssociationsJSON) {
      framework::Event event;
      event.timestamp = time_.WallNow();
      event.fields["clock_sync"]["source"] = {{"uri", uri}, {"specific_peer_identity", association}};
      publish_(std::move(event));
    }
    // An entry without associations publishes nothing but loses its mark too.
    entry.updated = false;
  }
}

void AssociationsLogger::RunAssociationsLogging(std::stop_token done) {
  // The task follows done, not the thread's own token; the jthread joins it when this method
  // returns.
  std::jthread intake([this, done](std::stop_token) { RunUpdateAssciations(done); });
  base::Ticker ticker(time_, kPublishEvery);
  while (ticker.Next(done)) PublishUpdated();
}

AssociationsLogger& GetAssociationsLogger() {
  static AssociationsLogger* logger = new AssociationsLogger(
      base::RealTimeBase(), [](framework::Event event) { GetEventLogger().LogEvent(std::move(event)); });
  return *logger;
}

void RunAssociationsLogging(std::stop_token done) { GetAssociationsLogger().RunAssociationsLogging(std::move(done)); }

}  // namespace velkarin::core
