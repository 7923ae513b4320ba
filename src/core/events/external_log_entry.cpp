#include "core/events/external_log_entry.h"

#include "core/logging/event_logger.h"

namespace velkarin::core {

void ExternalLogEntry::Log() const {
  framework::Event event;
  event.timestamp = base::Now();
  event.fields["clock_sync"]["host"]["log"] = {{"level", level}, {"msg", msg}};
  GetEventLogger().LogEvent(std::move(event));
}

}  // namespace velkarin::core
