#include "ptp/simulator/simulator.h"

namespace velkarin::ptp {

class Simulator {};

SimulatorSlot::SimulatorSlot() = default;
SimulatorSlot::~SimulatorSlot() = default;

bool SimulatorSlot::Running() const { return current_.load() != nullptr; }

bool SimulatorSlot::receiveSimulatorSyncMessage(const HeaderField&) { return false; }
bool SimulatorSlot::receiveSimulatorFollowUpMessage(const HeaderField&) { return false; }
bool SimulatorSlot::receiveSimulatorDelayResponse(const PortIDField&) { return false; }
bool SimulatorSlot::receiveSimulatorTxTimestamp(const HeaderField&) { return false; }
bool SimulatorSlot::receiveSimulatorGrantUnicastTransmissionTLV(const platform::IPAddress&,
                                                                const GrantUnicastTransmissionTLV&,
                                                                const PortIDField&, const PortIDField&) {
  return false;
}

}  // namespace velkarin::ptp
