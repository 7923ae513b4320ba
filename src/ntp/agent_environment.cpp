/*
 * Binds the NTP controller to the agent's process-wide services. Each collaborator is a function
 * that looks its service up when called, so building the environment touches none of them.
 * Observations flow out through env.sink to the servo's offset store, while the env.server
 * functions bring in clock quality, the last adjustment and the system clock's figures.
 */
#include "ntp/agent_environment.h"

#include "core/sources/store.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/servo.h"

namespace velkarin::ntp {

namespace {

// Subscribes as "NTP/Server" on the first wait; every server's copy gets
// the one queue registered under that name.
std::function<std::optional<QualityNotice>(std::stop_token)> ServoQualities() {
  return [channel = std::shared_ptr<discipline::servo::ClockQualityChannel>()](
             std::stop_token stop) mutable -> std::optional<QualityNotice> {
    // The lambda is mutable so that the channel made on the first call is kept for later ones.
    if (!channel) channel = discipline::servo::GetServo().GetClockQuality().Subscribe("NTP/Server");
    auto quality = channel->Receive(stop);
    if (!quality) return std::nullopt;
    return QualityNotice{(*quality)->GetTimeSource(), (*quality)->GetSourceIPAddr()};
  };
}

// The system clock's figures, read under the host-clock controller's lock.
HostClockReading SystemClockReading() {
  // The figures are copied into r inside the callback, so nothing refers to the clock once the
  // lock is released.
  HostClockReading r;
  discipline::hostclocks::GetController().WithMasterClock([&](discipline::hostclocks::HostClock& clock) {
    r.Accuracy = clock.GetRawData().Accuracy;
    r.Granularity = clock.GetRawData().Granularity;
  });
  return r;
}

}  // namespace

ControllerEnvironment AgentControllerEnvironment() {
  ControllerEnvironment env;
  env.sources = [] { return core::sources::GetStore().GetSources(); };
  env.sink = [](const core::sources::SingleObservation& o) {
    discipline::servo::GetServo().GetOffsets().RegisterObservation(o);
  };
  env.server.next_quality = ServoQualities();
  env.server.last_adjustment = [] { return discipline::hostclocks::GetController().GetTimeOfLastMasterClockAdjustment(); };
  env.server.host_clock = SystemClockReading;
  return env;
}

}  // namespace velkarin::ntp
