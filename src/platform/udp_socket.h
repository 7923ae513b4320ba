#pragma once
// IPv4 UDP sockets behind a small interface, so that the PTP engine and the
// NTP server can run over the host's sockets (PosixUdpNetwork) or over an
// in-memory network (MemoryUdpFabric) in tests.
//
// A socket is made by a UdpNetwork from UdpSocketOptions. It is read by one
// task at a time (Receive blocks) and written by any task (SendTo). Stop
// wakes a blocked Receive from another task; from then on every Receive
// returns at once with Stopped() true. Destroy a socket only after its
// reader has returned.
//
// Options that not every user needs (the interface to bind to, the
// destination address of each datagram, kernel receive times, a chosen
// source address for a send) are fields with neutral defaults, so that more
// can be added without touching existing callers.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkarin::platform {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address held inline, so that a
// received datagram's addresses cost no allocation. Size 0 is "no address".
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  static IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IPAddress{{a, b, c, d}, 4};
  }
  // From 4 or 16 bytes; any other length gives no address.
  static IPAddress FromBytes(std::span<const std::uint8_t> raw);
  // A dotted quad or an IPv6 literal (no zone); empty when it is neither.
  static std::optional<IPAddress> Parse(std::string_view text);

  std::span<const std::uint8_t> Span() const { return {bytes.data(), size}; }
  bool Empty() const { return size == 0; }
  // IPv4, also when written as ::ffff:a.b.c.d.
  bool IsV4() const;
  // The four IPv4 bytes (of either form); zeros for anything else.
  std::array<std::uint8_t, 4> V4Bytes() const;
  bool IsMulticast() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // Go's text form (base::FormatIP): "<nil>" when empty.
  std::string String() const;

  bool operator==(const IPAddress& o) const;
};

struct UdpAddress {
  IPAddress ip{};
  std::uint16_t port = 0;
  std::string zone{};  // the interface of an IPv6 link-local address

  // ip:port, with brackets and "%zone" for IPv6 (Go's net.UDPAddr text).
  std::string String() const;
  bool operator==(const UdpAddress&) const = default;
};

struct UdpSocketOptions {
  std::uint16_t port = 0;       // 0: a port chosen by the system
  IPAddress bind_address{};     // empty: every IPv4 address
  std::string bind_device{};    // non-empty: only datagrams of this interface
  bool packet_info = false;     // report each datagram's destination and interface
  bool kernel_timestamps = false;  // report the kernel's receive time
  // Let SendStamped, and SendBatch for datagrams marked `stamp`, ask the
  // kernel for the send time. A system that cannot report it gives stamped sends no time; binding
  // does not fail for it.
  bool transmit_timestamps = false;
  // Bytes of receive buffer to ask for, past the system's cap where the
  // process is allowed to, else up to it; binding does not fail for it.
  // 0: the system default.
  std::size_t receive_buffer = 0;
  // Whether a multicast this socket sends is also handed to the sockets of
  // this host that joined the group (the system's default). Off, the
  // sender learns of its own datagram only from its transmit stamp.
  bool multicast_loop = true;
  // Let other sockets of this host that ask the same bind this port too
  // (SO_REUSEADDR and SO_REUSEPORT), as the responders of a multicast
  // service on one host share its port. Off, a second binder fails, and a
  // socket that asks for reuse cannot join one that did not.
  bool reuse_address = false;
  // Non-empty: the multicasts this socket sends leave by this interface
  // (IP_MULTICAST_IF) unless a send names another. An unknown name fails
  // the bind with kNoSuchDevice.
  std::string multicast_interface{};
};

// What one Receive delivered into the caller's buffers.
struct ReceivedDatagram {
  std::size_t size = 0;          // bytes written to the data buffer
  std::size_t control_size = 0;  // ancillary bytes written to the control buffer
  UdpAddress source{};
  // With packet_info: the address the datagram was sent to and the index
  // of the interface it came in on (0 when unknown).
  IPAddress destination{};
  int interface_index = 0;
  // With kernel_timestamps: CLOCK_REALTIME nanoseconds at which the kernel
  // received it.
  std::optional<std::int64_t> kernel_realtime_ns{};
};

// Where a reply leaves from: a source address and/or an outgoing interface
// (as IP_PKTINFO sets them). Empty fields leave the choice to the system.
struct SendFrom {
  IPAddress source{};
  int interface_index = 0;
};

// One datagram of a batch send. The bytes stay the caller's and must live
// until the send returns.
struct OutgoingDatagram {
  std::span<const std::uint8_t> data{};
  UdpAddress to{};
  SendFrom from{};
  // Ask for this datagram's transmit stamp, collected later with
  // TakeTransmitStamps (a socket bound with transmit_timestamps only).
  bool stamp = false;
};

