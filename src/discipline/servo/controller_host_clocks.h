/*
 * Adapts the HostClocks interface to a HostClockController. Holdover, slewing, slave steps, PPS
 * updates and servo resets pass straight through to the controller without any state being kept
 * here. The clock names, arrival time, master data, master step, master log and step limits are
 * only declared in the class, because they take more than a plain forward.
 */
#pragma once
// The servo's host clocks, served by the host-clock controller.
#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/host_clocks.h"

namespace velkarin::discipline::servo {

class ControllerHostClocks final : public HostClocks {
 public:
  // compute_module: the host is a compute module, whose "eth0" clock's
  // arrival times come from the ordinary clock.
  ControllerHostClocks(hostclocks::HostClockController& controller, bool compute_module)
      : controller_(controller), compute_module_(compute_module) {}

  std::string MasterClockName() override;
  std::string FirstClockName() override;
  base::WallTime ArrivalTime() override;
  void EnableHoldover() override { controller_.EnableHoldover(); }
  void DisableHoldover() override { controller_.DisableHoldover(); }
  void SetMasterClockData(const MasterClockData& data) override;
  void SlewMasterClock() override { controller_.SlewMasterClock(); }
  bool StepMasterClock(std::int64_t offset_ns, base::Duration limit) override;
  void StepSlaveClocksIfNecessary(base::Duration limit) override { controller_.StepSlaveClocksIfNecessary(limit); }
  void SlewSlaveClocks() override { controller_.SlewSlaveClocks(); }
  void LogForSlaveClocks() override { controller_.LogForSlaveClocks(); }
  void LogMasterClock(std::int64_t traceability) override;
  void UpdatePPS(std::int8_t interval) override { controller_.UpdatePPS(interval); }
  void ResetServos() override { controller_.ResetServos(); }
  StepLimits GetStepLimits() override;

 private:
  // Held by reference and not owned, so the controller must outlive this object.
  hostclocks::HostClockController& controller_;
  // Fixed at construction; a host cannot change kind during the adapter's life.
  bool compute_module_;
};

}  // namespace velkarin::discipline::servo
