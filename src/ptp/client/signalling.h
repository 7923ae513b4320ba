#pragma once
// Unicast negotiation on the wire, client side: the REQUEST and CANCEL a
// port sends, and the handler of the Signalling messages it receives
// (GRANT and ACKNOWLEDGE CANCEL for its subscriptions; REQUEST and CANCEL
// for its master side).
//
// The subscriptions and the handler reach their port only through
// SignallingPort, so a port instance and each client of its load simulator
// can own a set of subscriptions; a simulated client passes the real port
// and its own identity as the local port.
#include <cstdint>
#include <span>
#include <string>

#include "base/time.h"
#include "base/timer_service.h"
#include "core/logging/logger.h"
#include "platform/udp_socket.h"
#include "ptp/common/fields.h"
#include "ptp/common/messages.h"
#include "ptp/common/statistics.h"
#include "ptp/sockets/message_data.h"

namespace velkarin::ptp {

class UnicastSubscriptions;

// What negotiation needs of its port. The accessors have the port
// instance's own signatures, so the instance implements them as they are.
class SignallingPort {
 public:
  virtual ~SignallingPort() = default;

  // Sends one datagram from the general socket (port 320); a send error is
  // not reported: the back-off repeats the request.
  virtual void SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) = 0;
  // The header fields of what the port sends: its domain and version byte.
  virtual std::uint8_t SignallingDomain() const = 0;
  virtual std::uint8_t SignallingVersion() const = 0;
  // The port's own identity and the selected master's.
  virtual const PortIDField& LocalPortId() const = 0;
  virtual PortIDField RemotePortId() const = 0;
  // The port's signalling counter as it is now, then advanced by one
  // (wrapping at 16 bits). Shared by every subscription of the port and of
  // its simulated clients, so callers on several tasks each get their own.
  virtual std::uint16_t NextSignallingSequence() = 0;
  virtual const core::Logger& GetLogger() const = 0;
  virtual Statistics& Stats() = 0;
  // The timers the subscriptions renew on (made on the port's time base).
  // They must outlive every UnicastSubscriptions of the port.
  virtual base::TimerService& SubscriptionTimers() = 0;
  // The source's `interface`: the zone of an IPv6 master's address.
  virtual std::string SignallingInterface() const = 0;
  // The first interval a new subscription asks for: the port's desired
  // Sync, Delay_Resp or Announce interval, 0 for any other type.
  virtual std::int8_t DesiredInterval(std::uint8_t message_type) const = 0;
  // A GRANT of the port's own was accepted at that interval (type 0, 9 or
  // 11; other types are not recorded).
  virtual void SetGrantedInterval(std::uint8_t message_type, std::int8_t interval) = 0;
  // Hands a Signalling message that carries a REQUEST or CANCEL to the
  // port's master side (blocking until it is taken); false without one.
  virtual bool HandToMasterSide(const Message& message) = 0;
  // Offers the load simulator a GRANT whose target is not the port; false
  // when no simulator runs, and the port then treats it as its own.
  virtual bool HandGrantToSimulator(const platform::UdpAddress& from, const GrantUnicastTransmissionTLV& grant,
                                    const PortIDField& source, const PortIDField& target) = 0;
};

// The Duration asked for in every REQUEST, in seconds.
inline constexpr std::uint32_t kRequestedGrantSeconds = 600;

// Sends REQUEST_UNICAST_TRANSMISSION for the type at the interval (54
// bytes, Duration 600 s) to the address, from `local` to `remote`. An IPv6
// address is sent with the port's interface as zone. Counts Signalling out.
void RequestUnicast(SignallingPort& port, const platform::UdpAddress& to, std::uint8_t message_type,
                    std::int8_t interval, const PortIDField& remote, const PortIDField& local);

// Sends CANCEL_UNICAST_TRANSMISSION for the type (50 bytes) to the address;
// a CANCEL of Announce goes to every port (kAllPorts), any other to
// `remote`. Counts Signalling out.
void CancelUnicast(SignallingPort& port, std::uint8_t message_type, const platform::UdpAddress& to,
                   const PortIDField& remote, const PortIDField& local);

// The handler of Signalling messages (type 12) of the port's dispatch. It
// counts Signalling in, walks the TLVs within the smaller of MessageLength
// and the datagram, hands the message to the master side at the first
// REQUEST or CANCEL (and stops there), applies each GRANT to the
// subscriptions and logs each ACKNOWLEDGE CANCEL. A datagram from the
// socket's error queue is dropped uncounted.
void ReceiveSignallingMessage(SignallingPort& port, UnicastSubscriptions& subscriptions, const Message& message);

}  // namespace velkarin::ptp
