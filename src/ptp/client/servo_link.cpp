#include "ptp/client/servo_link.h"

#include "discipline/hostclocks/host_clock_controller.h"
#include "discipline/servo/servo.h"

namespace velkarin::ptp {

ServoHooks ProcessServoHooks() {
  ServoHooks hooks;
  hooks.register_observation = [](core::sources::SingleObservation o) {
    discipline::servo::GetServo().GetOffsets().RegisterObservation(std::move(o));
  };
  hooks.reset_servos = [] { discipline::hostclocks::GetController().ResetServos(); };
  hooks.notify_tai = [](base::Duration offset, int kind, const std::string& source) {
    discipline::hostclocks::GetController().NotifyTAIOffset(offset, kind, source);
  };
  hooks.phc_offset = []() -> std::optional<base::Duration> {
    auto* first = discipline::hostclocks::GetController().GetClockWithURI("");
    if (first == nullptr) return std::nullopt;
    return first->GetStaticPHCOffset();
  };
  return hooks;
}

}  // namespace velkarin::ptp
