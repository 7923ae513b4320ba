#pragma once
// The load simulator of a port instance: it loads the port's master with
// many unicast clients from one port. The port's receive handlers ask the
// SimulatorSlot about each message first; while no simulator runs every
// hook answers "not taken" at the cost of one atomic load.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/udp_socket.h"
#include "ptp/common/fields.h"
#include "ptp/common/messages.h"

namespace velkarin::ptp {

class Simulator;

// Holds the port's running simulator, if any. The port owns one and calls
// the hooks from its handlers.
class SimulatorSlot {
 public:
  SimulatorSlot();
  ~SimulatorSlot();
  SimulatorSlot(const SimulatorSlot&) = delete;
  SimulatorSlot& operator=(const SimulatorSlot&) = delete;

  bool Running() const;

  // Sync handler, before any other processing of a Sync: true when the
  // simulator took (counted and dropped) the Sync; false lets it go on
  // (one Sync per Sync interval passes, and every Sync when none runs).
  bool receiveSimulatorSyncMessage(const HeaderField& header);
  // Follow_Up handler, first: true when the Follow_Up does not belong to
  // the Sync last let through (counted and dropped).
  bool receiveSimulatorFollowUpMessage(const HeaderField& header);
  // Delay_Resp handler, first: true when the requesting port identity is
  // a simulated client's (counted and dropped).
  bool receiveSimulatorDelayResponse(const PortIDField& requesting_port);
  // Transmit-timestamp echo from the socket error queue, first: true when
  // the echoed message is a simulated client's Delay_Req (counted and
  // dropped).
  bool receiveSimulatorTxTimestamp(const HeaderField& header);
  // GRANT handler, for a GRANT whose target port identity is not the
  // port's own: true when a simulator runs and took the GRANT (renewal or
  // refusal of a simulated client's subscription; an unknown target is
  // taken and ignored). False: no simulator runs, the port handles it as
  // before.
  bool receiveSimulatorGrantUnicastTransmissionTLV(const platform::IPAddress& source,
                                                   const GrantUnicastTransmissionTLV& grant,
                                                   const PortIDField& source_port, const PortIDField& target_port);

 private:
  std::atomic<std::shared_ptr<Simulator>> current_;
};

}  // namespace velkarin::ptp
