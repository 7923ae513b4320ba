/*
 * Builds the annotation events and the sentences for steps that were made or refused. Both step
 * messages compose a text, wrap it in a temporary AnnotationLogEntry tagged "step" and log that,
 * so the event reaches the sink by a single path. Each overload without arguments forwards to its
 * twin with the process-wide sink.
 */
#include "core/events/annotation_log_entry.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/go_time.h"

namespace velkarin::core {

namespace {

constexpr std::string_view kStepTag = "step";

// |d| without overflow for the most negative duration.
std::uint64_t MagnitudeNanos(base::Duration d) {
  // The count is taken as nanoseconds throughout this file.
  const std::int64_t n = d.count();
  // The cast comes before the negation because unsigned arithmetic wraps by definition: for the
  // minimum, -2^63, it computes 0 - 2^63 modulo 2^64 = 2^63, which no int64 can hold.
  return n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
}

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Carries the sign that MagnitudeNanos drops; zero counts as forward.
std::string_view Direction(base::Duration d) { return d.count() < 0 ? "back" : "forward"; }

}  // namespace

void AnnotationLogEntry::Log() const { Log(ProcessEventSink()); }

void AnnotationLogEntry::Log(EventSink& sink) const {
  PublishClockSync(sink, {{"host", {{"annotation", {{"text", Text}, {"tags", Tags}}}}}}, TimestampOffset);
}

void SteppedMessage::Send() const { Send(ProcessEventSink()); }

void SteppedMessage::Send(EventSink& sink) const {
  // Integer division cuts off the fraction: a step of -3.7 s has magnitude 3,700,000,000 and gives
  // 3, announced as "back 3 seconds". At 999,999,999 ns the result is 0 and nothing is sent.
  const std::uint64_t seconds = MagnitudeNanos(Step) / kNanosPerSecond;
  if (seconds == 0) return;
  // The zero offset leaves the event's time stamp unshifted, unlike the refused step below.
  AnnotationLogEntry{fmt::format("{} clock stepped {} {} seconds.", ClockName, Direction(Step), seconds),
                     std::string(kStepTag), base::Duration{}}
      .Log(sink);
}

void WouldHaveSteppedMessage::Send() const { Send(ProcessEventSink()); }

void WouldHaveSteppedMessage::Send(EventSink& sink) const {
  const std::uint64_t magnitude = MagnitudeNanos(ProposedStep);
  std::string proposed;
  std::string limit;
  // The size of the proposed step picks the unit for both numbers, so the reader compares like
  // with like: 5.5 s against a limit of 1 s reads "5 seconds" and "1 seconds", while 300,000 ns
  // against 100,000 ns stays in nanoseconds.
  if (magnitude >= kNanosPerSecond) {
    proposed = fmt::format("{} seconds", magnitude / kNanosPerSecond);
    // The divisor is cast to signed because StepLimit.count() is signed; dividing by the unsigned
    // constant would turn a negative limit into a huge positive number.
    limit = fmt::format("{} seconds", StepLimit.count() / static_cast<std::int64_t>(kNanosPerSecond));
  } else {
    proposed = fmt::format("{} nanoseconds", magnitude);
    limit = fmt::format("{} nanoseconds", StepLimit.count());
  }
  // The sink's current time, without the step applied, since the sentence states what the host's
  // clock believes now. It is written in UTC whatever the host's time zone.
  const std::string now = base::FormatLongTime(sink.Now().StripMonotonic(), base::UtcZone());
  // ProposedStep goes in with its sign as the time stamp offset: a refused step of -2 s stamps the
  // event two seconds earlier. Index {0} repeats the clock name in three places, so the order of
  // the arguments matters.
  AnnotationLogEntry{
      fmt::format("Did not step the host's {0} clock. The proposed time step {1} of {2} exceeds the configured "
                  "step limit. The configured step limit for the {0} clock is  {3}. The host's {0} clock "
                  "believes the time is now: {4}.",
                  ClockName, Direction(ProposedStep), proposed, limit, now),
      std::string(kStepTag), ProposedStep}
      .Log(sink);
}

}  // namespace velkarin::core
