/*
 * Turns a TCP endpoint into a multiaddress by building its text form and parsing that, and reads
 * an endpoint back from the first two components of a multiaddress.
 */
#include "p2p/host/tcp_multiaddr.h"

#include <string>

namespace velkarin::p2p {

Multiaddr TcpMultiaddr(const platform::TcpAddress& address) {
  std::string text;
  if (address.ip.IsV4()) {
    const auto v4 = address.ip.V4Bytes();
    text = "/ip4/" + platform::IPAddress::V4(v4[0], v4[1], v4[2], v4[3]).String();
  } else {
    text = "/ip6/" + address.ip.String();
  }
  auto parsed = Multiaddr::FromText(text + "/tcp/" + std::to_string(address.port));
  // A text that does not parse gives a default-constructed address, not an error.
  return parsed.ok() ? *parsed : Multiaddr();
}

std::optional<platform::TcpAddress> TcpEndpointOf(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.size() < 2 || parts[1].code != MultiaddrCode::kTcp) return std::nullopt;
  if (parts[0].code != MultiaddrCode::kIp4 && parts[0].code != MultiaddrCode::kIp6) return std::nullopt;
  const auto& port = parts[1].value;
  // The port is stored high byte first: 0x0F 0xA1 gives 15 * 256 + 161 = 4001.
  return platform::TcpAddress{platform::IPAddress::FromBytes(parts[0].value),
                              static_cast<std::uint16_t>(port[0] << 8 | port[1])};
}

}  // namespace velkarin::p2p
