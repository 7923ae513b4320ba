#pragma once
// The PTP engine's UDP transport: a PTPSocket listens on one port on every
// IPv4 address, joins the PTP multicast groups, and its receive task hands
// each datagram as a MessageData to one queue. Port instances send through
// it with WriteMessage. A global socket that cannot be bound or a group
// that cannot be joined ends the process (status -1) after its Error line;
// a socket of one interface (NewInterfaceSocket) reports it instead.
//
// Datagrams sent marked `stamp` (Sync and Pdelay_Resp of a master side)
// come back once the kernel stamped their transmission: a MessageData with
// MsgQueue 1 holding the datagram, its transmit time as AppTimestamp and
// its destination as the IPv4 header's, to the sender's ReportSink or else
// to the report queue. The socket's own multicasts are not looped back to
// this host.
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "core/logging/logger.h"
#include "platform/net_interfaces.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/message_data.h"
#include "ptp/sockets/receive_buffers.h"
#include "ptp/sockets/transmit_records.h"

namespace velkarin::ptp {

inline constexpr std::uint16_t kEventPort = 319;
inline constexpr std::uint16_t kGeneralPort = 320;
inline const platform::IPAddress kPTPMulticastGroup = platform::IPAddress::V4(224, 0, 1, 129);
inline const platform::IPAddress kPTPPeerDelayGroup = platform::IPAddress::V4(224, 0, 0, 107);

// What a socket needs from the platform: the network, the precise clock
// that stamps each datagram, and the kernel's real-time clock that its
// receive stamps are read on.
struct SocketEnvironment {
  platform::UdpNetwork* network = nullptr;  // null: the host's network
  std::function<base::WallTime()> precise_time{};  // empty: the process's precise clock
  std::function<std::int64_t()> realtime_ns{};     // empty: CLOCK_REALTIME
};

// The precise time and CLOCK_REALTIME read together. A preemption between
// the two readings would shift every arrival time by its length (tens of
// microseconds on a busy host), so the precise reading is bracketed by two
// real-time readings whose midpoint is used, and it is taken again, at most
// kClockReadAttempts times in all, while the bracket is wider than a clean
// read takes. On a busy host several reads in a row can be preempted; each
// costs well under a microsecond when it is not.
struct ClockReadings {
  base::WallTime precise;
  std::int64_t realtime_ns = 0;
};
inline constexpr std::int64_t kCleanClockReadNs = 10'000;
inline constexpr int kClockReadAttempts = 8;
ClockReadings ReadClocksTogether(const std::function<base::WallTime()>& precise_time,
                                 const std::function<std::int64_t()>& realtime_ns);

// A kernel stamp (CLOCK_REALTIME nanoseconds) on the precise clock: the
// precise reading less the time since the stamp (the real-time reading
// less the stamp). None when that time is below 0 or over 1 s, as a step
// of the host clock gives.
std::optional<base::WallTime> KernelStampTime(const ClockReadings& now, std::int64_t kernel_stamp_ns);

// The receive time of a datagram: its kernel stamp on the precise clock,
// with the readings taken after the read; the precise reading itself when
// there is no stamp or it cannot be used.
base::WallTime ArrivalTime(base::WallTime read_at, std::optional<std::int64_t> kernel_stamp_ns,
                           std::int64_t realtime_now_ns);

using MessageDataQueue = base::Channel<MessageData>;

class PTPSocket {
 public:
  // Makes, binds and joins; logs "setting up..." and each step. Does not
  // return when a step fails: the process ends with status -1.
  // With share_port the port is shared with interface-bound sockets of
  // this agent (NewInterfaceSocket), and each datagram carries the index of
  // the interface it came in on and, as its IPv4 header, its source and
  // destination.
  static std::unique_ptr<PTPSocket> NewGeneralSocket(std::uint16_t port, std::stop_token done,
                                                     MessageDataQueue* queue, bool enable_multicast,
                                                     bool enable_peer_delay_multicast,
                                                     SocketEnvironment env = {}, bool share_port = false);
  // A socket of one interface: bound to it, joined to 224.0.1.129 (and
  // 224.0.0.107 with the flag) on it alone, its multicasts leaving by it.
  // Every datagram it delivers, own transmissions too, carries the
  // interface's name and index and IfaceSpecificSocket. Logs as the global
  // socket does; a step that fails is logged as there and returned as the
  // error, and the process goes on.
  static base::Result<std::unique_ptr<PTPSocket>> NewInterfaceSocket(std::uint16_t port,
                                                                     const platform::NetInterface& iface,
                                                                     std::stop_token done, MessageDataQueue* queue,
                                                                     bool enable_peer_delay_multicast,
                                                                     SocketEnvironment env = {});
  ~PTPSocket();
  PTPSocket(const PTPSocket&) = delete;
  PTPSocket& operator=(const PTPSocket&) = delete;

