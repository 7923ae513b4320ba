#pragma once
// Multiaddresses of the protocols the stack speaks or passes on: ip4, ip6,
// tcp, udp, dns, dns4, dns6, dnsaddr and p2p, in their text form
// ("/ip4/192.0.2.1/tcp/4001") and their binary form (a varint code, then
// the value). An address naming any other protocol is refused as a whole;
// readers of address lists drop that one address and keep the others.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkarin::p2p {

enum class MultiaddrCode : std::uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kUdp = 273,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsaddr = 56,
  kIp6 = 41,
  kP2p = 421,
};

struct MultiaddrComponent {
  MultiaddrCode code;
  std::vector<std::uint8_t> value;  // the binary value, without its length
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static base::Result<Multiaddr> FromText(std::string_view text);
  static base::Result<Multiaddr> FromBytes(std::span<const std::uint8_t> bytes);

  std::string ToText() const;
  std::vector<std::uint8_t> ToBytes() const;

  const std::vector<MultiaddrComponent>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  // This address followed by other's components ("/ip4/…/tcp/…" + "/p2p/…").
  Multiaddr Join(const Multiaddr& other) const;
  // The address without its last component ("/ip4/…/tcp/…/p2p/…" less
  // "/p2p/…"); empty stays empty.
  Multiaddr WithoutLast() const;

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrComponent> components_;
};

}  // namespace velkarin::p2p
