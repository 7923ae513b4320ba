#pragma once
// Annotations (clock_sync.host.annotation, never pruned) and the two step
// messages that are sent as annotations tagged "step".
#include <string>

#include "base/time.h"
#include "core/events/event_sink.h"

namespace velkarin::core {

struct AnnotationLogEntry {
  std::string Text;
  std::string Tags;
  base::Duration TimestampOffset{};  // added to the event's time stamp

  void Log() const;
  void Log(EventSink& sink) const;
};

// A clock that was stepped: "<ClockName> clock stepped forward 3 seconds."
// or "... back ...", with the whole seconds of the step; a step under one
// second is not announced.
struct SteppedMessage {
  std::string ClockName;
  base::Duration Step{};

  void Send() const;
  void Send(EventSink& sink) const;
};

// A step that was refused because it exceeds the step limit. The
// annotation is stamped at the time the clock would have shown.
struct WouldHaveSteppedMessage {
  std::string ClockName;
  base::Duration ProposedStep{};
  base::Duration StepLimit{};

  void Send() const;
  void Send(EventSink& sink) const;
};

}  // namespace velkarin::core