  // Starts the receive task and returns. It ends when done fires, also
  // while it waits for a datagram or for the queue.
  void RunSocket();
  // The agent's own transmissions, back with their stamps, go to `reports`
  // instead of the queue of received datagrams, so that a flood of those
  // never stands between a Sync and its Follow_Up. Before RunSocket.
  void SendReportsTo(MessageDataQueue* reports) { reports_ = reports; }
  // Sends one datagram; a send error is not reported (the exchange that
  // needed it recovers by its own time-outs). The integer is unused here.
  void WriteMessage(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to, int unused = 0);
  // Sends one datagram like WriteMessage and answers when the kernel sent
  // it, on the precise clock, as the receive side pairs the two clocks.
  // None when the platform gave no transmit stamp (the caller keeps its
  // own reading) or the send failed. Waits at most
  // platform::kTransmitStampWait for the stamp.
  std::optional<base::WallTime> WriteStampedMessage(std::span<const std::uint8_t> bytes,
                                                    const platform::UdpAddress& to);
  // Sends the datagrams in order, as WriteMessage would each, in as few
  // system calls as the platform allows; one that fails does not stop the
  // rest. Those marked `stamp` come back with their transmit time, to the
  // route's sink when it names one, else to the report queue; each whose
  // stamp is lost (displaced by newer ones, not come within
  // TransmitRecords::kForgetAfter, or unusable) adds one to the route's
  // counter.
  void WriteMessages(std::span<const platform::OutgoingDatagram> batch, const StampRoute& route = {});
  // Sends one datagram marked `stamp`, as WriteMessages would.
  void WriteMarkedMessage(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to,
                          const StampRoute& route = {});
  // Own transmissions of every sender whose stamp was lost.
  std::uint64_t LostTransmitStamps() const { return lost_stamps_.load(); }
  // The buffers the reader copies datagrams into (see ReceiveBuffers).
  const ReceiveBuffers& Buffers() const { return *buffers_; }

  // Datagrams whose two buffers (bytes, ancillary data) the pool keeps:
  // the controller's queue and what the port instances hold besides.
  static constexpr std::size_t kKeptDatagrams = 64;

  std::uint16_t Port() const { return port_; }
  const core::Logger& GetLogger() const { return logger_; }

 private:
  PTPSocket(std::uint16_t port, std::stop_token done, MessageDataQueue* queue, SocketEnvironment env);
  platform::UdpSocketOptions Options() const;
  base::Status SetUp(const platform::UdpSocketOptions& options, bool enable_multicast,
                     bool enable_peer_delay_multicast);
  base::Status Join(const platform::IPAddress& group, std::string_view what);
  // The port and, on an interface's socket, the interface.
  void Label(MessageData& message) const;
  void Receive(std::stop_token done);
  // Hands the own transmissions whose stamps came to their senders; false
  // when the task is to end.
  bool DeliverStamps(std::stop_token own);
  // Hands returned_ over, each run of one sink in one call; false when
  // the task is to end.
  bool HandReturned(std::stop_token own);
  bool ReceiveOne(std::stop_token own, std::span<std::uint8_t> data, std::span<std::uint8_t> oob);
  // An own transmission whose stamp came, as its port instance gets it.
  void FileReturned(TransmitRecords::Record& record, base::WallTime sent_at);

  const std::uint16_t port_;
  std::stop_token done_;
  MessageDataQueue* queue_;
  MessageDataQueue* reports_;  // queue_ unless SendReportsTo named another
  SocketEnvironment env_;
  core::Logger logger_;
  struct BoundInterface {
    std::string name;  // empty: every interface
    std::uint32_t index = 0;
  } iface_;
  bool packet_info_ = false;
  std::unique_ptr<platform::UdpSocket> socket_;
  // Filed by the senders and taken by the receive task, under records_mu_,
  // which a sender holds across its send so a stamp never comes before
  // its record.
  std::mutex records_mu_;
  TransmitRecords records_;
  // The reader waits with no time-out (it awaited no stamp when it began):
  // a sender that files a record wakes it, so that a stamp that never
  // comes is still forgotten in time. Under records_mu_.
  bool reader_unbounded_ = false;
  TransmitRecords::Clock::time_point next_expiry_{};
  std::atomic<std::uint64_t> lost_stamps_{0};
  const std::shared_ptr<ReceiveBuffers> buffers_ = ReceiveBuffers::Make(2 * kKeptDatagrams);
  // The receive task's: own transmissions taken under records_mu_ and
  // handed over after it, each to the sink beside it (none: the report
  // queue); kept so that taking allocates nothing.
  std::vector<MessageData> returned_;
  std::vector<std::shared_ptr<ReportSink>> returnedTo_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  std::jthread task_;
};

// "PTP/UDPSocket/" and "Event", "General" or "Unknown".
std::string SocketLoggerName(std::uint16_t port);

struct PTPSockets {
  PTPSocket* General = nullptr;  // port 320
  PTPSocket* Event = nullptr;    // port 319
};

// A port instance's send addresses.
struct Destinations {
  platform::UdpAddress Event{};
  platform::UdpAddress General{};

  // Mode 1 multicast, 2 unicast and 3 hybrid to the address, 4 peer-delay
  // multicast; the result is the unicast flag. Errors: "Mode is unknown:
  // invalid", "Could not set destination address: <resolver error>".
  base::Result<bool> Set(int mode, std::string_view address, std::string_view zone);
};

// A port instance's queues: the agent's done, the inbox of Messages and
// the lane of its own transmissions back from the error queue. Those are
// kept apart so that a flood of received datagrams, which fills the inbox,
// never crowds out a stamp whose Follow_Up a served client waits for.
struct Channels {
  std::stop_token Done{};
  std::shared_ptr<base::Channel<Message>> MsgChannel{};
  std::shared_ptr<base::Channel<Message>> ReportChannel{};
};

// DiffServ class name -> code point ("ef" 46). The sockets here do not mark
// their traffic, so nothing reads it yet.
std::optional<int> DSCPCodePoint(std::string_view name);

// The layer-2 socket: absent on this platform, so it does nothing.
class RawPTPSocket {
 public:
  void RunSocket() {}
  void SendMessages(std::span<const std::uint8_t>, std::span<const std::uint8_t>) {}
};

}  // namespace velkarin::ptp
