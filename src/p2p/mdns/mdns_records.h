#pragma once
// What the peers of a service say to each other over multicast DNS, as DNS
// messages: the query for the service's name, the answer a node gives
// about itself, and the peer read back from such an answer.
//
// A node answers the query "<service>.local PTR" with
//   answer:      <service>.local             PTR  <peer name>.<service>.local
//   additional:  <peer name>.<service>.local TXT  "dnsaddr=<address>/p2p/<id>" (one string an address)
//                <peer name>.<service>.local SRV  0 0 <TCP port> <peer name>.local
//                <peer name>.local           A    <each IPv4 address>
// where the peer name is a random label of the node's own. Readers take
// the dnsaddr strings from TXT records in either section.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/codec/multiaddr.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/host.h"
#include "p2p/mdns/dns_message.h"
#include "platform/udp_socket.h"

namespace velkarin::p2p::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline platform::IPAddress MdnsGroup() { return platform::IPAddress::V4(224, 0, 0, 251); }
// Seconds the records of an answer may be kept.
inline constexpr std::uint32_t kRecordTtl = 120;
inline constexpr std::string_view kDnsaddrPrefix = "dnsaddr=";

// A random label of 32 to 63 letters and digits.
std::string RandomPeerName();

// The PTR query for the service's name ("velkarin.local").
DnsMessage ServiceQuery(std::string_view service_name);

// Whether the message is a query with a PTR (or ANY) question for the
// service's name.
bool AsksForService(const DnsMessage& message, std::string_view service_name);

struct Announcement {
  std::string service_name{};         // "velkarin.local"
  std::string peer_name{};            // the node's own label
  std::vector<Multiaddr> addresses{};  // each ending in /p2p/<the node's ID>
};

// The node's answer (see above). A TXT string longer than 255 bytes is
// left out; without a TCP address there is no SRV record.
DnsMessage ServiceResponse(const Announcement& announcement);

// The addresses a node announces: its listen addresses with an unspecified
// IPv4 address (0.0.0.0) replaced by each of the interface addresses,
// loopback and other unspecified addresses left out, each ending in
// /p2p/<self>, without repeats.
std::vector<Multiaddr> AnnouncedAddresses(std::span<const Multiaddr> listen,
                                          std::span<const platform::IPAddress> interface_addresses,
                                          const PeerId& self);

// Whether the address starts with a loopback IPv4 or IPv6 address.
bool IsLoopback(const Multiaddr& address);

// The peers a response announces for the service: for each PTR answer of
// the service's name, the peer ID and addresses of the dnsaddr strings of
// the TXT records of the name it points to. Left out: a PTR naming
// own_peer_name, strings that are not multiaddresses, that name no peer or
// another peer than the first string, that name self, or whose address is
// loopback; and a peer left without addresses.
std::vector<PeerInfo> PeersFromResponse(const DnsMessage& response, std::string_view service_name,
                                        std::string_view own_peer_name, const PeerId& self);

}  // namespace velkarin::p2p::mdns
