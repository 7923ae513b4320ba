/*
 * Turns the settings into a listening peer-to-peer host. setupP2PHost first has createMultiAddress
 * choose the listen address, which also records the interface and address in the config snapshot,
 * then gets the node key and creates the host from both. A step that fails ends the set-up with an
 * error.
 */
#include "mesh/host_setup.h"

#include <fmt/format.h>

#include "mesh/key_file.h"
#include "p2p/host/tcp_host.h"

namespace velkarin::mesh {

namespace {

constexpr char kAllAddresses[] = "0.0.0.0";

// The last IPv4 address of the interface, in the order the system lists
// them; empty when it has none.
std::string LastIPv4(const platform::NetInterface& interface) {
  std::string chosen;
  for (const auto& address : interface.addresses) {
    const auto ip = platform::IPAddress::FromBytes(address.ip);
    if (ip.IsV4()) {
      const auto v4 = ip.V4Bytes();
      // Each IPv4 match overwrites the one before: of two IPv4 addresses followed by an IPv6 one,
      // the second is returned.
      chosen = platform::IPAddress::V4(v4[0], v4[1], v4[2], v4[3]).String();
    }
  }
  return chosen;
}

}  // namespace

p2p::ConnManagerOptions MeshConnectionManager() {
  p2p::ConnManagerOptions options;
  options.low = 12;
  options.high = 24;
  options.grace = 60 * base::kSecond;
  return options;
}

std::optional<p2p::Multiaddr> createMultiAddress(const HostSettings& settings, TessarinConfig& snapshot,
                                                 const core::Logger& logger) {
  std::string address = kAllAddresses;
  if (!settings.interface.empty()) {
    // The look-up reads the interface's addresses too, so a failure to
    // read them shows here.
    const auto interface = settings.interfaces->ByName(settings.interface);
    if (!interface.ok()) {
      logger.Error(fmt::format("Couldn't identify interface: {}. Error: {}", settings.interface, interface.error()));
      return std::nullopt;
    }
    // Set even when the interface has no IPv4 address and srcaddr falls back to all addresses;
    // left as the caller had it when no interface is named.
    snapshot.iface = settings.interface;
    if (auto last = LastIPv4(*interface); !last.empty()) address = std::move(last);
  }
  snapshot.srcaddr = address;
  auto listen = p2p::Multiaddr::FromText(fmt::format("/ip4/{}/tcp/{}", address, settings.port));
  if (!listen.ok()) {
    logger.Error("Problem creating multiaddr: " + listen.error());
    return std::nullopt;
  }
  return std::move(*listen);
}

base::Result<std::unique_ptr<p2p::Host>> setupP2PHost(const HostSettings& settings, TessarinConfig& snapshot,
                                                      const core::Logger& logger) {
  // Comes before the key, so that an interface that cannot be found ends the set-up before
  // GetPrivateKey can write a new key file.
  auto listen = createMultiAddress(settings, snapshot, logger);
  if (!listen) return base::MakeError("Unable to create multiaddr");
  // A key file that cannot be read is no error here: the host then starts with a key, and so a
  // peer ID, that lasts for this run only.
  auto key = GetPrivateKey(settings.keypath, logger);
  if (!key.ok()) return base::MakeError("Problem creating new p2p obj: " + key.error());
  p2p::TcpHostOptions options{.identity = std::move(*key)};
  options.listen = {std::move(*listen)};
  options.connection_manager = MeshConnectionManager();
  options.time = settings.time;
  options.interfaces = settings.interfaces;
  auto host = p2p::TcpHost::Create(std::move(options));
  if (!host.ok()) return base::MakeError("Problem creating new p2p obj: " + host.error());
  return std::unique_ptr<p2p::Host>(std::move(*host));
}

}  // namespace velkarin::mesh
