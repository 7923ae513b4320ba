#pragma once
// The set-up messages by command: what each one carries besides its header
// and command code, and the wire forms of the address and clock identity
// they share.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "mesh/ptpsetup.pb.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"

namespace velkarin::mesh {

// The cmd of a set-up message. A receiver acts on REQUEST_FEED,
// GRANT_FEED, ACK_GRANT_FEED, CANCEL_FEED and both keepalives.
enum Command : std::uint32_t {
  REQUEST_FEED = 0,
  GRANT_FEED = 1,
  ACK_GRANT_FEED = 2,
  CANCEL_FEED = 3,
  ACK_CANCEL_FEED = 4,
  REJECT_FEED = 5,
  REQUEST_KEEPALIVE = 6,
  RESPONSE_KEEPALIVE = 7,
};

// The 16-byte form of an address: IPv6 as it is, IPv4 mapped
// (::ffff:a.b.c.d). An empty address maps as 0.0.0.0.
std::array<std::uint8_t, 16> SixteenByteForm(const platform::IPAddress& address);
// The first srcip element as an address; none unless it is 4 or 16 bytes.
std::optional<platform::IPAddress> FirstSourceAddress(const tessarin::PTPSetupPeerMessage& message);

// clockid carries the identity bytes in their order: the value is their
// little-endian reading.
std::uint64_t ClockIdToWire(const ptp::ClockIDField& clock);
ptp::ClockIDField ClockIdFromWire(std::uint64_t value);

// What every message that names its sender carries: the sender's mesh
// address, its PTP clock identity and its agent name.
struct Sender {
  platform::IPAddress srcaddr{};
  ptp::ClockIDField clockID{};
  std::string friendlyName;
};

// Each builder takes the message's header (with the identifier the
// command calls for: a new one for a request, the request's for its grant
// or rejection, the grant's for its acknowledgement, none otherwise) and
// fills what its command carries.
tessarin::PTPSetupPeerMessage RequestFeedMessage(tessarin::MessageData header, const Sender& sender,
                                                 std::span<const std::uint32_t> domains,
                                                 std::int64_t preference_score);
tessarin::PTPSetupPeerMessage GrantFeedMessage(tessarin::MessageData header, const Sender& sender,
                                               std::uint32_t domain, std::uint16_t port,
                                               const tessarin::UpstreamQuality& quality);
tessarin::PTPSetupPeerMessage AckGrantFeedMessage(tessarin::MessageData header, const Sender& sender,
                                                  std::span<const std::uint32_t> domains, std::uint16_t port);
tessarin::PTPSetupPeerMessage CancelFeedMessage(tessarin::MessageData header);
tessarin::PTPSetupPeerMessage AckCancelFeedMessage(tessarin::MessageData header);
tessarin::PTPSetupPeerMessage RejectFeedMessage(tessarin::MessageData header);
tessarin::PTPSetupPeerMessage RequestKeepaliveMessage(tessarin::MessageData header, std::uint16_t port,
                                                      const tessarin::UpstreamQuality& quality);
tessarin::PTPSetupPeerMessage ResponseKeepaliveMessage(tessarin::MessageData header, std::uint16_t port,
                                                       const tessarin::UpstreamQuality& quality, bool active,
                                                       float reputation);

}  // namespace velkarin::mesh
