#pragma once
// The port instances' links to the process's clock discipline: the servo's
// offset store and the host-clock controller.
#include "ptp/client/client.h"

namespace velkarin::ptp {

ServoHooks ProcessServoHooks();

}  // namespace velkarin::ptp
