#pragma once
// The mesh node's place on the network: the listen address chosen from the
// mesh interface, and the peer-to-peer host made with the node key and the
// connection manager.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/time_base.h"
#include "core/logging/logger.h"
#include "mesh/state.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/host/conn_manager.h"
#include "p2p/host/host.h"
#include "platform/net_interfaces.h"

namespace velkarin::mesh {

// The TCP port the mesh listens on.
inline constexpr std::uint16_t kMeshPort = 65107;

// The connection manager of the mesh host: trims to 12 connections above
// 24, sparing connections younger than a minute.
p2p::ConnManagerOptions MeshConnectionManager();

struct HostSettings {
  std::string interface;  // clock_sync.tessarin.interface; empty: all addresses
  std::string keypath;    // clock_sync.tessarin.keypath; empty: a new key each start
  std::uint16_t port = kMeshPort;
  const platform::NetInterfaces* interfaces = &platform::HostNetInterfaces();
  base::TimeBase* time = nullptr;  // the real time base when null
};

// The listen address "/ip4/<address>/tcp/<port>": the last IPv4 address of
// the interface named in settings, or 0.0.0.0 when none is named or it has
// no IPv4 address. Fills snapshot's iface and srcaddr. None (after an
// Error line) when the interface cannot be found.
std::optional<p2p::Multiaddr> createMultiAddress(const HostSettings& settings, TessarinConfig& snapshot,
                                                 const core::Logger& logger);

// The host listening on the listen address with the node key as identity.
base::Result<std::unique_ptr<p2p::Host>> setupP2PHost(const HostSettings& settings, TessarinConfig& snapshot,
                                                      const core::Logger& logger);

}  // namespace velkarin::mesh
