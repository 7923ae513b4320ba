/*
 * Builds the set-up messages that peers exchange to request, grant, cancel and keep alive a feed,
 * and converts addresses and clock identities to and from their wire form. Each builder starts
 * from a caller-supplied header and a command, then adds only the fields that command carries. The
 * functions keep no state, so they can be called in any order.
 */
#include "mesh/setup_messages.h"

#include <algorithm>
#include <utility>

#include "p2p/crypto/keys.h"

namespace velkarin::mesh {

namespace {

// Takes the header by value and moves it in, so builders pass theirs on with std::move and must
// not use it afterwards.
tessarin::PTPSetupPeerMessage Headed(tessarin::MessageData header, Command cmd) {
  tessarin::PTPSetupPeerMessage message;
  *message.mutable_messagedata() = std::move(header);
  message.set_cmd(cmd);
  return message;
}

// The sender's mesh address (one element) and clock identity.
void PutAddressAndClock(tessarin::PTPSetupPeerMessage& message, const Sender& sender) {
  // IPv4 and IPv6 addresses both go out as 16 bytes, so the field has one length.
  const auto address = SixteenByteForm(sender.srcaddr);
  message.add_srcip(std::string(address.begin(), address.end()));
  message.set_clockid(ClockIdToWire(sender.clockID));
}

void PutDomains(tessarin::PTPSetupPeerMessage& message, std::span<const std::uint32_t> domains) {
  // Keeps the caller's order and any duplicates; an empty span leaves the field empty.
  for (const auto d : domains) message.add_domain(d);
}

}  // namespace

std::array<std::uint8_t, 16> SixteenByteForm(const platform::IPAddress& address) {
  std::array<std::uint8_t, 16> out{};
  if (address.size == 16) return address.bytes;
  out[10] = 0xFF;
  out[11] = 0xFF;
  const auto v4 = address.V4Bytes();
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

// Only the first element is read. A missing element and bytes that yield an empty address both
// give nullopt, so callers have one case to handle.
std::optional<platform::IPAddress> FirstSourceAddress(const tessarin::PTPSetupPeerMessage& message) {
  if (message.srcip_size() == 0) return std::nullopt;
  const auto address = platform::IPAddress::FromBytes(p2p::ViewOf(message.srcip(0)));
  if (address.Empty()) return std::nullopt;
  return address;
}

std::uint64_t ClockIdToWire(const ptp::ClockIDField& clock) {
  std::uint64_t value = 0;
  // Runs from the last byte to the first, which leaves Id[0] in the lowest eight bits whatever the
  // host's byte order. An Id that starts 01 02 and is otherwise zero becomes 0x0201.
  for (std::size_t i = clock.Id.size(); i-- > 0;) value = (value << 8) | clock.Id[i];
  return value;
}

// The inverse of ClockIdToWire: it takes the lowest byte first, so 0x0201 gives back 01 02 and
// then zeros. Both must keep the same byte order or identities would not survive the round trip.
ptp::ClockIDField ClockIdFromWire(std::uint64_t value) {
  ptp::ClockIDField clock;
  for (auto& b : clock.Id) {
    b = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return clock;
}

tessarin::PTPSetupPeerMessage RequestFeedMessage(tessarin::MessageData header, const Sender& sender,
                                                 std::span<const std::uint32_t> domains,
                                                 std::int64_t preference_score) {
  auto message = Headed(std::move(header), REQUEST_FEED);
  PutDomains(message, domains);
  PutAddressAndClock(message, sender);
  message.set_preferencescore(preference_score);
  message.set_friendlyname(sender.friendlyName);
  return message;
}

tessarin::PTPSetupPeerMessage GrantFeedMessage(tessarin::MessageData header, const Sender& sender,
                                               std::uint32_t domain, std::uint16_t port,
                                               const tessarin::UpstreamQuality& quality) {
  auto message = Headed(std::move(header), GRANT_FEED);
  // A grant names exactly one domain, along with the port and quality that go with it, while
  // requests and acknowledgements take a list.
  message.add_domain(domain);
  PutAddressAndClock(message, sender);
  message.set_portid(port);
  *message.mutable_upstreamquality() = quality;
  message.set_friendlyname(sender.friendlyName);
  return message;
}

tessarin::PTPSetupPeerMessage AckGrantFeedMessage(tessarin::MessageData header, const Sender& sender,
                                                  std::span<const std::uint32_t> domains, std::uint16_t port) {
  auto message = Headed(std::move(header), ACK_GRANT_FEED);
  PutDomains(message, domains);
  PutAddressAndClock(message, sender);
  message.set_portid(port);
  return message;
}

tessarin::PTPSetupPeerMessage CancelFeedMessage(tessarin::MessageData header) {
  return Headed(std::move(header), CANCEL_FEED);
}

tessarin::PTPSetupPeerMessage AckCancelFeedMessage(tessarin::MessageData header) {
  return Headed(std::move(header), ACK_CANCEL_FEED);
}

tessarin::PTPSetupPeerMessage RejectFeedMessage(tessarin::MessageData header) {
  return Headed(std::move(header), REJECT_FEED);
}

tessarin::PTPSetupPeerMessage RequestKeepaliveMessage(tessarin::MessageData header, std::uint16_t port,
                                                      const tessarin::UpstreamQuality& quality) {
  auto message = Headed(std::move(header), REQUEST_KEEPALIVE);
  message.set_portid(port);
  *message.mutable_upstreamquality() = quality;
  return message;
}

tessarin::PTPSetupPeerMessage ResponseKeepaliveMessage(tessarin::MessageData header, std::uint16_t port,
                                                       const tessarin::UpstreamQuality& quality, bool active,
                                                       float reputation) {
  auto message = RequestKeepaliveMessage(std::move(header), port, quality);
  // Overwrites the command set by the request builder, which is reused for the port and quality
  // the two messages share. Without this line the response would go out as another request.
  message.set_cmd(RESPONSE_KEEPALIVE);
  message.set_active(active);
  message.set_reputationscore(reputation);
  return message;
}

}  // namespace velkarin::mesh
