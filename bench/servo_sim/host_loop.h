#pragma once
// The closed loop through a host-clock controller: each scenario runs on
// the simulated clock backend in virtual time, steered through adjusttime
// by the controller's master clock exactly as the agent steers it. Per
// sample the measured offset and the clock's local time go into the
// master's raw data, then SlewMasterClock. The oscillator is the simulated
// clock's (initial error, drift, random walk, ageing, frequency steps); the
// measurement model is the one of the bare-algorithm loop.
//
// A restart replaces adjusttime and the controller (and with it the
// algorithm) on the same simulated clock, as a new agent process would.
#include <cmath>
#include <memory>
#include <optional>
#include <random>

#include "base/virtual_time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "platform/simulated_clock_services.h"
#include "servo_sim.h"

namespace velkarin::servo_sim {

inline platform::SimulatedClockConfig SimulatedOscillator(const Scenario& s) {
  platform::SimulatedClockConfig config;
  // The scenario gives reference minus clock; the simulated clock its own
  // error against true time.
  config.offset = base::Duration(std::llround(-s.oscillator.initial_offset_ns));
  config.drift_ppb = s.oscillator.initial_frequency_ppb;
  config.wander_ppb = s.oscillator.random_walk_ppb;
  config.ageing_ppb_per_day = s.oscillator.ageing_ppb_per_day;
  config.seed = s.seed;
  if (s.quantum_ppb > 100) {
    // The ordinary adjustment only: its increment gives 6400 ppb per unit.
    using platform::Library;
    using platform::Procedure;
    config.missing = {{Library::kKernelBase, Procedure::kGetSystemTimeAdjustmentPrecise},
                      {Library::kKernelBase, Procedure::kSetSystemTimeAdjustmentPrecise}};
  }
  return config;
}

class HostLoop {
 public:
  explicit HostLoop(const Scenario& s)
      : s_(s), sim_(time_, SimulatedOscillator(s)), config_(core::DefaultConfig()), random_(s.seed ^ 0x5eed) {
    config_.clock_sync.adjust_clock = true;
    config_.clock_sync.advanced.steering.algo = s.algo;
    Restart();
  }
  ~HostLoop() { controller_.reset(); }

  // A new agent on the same clock.
  void Restart() {
    controller_.reset();
    adjust_ = std::make_unique<discipline::adjusttime::AdjustTime>(sim_, time_);
    adjust_->Start(false);
    controller_ = std::make_unique<discipline::hostclocks::HostClockController>(
        discipline::hostclocks::Collaborators{*adjust_, time_, events_, config_, commands_});
    controller_->UpdatePPS(s_.interval);
  }

  // Runs the scenario; restarts before the sample at restart_at_s.
  Trace Run(std::optional<double> restart_at_s = std::nullopt) {
    const double dt_s = std::ldexp(1.0, s_.interval);
    const auto dt = base::Duration(std::llround(dt_s * 1e9));
    const auto n = static_cast<std::size_t>(s_.duration_s / dt_s);
    const std::vector<FrequencyStep> steps = AllSteps(s_);
    Trace trace;
    trace.dt_s = dt_s;
    trace.offset_ns.reserve(n);
    trace.freq_error_ppb.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) * dt_s;
      time_.AdvanceTo(dt * static_cast<std::int64_t>(i));
      if (restart_at_s && t >= *restart_at_s) {
        Restart();
        restart_at_s.reset();
      }
      const double true_offset = -static_cast<double>(sim_.TrueOffset().count());
      trace.offset_ns.push_back(true_offset);
      trace.freq_error_ppb.push_back(sim_.EffectiveFrequencyPpb());
      if (!InGap(s_.measurement, t)) Slew(noise_.Measured(true_offset));
      for (const FrequencyStep& step : steps) {
        if (step.at_s >= t && step.at_s < t + dt_s) sim_.StepNaturalFrequency(step.ppb);
      }
    }
    return trace;
  }

  platform::SimulatedClockServices& Clock() { return sim_; }
  discipline::hostclocks::HostClockController& Controller() { return *controller_; }

 private:
  void Slew(double offset_ns) {
    const base::WallTime local = adjust_->GetPreciseTime();
    controller_->WithMasterClock([&](discipline::hostclocks::HostClock& clock) {
      clock.GetRawData().Accuracy = base::SaturatingCast<std::int64_t>(offset_ns);
      clock.GetRawData().LocalTS = local;
    });
    controller_->SlewMasterClock();
  }

  Scenario s_;
  base::VirtualTimeBase time_;
  platform::SimulatedClockServices sim_;
  core::RecordingEventSink events_;
  core::Config config_;
  core::CommandRegistry commands_;
  std::mt19937_64 random_;
  MeasurementNoise noise_{s_.measurement, random_};
  std::unique_ptr<discipline::adjusttime::AdjustTime> adjust_;
  std::unique_ptr<discipline::hostclocks::HostClockController> controller_;
};

inline Result RunThroughHost(const Scenario& s) { return Analyse(s, HostLoop(s).Run()); }

}  // namespace velkarin::servo_sim
