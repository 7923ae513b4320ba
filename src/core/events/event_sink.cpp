#include "core/events/event_sink.h"

#include "base/stdout.h"
#include "base/time_base.h"
#include "core/config/holders.h"
#include "core/logging/event_logger.h"

namespace velkarin::core {

namespace {

class ProcessSink final : public EventSink {
 public:
  void Publish(framework::Event event) override { GetEventLogger().LogEvent(std::move(event)); }
  UriRegister* Pruning() override { return GetUriRegister(); }
  bool StdoutEnabled() override { return AppConfig().clock_sync.advanced.logging.std_out.enable; }
  void PrintLine(std::string_view line) override { base::PrintLine(line); }
  void SubmitAssociationsUpdate(AssociationUpdate update) override {
    GetAssociationsLogger().SubmitAssociationsUpdate(std::move(update));
  }
  base::WallTime Now() override { return base::Now(); }
};

// t + offset, held inside the range of the clock.
base::WallTime Shift(base::WallTime t, base::Duration offset) {
  return base::WallTime::FromUnixNanos(base::AddSaturated(base::Duration(t.UnixNanos()), offset).count());
}

}  // namespace

EventSink& ProcessEventSink() {
  static ProcessSink* sink = new ProcessSink();
  return *sink;
}

bool ShouldPublish(EventSink& sink, std::string_view key) {
  UriRegister* reg = sink.Pruning();
  return reg == nullptr || reg->ShouldLog(key);
}

void PublishClockSync(EventSink& sink, nlohmann::json body, base::Duration offset) {
  framework::Event event;
  event.timestamp = Shift(sink.Now().StripMonotonic(), offset);
  event.fields = nlohmann::json::object();
  event.fields["clock_sync"] = std::move(body);
  sink.Publish(std::move(event));
}

bool PublishPruned(EventSink& sink, std::string_view key, nlohmann::json body) {
  if (!ShouldPublish(sink, key)) return false;
  PublishClockSync(sink, std::move(body));
  return true;
}

}  // namespace velkarin::core
