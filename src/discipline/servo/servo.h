#pragma once
// The process's servo controller, as every other component reaches it.
#include "discipline/servo/controller.h"

namespace velkarin::discipline::servo {

// Made once on the first call: the clock services are started (with the
// precise procedure the stored steering coefficients change), hardware
// time stamping is turned off when the clock may not be adjusted, then the
// host-clock controller and the servo with its store, clock quality and
// commands are made on the process's collaborators.
Controller& GetController();
Controller& GetServo();

}  // namespace velkarin::discipline::servo
