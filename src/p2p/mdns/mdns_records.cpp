/*
 * Builds the question and the announcement by which peers find each other over multicast DNS, and
 * reads peers out of such announcements. An announcement leads from the service name through a PTR
 * record to an instance name, whose TXT records hold the peer's addresses as text; reading follows
 * the same path. The SRV and A records are written but not used in reading. Strings that do not
 * parse and records that do not match are passed over, so they do not spoil the rest.
 */
#include "p2p/mdns/mdns_records.h"

#include <algorithm>
#include <random>

namespace velkarin::p2p::mdns {

namespace {

constexpr std::string_view kAlphanumerics = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kMinPeerName = 32;

DnsRecord Record(std::string name, DnsType type, bool cache_flush) {
  DnsRecord record;
  record.name = std::move(name);
  record.type = static_cast<std::uint16_t>(type);
  record.cache_flush = cache_flush;
  record.ttl = kRecordTtl;
  return record;
}

// The IP address an address starts with; none for other addresses.
platform::IPAddress LeadingIp(const Multiaddr& address) {
  const auto& parts = address.components();
  if (parts.empty()) return {};
  if (parts[0].code != MultiaddrCode::kIp4 && parts[0].code != MultiaddrCode::kIp6) return {};
  return platform::IPAddress::FromBytes(parts[0].value);
}

std::optional<std::uint16_t> TcpPort(const Multiaddr& address) {
  for (const auto& part : address.components()) {
    // The size check covers both byte reads. The bytes 0F A1 give 15 * 256 + 161 = 4001.
    if (part.code == MultiaddrCode::kTcp && part.value.size() == 2) {
      return static_cast<std::uint16_t>(part.value[0] << 8 | part.value[1]);
    }
  }
  return std::nullopt;
}

// The address with its leading 0.0.0.0 replaced by ip.
std::optional<Multiaddr> WithIp(const Multiaddr& address, const platform::IPAddress& ip) {
  constexpr std::string_view kUnspecified = "/ip4/0.0.0.0";
  // Works on the text: the first 12 characters are cut off and the rest, such as /tcp/4001, is
  // kept. The caller must make sure that the address begins with this prefix, as it is not checked
  // here.
  const std::string text = address.ToText();
  auto replaced = Multiaddr::FromText("/ip4/" + ip.String() + text.substr(kUnspecified.size()));
  if (!replaced.ok()) return std::nullopt;
  return *replaced;
}

void AddOnce(std::vector<Multiaddr>& out, Multiaddr address) {
  if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
}

// The peer of one dnsaddr string, with the address before its /p2p/ part.
std::optional<PeerInfo> PeerOfText(std::string_view text) {
  if (text.substr(0, kDnsaddrPrefix.size()) != kDnsaddrPrefix) return std::nullopt;
  const auto address = Multiaddr::FromText(text.substr(kDnsaddrPrefix.size()));
  if (!address.ok()) return std::nullopt;
  auto peer = PeerInfoFromMultiaddr(*address);
  if (!peer.ok()) return std::nullopt;
  return std::move(*peer);
}

// The peer the TXT records of `instance` name, with all its addresses.
std::optional<PeerInfo> PeerOfInstance(const DnsMessage& response, std::string_view instance, const PeerId& self) {
  std::optional<PeerInfo> found;
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& record : *section) {
      if (record.type != static_cast<std::uint16_t>(DnsType::kTxt) || !SameName(record.name, instance)) continue;
      for (const auto& text : record.texts) {
        auto peer = PeerOfText(text);
        // The first usable string fixes the peer, and later strings with another ID are ignored,
        // so one instance cannot stand for two peers. Our own ID does not count.
        if (!peer || peer->id == self || (found && peer->id != found->id)) continue;
        if (!found) found = PeerInfo{peer->id, {}};
        for (auto& address : peer->addresses) {
          // Another machine's loopback address would lead back to our own machine.
          if (!IsLoopback(address)) AddOnce(found->addresses, std::move(address));
        }
      }
    }
  }
  if (!found || found->addresses.empty()) return std::nullopt;
  return found;
}

}  // namespace

std::string RandomPeerName() {
  std::random_device source;
  // Both ends are included: 32 to 63 characters, so the name fits one DNS label. The alphabet has
  // no dot or backslash, so the name can be joined to others without escaping.
  std::uniform_int_distribution<std::size_t> length(kMinPeerName, kMaxLabel);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumerics.size() - 1);
  std::string name(length(source), ' ');
  for (char& c : name) c = kAlphanumerics[pick(source)];
  return name;
}

DnsMessage ServiceQuery(std::string_view service_name) {
  DnsMessage query;
  query.questions.push_back({std::string(service_name), static_cast<std::uint16_t>(DnsType::kPtr), kClassIn, false});
  return query;
}

