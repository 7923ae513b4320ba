#include "discipline/servo/servo.h"

#include "base/timer_service.h"
#include "core/commands/command_registry.h"
#include "core/config/holders.h"
#include "discipline/adjusttime/adjusttime.h"
#include "discipline/algos/coefficient_store.h"
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/controller_host_clocks.h"

namespace velkarin::discipline::servo {

namespace {

ConfiguredGains GainsOf(const core::AlgoCoefficients& c) {
  return {c.p_coefficient, c.i_coefficient, c.d_coefficient, c.denominator};
}

void SetUpClockServices(const core::Config& config) {
  const auto& steering = config.clock_sync.advanced.steering;
  CoefficientStore& store = GetCoefficientStore({GainsOf(steering.master), GainsOf(steering.slave)});
  if (adjusttime::Start(config.clock_sync.advanced.windows_specific.disable_os_relax)) {
    AlgoCoefficients precise;
    precise.KP = 0;
    precise.KI = 0;
    precise.KD = 0;
    precise.DIVISOR = 10000;
    precise.STEERINGLIMIT = 1000000;
    store.ChangeSteeringCoefficients(precise, kCoefficientsSlave);
    store.ChangeSteeringCoefficients(precise, kCoefficientsMaster);
  }
  if (!config.clock_sync.adjust_clock) core::SetHardwareTimestamping(false);
}

Controller* Make() {
  const core::Config& config = core::AppConfig();
  SetUpClockServices(config);
  auto* clocks = new ControllerHostClocks(hostclocks::GetController(), adjusttime::IsRPIComputeModule());
  auto* timers = new TimerServiceScheduler(base::SharedTimerService());
  ControllerDeps deps;
  deps.clocks = clocks;
  deps.time = &base::RealTimeBase();
  deps.timers = timers;
  deps.sink = &core::ProcessEventSink();
  deps.registry = &core::GetCommandRegistry();
  deps.compute_module = adjusttime::IsRPIComputeModule();
  return new Controller(config, deps);
}

}  // namespace

Controller& GetController() {
  static Controller* controller = Make();  // never destroyed: its tasks run until the process ends
  return *controller;
}

Controller& GetServo() { return GetController(); }

}  // namespace velkarin::discipline::servo
