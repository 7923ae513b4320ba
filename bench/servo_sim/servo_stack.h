#pragma once
// A whole servo in virtual time on a simulated clock: the offset store,
// the snapshot and steering offset, the host-clock controller with its
// steering algorithm, the clock adjustment and the simulated clock, driven
// by a synthetic source that files one complete observation per sample
// interval (the true offset plus the scenario's noise, spikes and
// asymmetry, stamped by the simulated clock; nothing in gaps). A restart
// makes a fresh stack on the same clock.
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "core/sources/protocols.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/controller.h"
#include "discipline/servo/controller_host_clocks.h"
#include "discipline/servo/virtual_driver.h"
#include "platform/simulated_clock_services.h"
#include "host_loop.h"
#include "servo_sim.h"

namespace velkarin::servo_sim {

struct StackOptions {
  bool adjust_clock = true;
  std::string step_limit;  // clock_sync.step_limit, empty for none
  bool arrival_driven = true;
  bool synthetic_source = true;  // false: observations come only from the caller
  // clock_sync.advanced.interference_monitor.backoff_timer, empty for the
  // default (five minutes)
  std::string interference_backoff = {};
};

class ServoStack {
 public:
  ServoStack(const Scenario& s, StackOptions options = {})
      : scenario_(s), clock_(time_, SimulatedOscillator(s)), random_(s.seed ^ 0x5EED), options_(std::move(options)) {
    config_ = core::DefaultConfig();
    config_.clock_sync.adjust_clock = options_.adjust_clock;
    config_.clock_sync.step_limit = options_.step_limit;
    config_.clock_sync.advanced.steering.algo = s.algo;
    config_.clock_sync.advanced.steering.servo_offset_arrival_driven = options_.arrival_driven;
    config_.clock_sync.advanced.synchronise_rtc.enable = false;
    if (!options_.interference_backoff.empty()) {
      config_.clock_sync.advanced.interference_monitor.backoff_timer = options_.interference_backoff;
    }
    sink_.SetStdoutEnabled(false);
    Start();
  }
  ~ServoStack() { Stop(); }

  // A fresh servo stack on the same simulated clock and virtual time.
  void Restart() {
    Stop();
    Start();
  }

  void RunUntil(double t_s) { driver_->RunUntil(Seconds(t_s)); }
  // As the driver's: returns the instants stepped, at most `max_steps`.
  std::size_t RunFor(base::Duration d,
                     std::size_t max_steps = discipline::servo::VirtualDriver::kUnlimitedSteps) {
    return driver_->RunFor(d, max_steps);
  }

  // Reference minus clock, ns.
  double TrueOffsetNs() { return -static_cast<double>(clock_.TrueOffset().count()); }
  double FrequencyErrorPpb() { return clock_.EffectiveFrequencyPpb(); }
  double Now_s() { return static_cast<double>(time_.Monotonic().count()) / 1e9; }
  std::vector<platform::JournalEntry> Journal() const { return clock_.Journal(); }
  const core::RecordingEventSink& Events() const { return sink_; }
  discipline::servo::Controller& Servo() { return *servo_; }
  base::VirtualTimeBase& Time() { return time_; }

  // Runs the scenario from now for its duration, recording the true offset
  // once per sample interval and stepping the oscillator's frequency as the
  // scenario says.
  Trace Record() {
    Trace trace;
    trace.dt_s = std::ldexp(1.0, scenario_.interval);
    const double start = Now_s();
    const auto n = static_cast<std::size_t>(scenario_.duration_s / trace.dt_s);
    const std::vector<FrequencyStep> steps = AllSteps(scenario_);
    for (std::size_t i = 1; i <= n; ++i) {
      const double t = static_cast<double>(i - 1) * trace.dt_s;
      for (const FrequencyStep& step : steps) {
        if (step.at_s >= t && step.at_s < t + trace.dt_s) clock_.StepNaturalFrequency(step.ppb);
      }
      RunUntil(start + static_cast<double>(i) * trace.dt_s);
      trace.offset_ns.push_back(TrueOffsetNs());
      trace.freq_error_ppb.push_back(FrequencyErrorPpb());
    }
    return trace;
  }

 private:
  static base::Duration Seconds(double s) { return base::Duration(std::llround(s * 1e9)); }

  void Start() {
    adjust_ = std::make_unique<discipline::adjusttime::AdjustTime>(clock_, time_);
    adjust_->Start(false);
    hostclocks_ = std::make_unique<discipline::hostclocks::HostClockController>(
        discipline::hostclocks::Collaborators{*adjust_, time_, sink_, config_, commands_, {}});
    clocks_ = std::make_unique<discipline::servo::ControllerHostClocks>(*hostclocks_, false);
    timers_ = std::make_unique<discipline::servo::ManualScheduler>(time_);
    discipline::servo::ControllerDeps deps;
    deps.clocks = clocks_.get();
    deps.time = &time_;
    deps.timers = timers_.get();
    deps.sink = &sink_;
    servo_ = std::make_unique<discipline::servo::Controller>(config_, deps);
    driver_ = std::make_unique<discipline::servo::VirtualDriver>(*servo_, time_, *timers_);
    if (!options_.synthetic_source) return;
    // Off the servo's one-second grid, as a real source is.
    const double dt = std::ldexp(1.0, scenario_.interval);
    driver_->AddSource(Seconds(dt * 0.3), Seconds(dt), [this] { return Sample(); });
  }

  void Stop() {
    driver_.reset();
    servo_.reset();
    timers_.reset();
    clocks_.reset();
    hostclocks_.reset();
    adjust_.reset();
  }

  std::optional<core::sources::SingleObservation> Sample() {
    if (InGap(scenario_.measurement, Now_s())) return std::nullopt;
    const double offset = noise_.Measured(TrueOffsetNs());
    core::sources::SingleObservation o;
    o.Offset = base::Duration(base::SaturatingCast<std::int64_t>(offset));
    o.Source = "192.0.2.1";
    o.Role = core::sources::kClockTypePrimary;
    o.Protocol = core::sources::kProtocolPTP;
    o.Interval = scenario_.interval;
    o.LocalTS = adjust_->GetPreciseTime();
    return o;
  }

  Scenario scenario_;
  base::VirtualTimeBase time_;
  platform::SimulatedClockServices clock_;
  std::mt19937_64 random_;
  MeasurementNoise noise_{scenario_.measurement, random_};
  StackOptions options_;
  core::Config config_;
  core::RecordingEventSink sink_;
  core::CommandRegistry commands_;
  std::unique_ptr<discipline::adjusttime::AdjustTime> adjust_;
  std::unique_ptr<discipline::hostclocks::HostClockController> hostclocks_;
  std::unique_ptr<discipline::servo::ControllerHostClocks> clocks_;
  std::unique_ptr<discipline::servo::ManualScheduler> timers_;
  std::unique_ptr<discipline::servo::Controller> servo_;
  std::unique_ptr<discipline::servo::VirtualDriver> driver_;
};

// The scenario through a whole servo.
inline Result RunServo(const Scenario& s, StackOptions options = {}) {
  ServoStack stack(s, std::move(options));
  return Analyse(s, stack.Record());
}

}  // namespace velkarin::servo_sim
