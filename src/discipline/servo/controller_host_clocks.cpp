/*
 * Lets the servo work through its own clock interface by forwarding each call to the host-clock
 * controller and converting the types between them. Offsets reach the master clock through its raw
 * data.
 */
#include "discipline/servo/controller_host_clocks.h"

#include "discipline/statistics/wide_math.h"

namespace velkarin::discipline::servo {

std::string ControllerHostClocks::MasterClockName() {
  hostclocks::HostClock* master = controller_.GetMasterHostClock();
  return master == nullptr ? std::string() : master->GetClockName();
}

std::string ControllerHostClocks::FirstClockName() {
  hostclocks::HostClock* first = controller_.GetClockWithURI("");
  return first == nullptr ? std::string() : first->GetClockName();
}

base::WallTime ControllerHostClocks::ArrivalTime() {
  hostclocks::HostClock* master = controller_.GetMasterHostClock();
  // Without a master clock, the host's own time stands in.
  if (master == nullptr) return base::Now().StripMonotonic();
  if (compute_module_ && master->GetClockName() == "eth0") {
    hostclocks::HostClock* first = controller_.GetClockWithURI("");
    const std::int64_t accuracy = first == nullptr ? 0 : first->GetRawData().Accuracy;
    // Both corrections saturate at the 64-bit limits and do not wrap around. Here the first
    // clock's accuracy is added; below, the static offset is subtracted, so 1000 with an offset of
    // 200 gives 800.
    return base::WallTime::FromUnixNanos(SaturatingAdd(base::Now().UnixNanos(), accuracy));
  }
  const base::WallTime now = master->GetTimeNow();
  return base::WallTime::FromUnixNanos(SaturatingSub(now.UnixNanos(), master->GetStaticPHCOffset().count()));
}

void ControllerHostClocks::SetMasterClockData(const MasterClockData& data) {
  controller_.WithMasterClock([&](hostclocks::HostClock& clock) {
    auto& raw = clock.GetRawData();
    raw.Accuracy = data.Accuracy;
    raw.Traceability = data.Traceability;
    raw.LocalTS = data.LocalTS;
    raw.ArrivalInStoreTS = data.ArrivalInStoreTS;
  });
}

bool ControllerHostClocks::StepMasterClock(std::int64_t offset_ns, base::Duration limit) {
  bool stepped = false;
  controller_.WithMasterClock([&](hostclocks::HostClock& clock) {
    // StepClock receives only the limit, so the offset has to be stored in the raw data first.
    clock.GetRawData().Accuracy = offset_ns;
    stepped = clock.StepClock(limit);
  });
  return stepped;
}

void ControllerHostClocks::LogMasterClock(std::int64_t traceability) {
  controller_.WithMasterClock([&](hostclocks::HostClock& clock) { clock.LogRawAndEMAData(traceability, false); });
  controller_.LogRawAndEMACompliance();
}

StepLimits ControllerHostClocks::GetStepLimits() {
  const hostclocks::StepLimits& l = controller_.GetStepLimits();
  // The fields are matched by position, and swapping two durations would still compile.
  return {l.forwardStepBoundary, l.forwardStepLimit, l.backwardStepBoundary, l.backwardStepLimit};
}

}  // namespace velkarin::discipline::servo
