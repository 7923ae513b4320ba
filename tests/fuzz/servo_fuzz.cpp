// Feeds a whole servo on the simulated clock arbitrary observations (any
// offset, interval, time stamp, flags, role, protocol and variant) mixed
// with the passing of virtual time, step checks and servo runs. Steps are
// unlimited: a huge offset steps the clock anywhere in the time range, and
// the clock refuses a step it cannot hold.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "../../bench/servo_sim/servo_stack.h"
#include "fuzz_input.h"
#include "quiet_log.h"

namespace {

using namespace velkarin;

// The interference monitor backs off for a minute here instead of five, so
// an input that sets it off sees the back-off end within its virtual time,
// as it sees the sources' dead periods.
constexpr const char* kInterferenceBackoff = "60s";
constexpr base::Duration kTimePerInput = 120 * base::kSecond;
// Instants the servo's tasks run at per input. A source at interval 0 or
// slower takes about one a virtual second, so its 120 s fit; one at -7
// makes the servo tick at 128 Hz, and the budget ends that input after
// some 2 s instead of 15,000 ticks.
constexpr std::size_t kStepsPerInput = 250;

using fuzz::Input;

core::sources::SingleObservation Observation(Input& in) {
  core::sources::SingleObservation o;
  o.Offset = base::Duration(in.Take<std::int64_t>());
  o.Interval = in.Take<std::int8_t>();
  o.LocalTS = base::WallTime::FromUnixNanos(in.Take<std::int64_t>());
  const auto flags = in.Take<std::uint8_t>();
  o.Partial = flags & 1;
  o.Filtered = (flags & 2) != 0;
  o.MonitorOnly = (flags & 4) != 0;
  o.ClientFilterEnabled = (flags & 8) != 0;
  o.Role = in.Take<std::int8_t>() % 4;
  o.Protocol = in.Take<std::int8_t>() % 10;
  o.DeviceVariant = in.Take<std::int8_t>() % 8;
  o.ExtTsSrc = in.Take<std::int8_t>();
  o.AdditionalTTL = in.Take<std::int32_t>();
  o.Source = "192.0.2." + std::to_string(in.Take<std::uint8_t>() % 4);
  o.NMEALinkedDevice = (flags & 16) != 0 ? "ocp0" : "";
  return o;
}

}  // namespace

VELKARIN_FUZZ_TARGET(servo) {
  fuzz::QuietLog();
  Input in(data, size);
  servo_sim::Scenario scenario;
  scenario.quantum_ppb = in.Take<std::uint8_t>() % 2 ? 6400 : 100;
  servo_sim::StackOptions options;
  options.synthetic_source = false;
  options.interference_backoff = kInterferenceBackoff;
  servo_sim::ServoStack stack(scenario, options);
  auto& servo = stack.Servo();
  // Every virtual second runs the servo's once-a-second tasks, so an
  // input's virtual time is bounded: 120 s pass the dead periods of the
  // sources and the interference monitor's back-off. Its steps are bounded
  // too, as a fast interval makes each second cost many.
  base::Duration left = kTimePerInput;
  std::size_t steps_left = kStepsPerInput;
  for (int ops = 0; !in.empty() && ops < 200 && steps_left > 0; ++ops) {
    switch (in.Take<std::uint8_t>() % 4) {
      case 0:
        servo.GetOffsets().RegisterObservation(Observation(in));
        break;
      case 1: {
        const auto d = std::min(left, base::Duration(in.Take<std::uint16_t>()) * 1'000'000);  // up to 65.5 s
        steps_left -= stack.RunFor(d, steps_left);
        left -= d;
        break;
      }
      case 2:
        servo.GetOffsets().ProcessObservation(Observation(in));
        servo.CheckIfWeShouldStep();
        break;
      default:
        servo.doPeriodicTasks();
        servo.LogClocks();
        break;
    }
  }
  return 0;
}
