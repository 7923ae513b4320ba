#pragma once
// An event sink that keeps what it is given, for tests of components that
// log entry records: the events, the standard-output lines and the
// association updates, with a settable clock, stdout flag and register.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events/event_sink.h"

namespace velkarin::core {

class RecordingEventSink : public EventSink {
 public:
  RecordingEventSink() = default;

  // Pruning on with the given factor and monitor-only flag (factor >= 2).
  void EnablePruning(std::uint64_t factor, bool log_monitor_only);
  void SetStdoutEnabled(bool enabled);
  void SetNow(base::WallTime now);

  std::vector<framework::Event> Events() const;
  std::vector<std::string> Lines() const;
  std::vector<AssociationUpdate> AssociationUpdates() const;

  void Publish(framework::Event event) override;
  UriRegister* Pruning() override;
  bool StdoutEnabled() override;
  void PrintLine(std::string_view line) override;
  void SubmitAssociationsUpdate(AssociationUpdate update) override;
  base::WallTime Now() override;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<UriRegister> register_;
  bool stdout_enabled_ = true;
  base::WallTime now_ = base::WallTime::FromUnixNanos(0);
  std::vector<framework::Event> events_;
  std::vector<std::string> lines_;
  std::vector<AssociationUpdate> updates_;
};

}  // namespace velkarin::core
