#include "core/events/recording_sink.h"

namespace velkarin::core {

void RecordingEventSink::EnablePruning(std::uint64_t factor, bool log_monitor_only) {
  std::lock_guard lock(mu_);
  register_ = std::make_unique<UriRegister>(factor, log_monitor_only);
}

void RecordingEventSink::SetStdoutEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  stdout_enabled_ = enabled;
}

void RecordingEventSink::SetNow(base::WallTime now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

std::vector<framework::Event> RecordingEventSink::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingEventSink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<AssociationUpdate> RecordingEventSink::AssociationUpdates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

void RecordingEventSink::Publish(framework::Event event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

UriRegister* RecordingEventSink::Pruning() {
  std::lock_guard lock(mu_);
  return register_.get();
}

bool RecordingEventSink::StdoutEnabled() {
  std::lock_guard lock(mu_);
  return stdout_enabled_;
}

void RecordingEventSink::PrintLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

void RecordingEventSink::SubmitAssociationsUpdate(AssociationUpdate update) {
  std::lock_guard lock(mu_);
  updates_.push_back(std::move(update));
}

base::WallTime RecordingEventSink::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

}  // namespace velkarin::core