// How far a batch send got: datagrams [0, sent) went out. When sent is
// short of the batch, `error` says why datagram `sent` did not; the ones
// after it were not tried. The stamped datagrams among those sent have
// the keys first_stamp_key, first_stamp_key + 1, ... in batch order.
struct BatchSendResult {
  std::size_t sent = 0;
  base::Status error{};
  std::uint32_t first_stamp_key = 0;
};

// The kernel's transmit time of one stamped datagram of a batch: its key
// (BatchSendResult), CLOCK_REALTIME nanoseconds at which it was handed to
// the network device, and the last bytes of the packet as sent (so the
// end of the datagram), by which a reader can check the key.
struct TransmitStamp {
  std::uint32_t key = 0;
  std::int64_t realtime_ns = 0;
  std::array<std::uint8_t, 64> packet_end{};
  std::uint8_t packet_end_size = 0;  // 0: the packet was not returned

  // Whether `datagram` ends the returned packet (its last bytes, as many as
  // were returned, match).
  bool Ends(std::span<const std::uint8_t> datagram) const;
};

// What a socket has for its reader (WaitReady).
struct ReadyFor {
  bool datagram = false;  // a Receive will not wait
  bool stamps = false;    // TakeTransmitStamps has something
};

// How a send that asked for the kernel's transmit time went: the send's
// status and, when the kernel reported it in time, the CLOCK_REALTIME
// nanoseconds at which the datagram was handed to the network device.
struct StampedSend {
  base::Status status{};
  std::optional<std::int64_t> kernel_realtime_ns{};
};

// How long a stamped send waits for the kernel's report. Over a veth pair
// it is there when the send returns; a device that stamps nothing costs
// this much per send.
inline constexpr std::chrono::microseconds kTransmitStampWait{5'000};

// Transmit stamps a socket keeps for TakeTransmitStamps. A master side
// sends each interval's Syncs to all its unicast clients in one burst, and
// a reader kept off the cores of a busy host may take none until it is
// out: the socket keeps kKeptTransmitStamps at first and twice as many
// each time they are full, up to kMostKeptTransmitStamps; only then do
// the oldest go.
inline constexpr std::size_t kKeptTransmitStamps = 512;
inline constexpr std::size_t kMostKeptTransmitStamps = 65536;

// Datagrams a host batch send hands the system in one call.
inline constexpr std::size_t kSendBatchLimit = 64;

// The largest datagram a read delivers; a longer one is a read error.
inline constexpr std::size_t kMaxDatagram = 1500;
// The largest datagram of a link with jumbo frames (multicast DNS allows
// messages this long). A read into a buffer of this size delivers any such
// datagram whole.
inline constexpr std::size_t kMaxJumboDatagram = 9000;
// A join or bind that names an interface the system does not have fails
// with this text.
inline constexpr std::string_view kNoSuchDevice = "setsockopt: no such device";
// The read error of a datagram longer than the data buffer.
inline constexpr std::string_view kDatagramTooLong = "message too long";
// Every use of a socket after Stop fails with this text.
inline constexpr std::string_view kClosedConnection = "use of closed network connection";
// A send to an address that is not IPv4 fails with this text.
inline constexpr std::string_view kUnsupportedFamily = "sendto: address family not supported by protocol";

// Batch receive. A batch is the caller's: each entry names the buffer its
// datagram is read into and gets what came, so a read allocates nothing.
//
// Datagrams a host batch receive takes from the system in one call.
inline constexpr std::size_t kReceiveBatchLimit = 64;

// One datagram of a batch receive. A datagram longer than `data` fills it
// and is still delivered: `size` keeps its full length.
struct IncomingDatagram {
  std::span<std::uint8_t> data{};  // the caller's buffer
  std::size_t size = 0;            // the datagram's full length
  UdpAddress source{};
  // With packet_info: the address the datagram was sent to and the index
  // of the interface it came in on (0 when unknown).
  IPAddress destination{};
  int interface_index = 0;
  // With kernel_timestamps: CLOCK_REALTIME nanoseconds at which the kernel
  // received it.
  std::optional<std::int64_t> kernel_realtime_ns{};

  bool Truncated() const { return size > data.size(); }
};

// Whether a batch receive waits for a first datagram (then takes what else
// is already there) or only takes what is already there.
enum class ReceiveWait { kForOne, kNone };

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  virtual std::uint16_t LocalPort() const = 0;
  // Joins the group on the system's default multicast interface.
  virtual base::Status JoinMulticast(const IPAddress& group) = 0;
  // Joins the group on the named interface only. The host's sockets then
  // hear the group from the interfaces they joined it on, not from the
  // ones other sockets of the host joined it on; an unknown name fails
  // with kNoSuchDevice. A network without interfaces of its own (the
  // in-memory one) joins as JoinMulticast does.
  virtual base::Status JoinMulticastOn(const IPAddress& group, const std::string& interface);
  // Waits for one datagram. A datagram longer than `data` fails with
  // kDatagramTooLong; an empty one is delivered with size 0. After Stop it
  // fails at once and Stopped() is true.
  virtual base::Result<ReceivedDatagram> Receive(std::span<std::uint8_t> data, std::span<std::uint8_t> control) = 0;
  virtual base::Status SendTo(std::span<const std::uint8_t> data, const UdpAddress& to,
                              const SendFrom& from = {}) = 0;
  // Sends one datagram as SendTo does and, on a socket bound with
  // transmit_timestamps, waits up to kTransmitStampWait for the kernel's
  // transmit time of this very datagram. Only such a send, and a batch
  // datagram marked `stamp`, asks for one: SendTo and unmarked datagrams
  // leave nothing to collect. No
  // time (a system that does not report it, no report in time, a failed
  // send) leaves kernel_realtime_ns empty. Stamped sends from several
  // tasks take turns.
  virtual StampedSend SendStamped(std::span<const std::uint8_t> data, const UdpAddress& to);
  // Sends the datagrams in order until one fails (see BatchSendResult).
  // The host's sockets hand them to the system kSendBatchLimit at a time;
  // nothing is allocated per datagram. A socket without transmit stamps
  // sends marked datagrams as any other.
  virtual BatchSendResult SendBatch(std::span<const OutgoingDatagram> batch);
  // Reads datagrams into the batch's entries, in arrival order, and returns
  // how many it filled: at least one with kForOne (it waits for it), maybe
  // none with kNone, none for an empty batch. After Stop it fails at once
  // and Stopped() is true.
  // The host's sockets read up to kReceiveBatchLimit per system call; a
  // socket that reads one at a time (the default) takes one datagram per
  // call and nothing without waiting, and fails on a datagram longer than
  // the first entry's buffer as Receive does.
  virtual base::Result<std::size_t> ReceiveBatch(std::span<IncomingDatagram> batch,
                                                 ReceiveWait wait = ReceiveWait::kForOne);
  // Waits until a datagram or a transmit stamp is there, or `timeout`
  // passed (both false; a negative timeout waits without one), or Stop
  // (fails, Stopped() true). A socket that reports no stamps answers
  // "datagram" at once and lets Receive wait. While a stamped send (or a
  // batch with marked datagrams) runs on a host socket, this wait does not
  // watch the socket: a waiter woken by the kernel's stamp report, which
  // comes while the frame is still on its way out, would delay that frame
  // by the wake-up. The sender reads the reports itself when its send
  // returns and wakes this wait for the stamps that are not its own; a
  // datagram that came meanwhile wakes it then. A task blocked in Receive
  // or ReceiveBatch on a stamping socket is still woken by the reports.
  virtual base::Result<ReadyFor> WaitReady(std::chrono::milliseconds timeout);
  // Ends the WaitReady waiting now (or else the next one) at once, with
  // what the socket holds then, as if its time-out passed: for a reader
  // that waits without one and must look again. Callable from any task.
  virtual void WakeReady() {}
  // Moves transmit stamps of batch sends into `out`, oldest first, without
  // waiting; returns how many. A stamp waited for by SendStamped is not
  // among them. Unclaimed stamps are kept for a while only: past
  // kMostKeptTransmitStamps the oldest go.
  virtual std::size_t TakeTransmitStamps(std::span<TransmitStamp> out);
  // Wakes a blocked Receive; callable from any task, any number of times.
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
};