bool AsksForService(const DnsMessage& message, std::string_view service_name) {
  if (message.IsResponse()) return false;
  // One matching question is enough, whatever else is asked, and the wildcard type and class match
  // too.
  return std::any_of(message.questions.begin(), message.questions.end(), [&](const DnsQuestion& q) {
    const bool type = q.type == static_cast<std::uint16_t>(DnsType::kPtr) ||
                      q.type == static_cast<std::uint16_t>(DnsType::kAny);
    const bool klass = q.klass == kClassIn || q.klass == kClassAny;
    return type && klass && SameName(q.name, service_name);
  });
}

DnsMessage ServiceResponse(const Announcement& announcement) {
  const std::string instance = announcement.peer_name + "." + announcement.service_name;
  const std::string host = announcement.peer_name + ".local";
  DnsMessage response;
  response.flags = kFlagResponse | kFlagAuthoritative;
  // Not marked for cache flush: other peers answer under the same service name, and the mark would
  // tell receivers to drop their records. The instance and host names are ours alone, so the
  // records below carry it.
  DnsRecord ptr = Record(announcement.service_name, DnsType::kPtr, false);
  ptr.ptr = instance;
  response.answers.push_back(std::move(ptr));

  DnsRecord txt = Record(instance, DnsType::kTxt, true);
  std::optional<std::uint16_t> port;
  std::vector<platform::IPAddress> ips;
  for (const auto& address : announcement.addresses) {
    std::string text = std::string(kDnsaddrPrefix) + address.ToText();
    // A longer string would make WriteDnsMessage refuse the whole message. The port and IP of such
    // an address are still used below.
    if (text.size() <= kMaxTxtString) txt.texts.push_back(std::move(text));
    // The first TCP port found serves for the single SRV record; without one that record is left
    // out.
    if (!port) port = TcpPort(address);
    const platform::IPAddress ip = LeadingIp(address);
    if (ip.IsV4() && std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  response.additionals.push_back(std::move(txt));
  if (port) {
    DnsRecord srv = Record(instance, DnsType::kSrv, true);
    srv.srv = {0, 0, *port, host};
    response.additionals.push_back(std::move(srv));
  }
  for (const auto& ip : ips) {
    DnsRecord a = Record(host, DnsType::kA, true);
    a.address = platform::IPAddress::FromBytes(ip.V4Bytes());
    response.additionals.push_back(std::move(a));
  }
  return response;
}

bool IsLoopback(const Multiaddr& address) { return LeadingIp(address).IsLoopback(); }

std::vector<Multiaddr> AnnouncedAddresses(std::span<const Multiaddr> listen,
                                          std::span<const platform::IPAddress> interface_addresses,
                                          const PeerId& self) {
  auto own = Multiaddr::FromText("/p2p/" + self.ToText());
  if (!own.ok()) return {};
  std::vector<Multiaddr> out;
  for (Multiaddr address : listen) {
    // Taken off so that joining our own ID does not put two at the end. This has to come before
    // parts, which refers into address.
    if (!address.empty() && address.components().back().code == MultiaddrCode::kP2p) address = address.WithoutLast();
    const auto& parts = address.components();
    const platform::IPAddress ip = LeadingIp(address);
    if (ip.IsLoopback()) continue;
    if (!ip.IsUnspecified()) {
      AddOnce(out, address.Join(*own));
      continue;
    }
    // An unspecified IPv6 address is dropped here, since WithIp can replace only the IPv4 text.
    if (parts.front().code != MultiaddrCode::kIp4) continue;
    for (const auto& local : interface_addresses) {
      if (!local.IsV4() || local.IsLoopback() || local.IsUnspecified()) continue;
      // One wildcard listener with two usable interface addresses gives two entries. An address
      // that is also listened on by itself is kept once.
      if (auto expanded = WithIp(address, local)) AddOnce(out, expanded->Join(*own));
    }
  }
  return out;
}

std::vector<PeerInfo> PeersFromResponse(const DnsMessage& response, std::string_view service_name,
                                        std::string_view own_peer_name, const PeerId& self) {
  std::vector<PeerInfo> peers;
  if (!response.IsResponse()) return peers;
  const std::string own_instance = std::string(own_peer_name) + "." + std::string(service_name);
  for (const auto& record : response.answers) {
    if (record.type != static_cast<std::uint16_t>(DnsType::kPtr) || !SameName(record.name, service_name)) continue;
    // Our own announcement may be heard too. It is skipped here by name, and PeerOfInstance skips
    // our ID under any other name.
    if (SameName(record.ptr, own_instance)) continue;
    auto peer = PeerOfInstance(response, record.ptr, self);
    // When two instances name the same peer, the first is kept and the addresses of the second are
    // not merged in.
    if (peer && std::none_of(peers.begin(), peers.end(), [&](const PeerInfo& p) { return p.id == peer->id; })) {
      peers.push_back(std::move(*peer));
    }
  }
  return peers;
}

}  // namespace velkarin::p2p::mdns
