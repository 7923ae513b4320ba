#pragma once
// The NTP controller's collaborators in the running agent: the store's
// sources, the servo's offset store and clock quality, and the host-clock
// controller's last adjustment and system clock.
#include "ntp/controller.h"

namespace velkarin::ntp {

ControllerEnvironment AgentControllerEnvironment();

}  // namespace velkarin::ntp
