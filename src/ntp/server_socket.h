#pragma once
// The NTP server's socket: UDP on IPv4, bound to one interface, reading
// datagrams in batches with the address each was sent to, so that every
// reply leaves from that address (a connected client drops a reply from
// any other), and the time the kernel received each. A batch is one
// element of the server's queue; its buffers are made once, so the path
// from request to reply allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "ntp/clock.h"
#include "ntp/packet.h"
#include "platform/udp_socket.h"

namespace velkarin::ntp {

inline constexpr std::size_t kBatchSize = 32;
// Replies handed to the system in one call. Each reply leaves after the
// ones ahead of it in its call, a few microseconds each, so its transmit
// time, read just before the call, precedes its departure by at most that
// many; a smaller group would cost more calls than it saves time.
inline constexpr std::size_t kSendGroup = 8;

// One received datagram: its first 48 bytes, its full length, who sent it,
// the local address it was sent to and the time it was received.
struct ServerDatagram {
  std::array<std::uint8_t, kPacketSize> bytes{};
  std::size_t size = 0;
  platform::UdpAddress peer{};
  platform::IPAddress local{};  // empty when not known
  base::WallTime ReceiveTime;
  // Filled by the server: whether a reply goes back, and its bytes.
  bool answer = false;
  std::array<std::uint8_t, kPacketSize> reply{};
};

struct DatagramBatch {
  std::array<ServerDatagram, kBatchSize> datagrams{};
  std::size_t count = 0;
};

class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  // Waits for datagrams and reads up to a batch of them. Each ReceiveTime
  // is the kernel's receive stamp of that datagram on the precise clock,
  // so neither its place in the batch nor a late reader moves it; without
  // a usable stamp it is the precise time right after the read. False when
  // stop fired first (the batch is then empty) or the socket failed.
  virtual bool Receive(DatagramBatch& batch, std::stop_token stop) = 0;
  // Throws away every datagram waiting on the socket.
  virtual void Discard() = 0;
  // Called on each reply of a group just before the group is handed to
  // the system.
  using BeforeSend = std::function<void(ServerDatagram&)>;
  // Sends the replies of the batch in groups of up to kSendGroup, each
  // from the address its request was sent to; failures are ignored.
  virtual void Send(DatagramBatch& batch, const BeforeSend& before_send) = 0;
};

// The clock the kernel's stamps are read on (CLOCK_REALTIME nanoseconds).
using KernelStampClock = std::function<std::int64_t()>;

// Opens UDP `port` on IPv4 of `network`, bound to the interface `ifname`
// (all interfaces when empty), without address reuse, so a port that
// another program holds is an error. Receive stamps are taken from the
// kernel's clock onto `clock`.
base::Result<std::unique_ptr<ServerSocket>> OpenServerSocket(platform::UdpNetwork& network, const std::string& ifname,
                                                             int port, PreciseClock clock,
                                                             KernelStampClock kernel_clock = platform::KernelStampClockNs);
// The same on the host's network.
base::Result<std::unique_ptr<ServerSocket>> OpenServerSocket(const std::string& ifname, int port, PreciseClock clock);

}  // namespace velkarin::ntp
