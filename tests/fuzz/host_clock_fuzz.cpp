// Drives a host-clock controller on the simulated clock backend with
// arbitrary offsets, time stamps, steps, holdover and TAI submissions, and
// checks that every frequency it sets stays within the algorithms' limit.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/virtual_time_base.h"
#include "core/commands/command_registry.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "core/logging/logger.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "fuzz_input.h"
#include "quiet_log.h"
#include "platform/simulated_clock_services.h"

namespace {

using namespace velkarin;
using discipline::hostclocks::HostClock;
using fuzz::Input;

// One ppb of slack per unit of the coarser adjustment beyond the limit.
constexpr double kLimitPpb = 100'000'000 + 6'400;

const char* Algo(std::uint8_t v) {
  static const char* const kNames[] = {"sigma", "rho", "alpha", "gamma", "beta"};
  return kNames[v % 5];
}

void CheckJournal(platform::SimulatedClockServices& sim) {
  for (const auto& e : sim.Journal()) {
    if (e.kind == platform::JournalEntry::Kind::kSetSystemTime) continue;
    const bool precise = e.kind == platform::JournalEntry::Kind::kSetAdjustmentPrecise;
    const double increment = precise ? 10'000'000.0 : 156'250.0;
    const double ppb = (static_cast<double>(e.adjustment) - increment) * (1e9 / increment);
    if (ppb > kLimitPpb || ppb < -kLimitPpb) std::abort();
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(host_clock) {
  fuzz::QuietLog();
  Input in(data, size);
  const auto setup = in.Take<std::uint8_t>();
  base::VirtualTimeBase time;
  platform::SimulatedClockConfig clock;
  clock.drift_ppb = static_cast<double>(in.Take<std::int16_t>()) * 10;
  if (setup & 0x80) {
    clock.missing = {{platform::Library::kKernelBase, platform::Procedure::kGetSystemTimeAdjustmentPrecise},
                     {platform::Library::kKernelBase, platform::Procedure::kSetSystemTimeAdjustmentPrecise}};
  }
  platform::SimulatedClockServices sim(time, clock);
  discipline::adjusttime::AdjustTime adjust(sim, time);
  adjust.Start(false);
  core::RecordingEventSink events;
  core::CommandRegistry commands;
  core::Config config = core::DefaultConfig();
  config.clock_sync.adjust_clock = (setup & 0x40) == 0;
  config.clock_sync.advanced.steering.algo = Algo(setup);
  config.clock_sync.advanced.steering.algo_logging = (setup & 0x20) != 0;
  config.clock_sync.step_limit = (setup & 0x10) ? "2s" : "";
  auto controller = std::make_unique<discipline::hostclocks::HostClockController>(
      discipline::hostclocks::Collaborators{adjust, time, events, config, commands});

  while (!in.empty()) {
    const auto op = in.Take<std::uint8_t>();
    switch (op % 10) {
      case 0:
      case 1:
      case 2: {
        const auto offset = in.Take<std::int64_t>() >> (op >> 4);
        const auto local = in.Take<std::int64_t>();
        controller->WithMasterClock([&](HostClock& m) {
          m.GetRawData().Accuracy = offset;
          m.GetRawData().LocalTS = base::WallTime::FromUnixNanos(local);
        });
        controller->SlewMasterClock();
        break;
      }
      case 3: {
        const auto limit = base::Duration(in.Take<std::int64_t>());
        controller->WithMasterClock([&](HostClock& m) { m.StepClock(limit); });
        break;
      }
      case 4: controller->EnableHoldover(); break;
      case 5: controller->DisableHoldover(); break;
      case 6:
        controller->NotifyTAIOffset(base::Duration(in.Take<std::int64_t>()), in.Take<std::uint8_t>() % 6, "fuzz");
        break;
      case 7: controller->UpdatePPS(in.Take<std::int8_t>()); break;
      case 8:
        controller->WithMasterClock([](HostClock& m) { m.LogRawAndEMAData(0, false); });
        controller->LogRawAndEMACompliance();
        break;
      default:
        time.Advance(base::Duration(in.Take<std::uint32_t>()) * 1000);
        if (op & 0x80) controller->ResetServos();
        break;
    }
  }
  controller.reset();
  CheckJournal(sim);
  return 0;
}
