#pragma once
// The mesh's show commands: the upstream and downstream feeds, the seat
// counts, the announcers heard, the peers the networking stack knows and
// the reservations. They read the live state and change nothing.
#include <string>

#include "core/commands/command_registry.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "p2p/host/host.h"

namespace velkarin::mesh {

// What the commands read.
struct MeshView {
  State& state;
  ScoreStore& scores;
  p2p::Host& host;
};

// The capabilities as "type:parameters" (the type alone without
// parameters), joined by ", ".
std::string getCapabilitiesString(const tessarin::UpstreamQuality& quality);

// The server table (error-of-source column) or the client table
// (reputation column).
std::string GetPeers(MeshView view, bool servers);
std::string GetSeatStats(MeshView view);
std::string GetCapacityStats(MeshView view);
std::string GetNetworkStats(MeshView view);
std::string GetReservationStats(MeshView view);

// Appends the six show tessarin entries in their listing order.
void RegisterCliCommands(core::CommandRegistry& registry, MeshView view);

}  // namespace velkarin::mesh
