/*
 * Lets a test file observations into a real Offsets store, move virtual time and read back what
 * came of it. The store is built on the first call of Store(), directly or through File or Keys,
 * so a test can still change the configuration before that. Results are read from three places:
 * the recorded events, the keys of a snapshot and the queue of notices.
 */
#pragma once
// An offset store on virtual time with fake host clocks, a recording event
// sink and the servo's wake-up queue, and helpers to make observations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "core/sources/protocols.h"
#include "discipline/servo/offsets.h"
#include "support/servo_fakes.h"

namespace velkarin::discipline::servo::testing {

// LocalTS is left as it is by default, which lets File stamp the observation when it is filed.
inline core::sources::SingleObservation Obs(std::string source, std::int64_t offset_ns, int role = 1,
                                           int protocol = core::sources::kProtocolNTP) {
  core::sources::SingleObservation o;
  o.Source = std::move(source);
  o.Offset = base::Duration(offset_ns);
  o.Role = role;
  o.Protocol = protocol;
  return o;
}

// The annotation texts among the recorded events, in order.
inline std::vector<std::string> Annotations(const core::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.Events()) {
    // The event is const, so operator[] can't add a missing key: every recorded event has to carry
    // clock_sync. The keys below it are optional and tested first.
    const auto& cs = e.fields["clock_sync"];
    if (cs.contains("host") && cs["host"].contains("annotation")) {
      out.push_back(cs["host"]["annotation"]["text"].get<std::string>());
    }
  }
  return out;
}

// The clock_sync.source bodies among the recorded events, in order.
inline std::vector<nlohmann::json> SourceEvents(const core::RecordingEventSink& sink) {
  std::vector<nlohmann::json> out;
  for (const auto& e : sink.Events()) {
    const auto& cs = e.fields["clock_sync"];
    if (cs.contains("source")) out.push_back(cs["source"]);
  }
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(core::Config config = core::DefaultConfig()) : config_(std::move(config)) {
    sink_.SetStdoutEnabled(false);
  }

  Offsets& Store() {
    if (!store_) store_ = std::make_unique<Offsets>(config_, Offsets::Collaborators{&clocks_, &timers_, &sink_, &notices_});
    return *store_;
  }
  // Only a zero stamp is replaced by the current virtual time. A test that needs an older or later
  // sample sets LocalTS itself.
  void File(core::sources::SingleObservation o) {
    if (o.LocalTS.IsZero()) o.LocalTS = time_.WallNow().StripMonotonic();
    Store().ProcessObservation(std::move(o));
  }
  // Time moves first, so timers due exactly at the new instant run in this call; the other order
  // would leave them for the next one. The move is a single jump, and callbacks see the time at
  // its end.
  void Advance(base::Duration d) {
    time_.Advance(d);
    timers_.RunDue();
  }
  // Empties the queue as it counts, so a second call counts only notices sent since.
  std::size_t DrainNotices() {
    std::size_t n = 0;
    while (notices_.TryReceive()) ++n;
    return n;
  }
  std::vector<std::string> Keys(int role = 1) {
    std::vector<std::string> out;
    for (const auto& [k, s] : Store().GetSourcesSnapshot(role, false)) out.push_back(k);
    return out;
  }

  core::Config config_;
  LogCapture logs_;
  base::VirtualTimeBase time_;
  // Built from time_, as clocks_ is, so both must stay declared after it.
  ManualScheduler timers_{time_};
  FakeHostClocks clocks_{time_};
  core::RecordingEventSink sink_;
  NoticeChannel notices_{kNoticeQueueSize};
  // Declared last and so destroyed first, while the clocks, timers, sink and queue it points to
  // still exist.
  std::unique_ptr<Offsets> store_;
};

}  // namespace velkarin::discipline::servo::testing
