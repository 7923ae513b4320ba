#include "core/config/config.h"

namespace velkarin::core {

ClockConfig ToPPSClockConfig(const PPSPin& pin) {
  ClockConfig clock;
  clock.protocol = "pps";
  clock.interface = pin.interface;
  clock.index = pin.index;
  clock.pin = pin.pin;
  clock.cable_delay = pin.cable_delay;
  clock.edge_mode = pin.edge_mode;
  clock.channel = pin.channel;
  return clock;
}

}  // namespace velkarin::core