class UdpNetwork {
 public:
  virtual ~UdpNetwork() = default;
  // A bound socket; the error names what failed (e.g. "bind: address
  // already in use"). Another socket on the same port fails to bind,
  // unless both ask for reuse_address.
  virtual base::Result<std::unique_ptr<UdpSocket>> Bind(const UdpSocketOptions& options) = 0;
};

// The host's sockets.
class PosixUdpNetwork final : public UdpNetwork {
 public:
  base::Result<std::unique_ptr<UdpSocket>> Bind(const UdpSocketOptions& options) override;
};

// Sends every datagram of the batch, in order, going on past failures;
// `failed` hears each datagram that did not go out (its index and error).
// Returns how many went out.
// `sent` hears each run of datagrams that went out, with the key of its
// first stamped one.
std::size_t SendEach(UdpSocket& socket, std::span<const OutgoingDatagram> batch,
                     const std::function<void(std::size_t index, std::string_view error)>& failed = {},
                     const std::function<void(std::span<const OutgoingDatagram> sent, std::uint32_t first_stamp_key)>&
                         sent = {});

// The process's host network, made once and never destroyed.
UdpNetwork& HostUdpNetwork();

// CLOCK_REALTIME now, in nanoseconds: the clock that the kernel's receive
// and transmit stamps (kernel_realtime_ns) are read on.
std::int64_t KernelStampClockNs();

// An IP literal as it is, else the first IPv4 address the system's
// resolver gives for the name. Errors read like Go's: "lookup x: no such
// host".
base::Result<IPAddress> ResolveIP(std::string_view host);

}  // namespace velkarin::platform
