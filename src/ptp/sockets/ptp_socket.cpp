#include "ptp/sockets/ptp_socket.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "base/bracketed_read.h"
#include "base/exit_hook.h"
#include "base/int128.h"
#include "discipline/adjusttime/adjusttime.h"

namespace velkarin::ptp {

std::string SocketLoggerName(std::uint16_t port) {
  const char* kind = port == kEventPort ? "Event" : port == kGeneralPort ? "General" : "Unknown";
  return std::string("PTP/UDPSocket/") + kind;
}

PTPSocket::PTPSocket(std::uint16_t port, std::stop_token done, MessageDataQueue* queue, SocketEnvironment env)
    : port_(port),
      done_(std::move(done)),
      queue_(queue),
      reports_(queue),
      env_(std::move(env)),
      logger_(SocketLoggerName(port)) {
  if (env_.network == nullptr) env_.network = &platform::HostUdpNetwork();
  if (!env_.precise_time) env_.precise_time = [] { return discipline::adjusttime::GetPreciseTime(); };
  if (!env_.realtime_ns) {
    env_.realtime_ns = [] {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    };
  }
}

std::unique_ptr<PTPSocket> PTPSocket::NewGeneralSocket(std::uint16_t port, std::stop_token done,
                                                       MessageDataQueue* queue, bool enable_multicast,
                                                       bool enable_peer_delay_multicast, SocketEnvironment env,
                                                       bool share_port) {
  std::unique_ptr<PTPSocket> socket(new PTPSocket(port, std::move(done), queue, std::move(env)));
  socket->logger_.Info("setting up...");
  platform::UdpSocketOptions options = socket->Options();
  // The interface-bound sockets of the same port are told apart from this
  // one by the interface each datagram came in on.
  options.reuse_address = share_port;
  options.packet_info = share_port;
  if (!socket->SetUp(options, enable_multicast, enable_peer_delay_multicast).ok()) base::Exit(-1);
  return socket;
}

base::Result<std::unique_ptr<PTPSocket>> PTPSocket::NewInterfaceSocket(std::uint16_t port,
                                                                     const platform::NetInterface& iface,
                                                                     std::stop_token done, MessageDataQueue* queue,
                                                                     bool enable_peer_delay_multicast,
                                                                     SocketEnvironment env) {
  std::unique_ptr<PTPSocket> socket(new PTPSocket(port, std::move(done), queue, std::move(env)));
  socket->iface_ = {iface.name, static_cast<std::uint32_t>(iface.index)};
  socket->logger_.Info("setting up...");
  platform::UdpSocketOptions options = socket->Options();
  options.bind_device = iface.name;
  options.multicast_interface = iface.name;
  options.reuse_address = true;
  options.packet_info = true;
  if (auto set = socket->SetUp(options, true, enable_peer_delay_multicast); !set.ok()) {
    return base::MakeError(set.error());
  }
  return socket;
}

platform::UdpSocketOptions PTPSocket::Options() const {
  // A master side of many unicast clients takes bursts of Signalling (a
  // load of clients cancelling at once) and of Delay_Reqs; the system's
  // default buffer holds a few hundred small datagrams and drops the rest
  // before they are read. The stamps of its own Syncs wait in the same
  // buffer: with sixteen thousand clients answering one Sync burst, 4 MB
  // lost stamps.
  constexpr std::size_t kReceiveBuffer = 16 << 20;
  return {.port = port_,
          .kernel_timestamps = true,
          .transmit_timestamps = true,
          .receive_buffer = kReceiveBuffer,
          // An own multicast handed back would reach the agent before the
          // frame leaves, delaying the frame; the own sends that matter come
          // back with their stamps instead.
          .multicast_loop = false};
}

base::Status PTPSocket::SetUp(const platform::UdpSocketOptions& options, bool enable_multicast,
                              bool enable_peer_delay_multicast) {
  auto bound = env_.network->Bind(options);
  if (!bound.ok()) {
    const std::string line = "Unable to create UDP unicast udp_socket on port " + std::to_string(port_);
    logger_.Error(line);
    return base::MakeError(line + ": " + bound.error());
  }
  socket_ = std::move(bound).value();
  packet_info_ = options.packet_info;
  logger_.Info("Successfully bound UDP unicast udp_socket on port " + std::to_string(port_));
  if (enable_multicast) {
    if (auto joined = Join(kPTPMulticastGroup, "multicast group "); !joined.ok()) return joined;
  }
  if (enable_peer_delay_multicast) return Join(kPTPPeerDelayGroup, "peer delay multicast group ");
  return {};
}

base::Status PTPSocket::Join(const platform::IPAddress& group, std::string_view what) {
  // A socket of one interface hears the group from that interface only.
  auto joined = iface_.name.empty() ? socket_->JoinMulticast(group) : socket_->JoinMulticastOn(group, iface_.name);
  if (!joined.ok()) {
    const std::string line = "Unable to join " + std::string(what) + group.String() + ". Error: " + joined.error();
    logger_.Error(line);
    return base::MakeError(line);
  }
  logger_.Info("Successfully joined " + std::string(what) + group.String());
  return {};
}

void PTPSocket::Label(MessageData& message) const {
  message.Port = port_;
  if (iface_.name.empty()) return;
  message.CMsgData.Ifname = iface_.name;
  message.CMsgData.IfIndex = iface_.index;
  message.CMsgData.IfaceSpecificSocket = true;
}

PTPSocket::~PTPSocket() {
  wake_.reset();
  if (task_.joinable()) {
    task_.request_stop();
    socket_->Stop();
    task_.join();
  }
}

void PTPSocket::RunSocket() {
  task_ = std::jthread([this](std::stop_token own) { Receive(std::move(own)); });
  // Shutdown must not wait for one more datagram: done wakes the read.
  wake_.emplace(done_, std::function<void()>([this] {
                  task_.request_stop();
                  socket_->Stop();
                }));
}

void PTPSocket::WriteMessage(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to, int) {
  (void)socket_->SendTo(bytes, to);
}

std::optional<base::WallTime> PTPSocket::WriteStampedMessage(std::span<const std::uint8_t> bytes,
                                                             const platform::UdpAddress& to) {
  const platform::StampedSend sent = socket_->SendStamped(bytes, to);
  if (!sent.status.ok() || !sent.kernel_realtime_ns) return std::nullopt;
  return KernelStampTime(ReadClocksTogether(env_.precise_time, env_.realtime_ns), *sent.kernel_realtime_ns);
}

void PTPSocket::WriteMessages(std::span<const platform::OutgoingDatagram> batch, const StampRoute& route) {
  const bool stamped =
      std::any_of(batch.begin(), batch.end(), [](const platform::OutgoingDatagram& d) { return d.stamp; });
  if (!stamped) {
    (void)platform::SendEach(*socket_, batch);
    return;
  }
  std::lock_guard lock(records_mu_);
  (void)platform::SendEach(*socket_, batch, {},
                           [&](std::span<const platform::OutgoingDatagram> sent, std::uint32_t first_key) {
                             lost_stamps_ += records_.Add(sent, first_key, TransmitRecords::Clock::now(), route);
                           });
  if (reader_unbounded_ && records_.Waiting() > 0) {
    reader_unbounded_ = false;
    socket_->WakeReady();
  }
}

void PTPSocket::WriteMarkedMessage(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to,
                                   const StampRoute& route) {
  const platform::OutgoingDatagram datagram{bytes, to, {}, true};
  WriteMessages(std::span(&datagram, 1), route);
}

bool PTPSocket::DeliverStamps(std::stop_token own) {
  std::array<platform::TransmitStamp, 64> stamps{};
  if (returned_.capacity() < stamps.size()) {
    returned_.reserve(stamps.size());
    returnedTo_.reserve(stamps.size());
  }
  std::size_t taken = 0;
  do {
    {
      std::lock_guard lock(records_mu_);
      taken = socket_->TakeTransmitStamps(stamps);
      const ClockReadings now = ReadClocksTogether(env_.precise_time, env_.realtime_ns);
      for (std::size_t i = 0; i < taken; ++i) {
        auto record = records_.Take(stamps[i]);
        if (!record) continue;
        const auto at = KernelStampTime(now, stamps[i].realtime_ns);
        if (!at) {
          ++lost_stamps_;
          CountLostStamp(record->route.lost);
          continue;
        }
        FileReturned(*record, *at);
      }
    }
    if (!HandReturned(own)) return false;
  } while (taken == stamps.size());
  return true;
}

bool PTPSocket::HandReturned(std::stop_token own) {
  bool sent = true;
  for (std::size_t first = 0; first < returned_.size();) {
    std::size_t end = first + 1;
    while (end < returned_.size() && returnedTo_[end] == returnedTo_[first]) ++end;
    if (returnedTo_[first]) {
      returnedTo_[first]->Take(std::span(returned_).subspan(first, end - first));
    } else {
      for (std::size_t i = first; i < end; ++i) sent = sent && reports_->Send(std::move(returned_[i]), own);
    }
    first = end;
  }
  returned_.clear();
  returnedTo_.clear();
  return sent;
}

void PTPSocket::FileReturned(TransmitRecords::Record& record, base::WallTime sent_at) {
  MessageData& message = returned_.emplace_back();
  returnedTo_.push_back(std::move(record.route.sink));
  buffers_->Fill(message.DataBuffer, record.Datagram());
  message.CMsgData.AppTimestamp = sent_at;
  message.IPv4Header = IPHeader{{}, record.to.ip};
  Label(message);
  message.MsgQueue = 1;
}

void PTPSocket::Receive(std::stop_token own) {
  // How long the reader waits before it looks for stamps that never came.
  // With none awaited it waits for a datagram or a stamp alone, so an idle
  // socket does not wake four times a second for nothing.
  constexpr std::chrono::milliseconds kExpiryPeriod{250};
  constexpr std::chrono::milliseconds kNoDeadline{-1};
  std::array<std::uint8_t, platform::kMaxDatagram> data{};
  std::array<std::uint8_t, platform::kMaxDatagram> oob{};
  while (!own.stop_requested() && !done_.stop_requested()) {
    bool awaiting = false;
    {
      std::lock_guard lock(records_mu_);
      awaiting = records_.Waiting() > 0;
      reader_unbounded_ = !awaiting;
    }
    auto ready = socket_->WaitReady(awaiting ? kExpiryPeriod : kNoDeadline);
    if (!ready.ok()) {
      if (socket_->Stopped()) break;
      core::LimitedError(logger_, "UDPSocket error: {}", ready.error());
      continue;
    }
    if (ready->stamps && !DeliverStamps(own)) break;
    if (const auto now = TransmitRecords::Clock::now(); now >= next_expiry_) {
      std::lock_guard lock(records_mu_);
      lost_stamps_ += records_.Expire(now);
      next_expiry_ = now + kExpiryPeriod;
    }
    if (ready->datagram && !ReceiveOne(own, data, oob)) break;
  }
  logger_.Info("UDPSocket loop existing");
}

bool PTPSocket::ReceiveOne(std::stop_token own, std::span<std::uint8_t> data, std::span<std::uint8_t> oob) {
  auto got = socket_->Receive(data, oob);
  const ClockReadings now = ReadClocksTogether(env_.precise_time, env_.realtime_ns);
  if (!got.ok()) {
    if (socket_->Stopped()) return false;
    core::LimitedError(logger_, "UDPSocket error: {}", got.error());
    return true;
  }
  if (got->size == 0) return true;
  MessageData message;
  message.SourceIPAddr = got->source;
  buffers_->Fill(message.DataBuffer, data.first(got->size));
  if (got->control_size > 0) buffers_->Fill(message.OOBBuffer, oob.first(got->control_size));
  message.CMsgData.AppTimestamp = ArrivalTime(now.precise, got->kernel_realtime_ns, now.realtime_ns);
  if (packet_info_) {
    // Where it came in and what it was sent to: the controller leaves a
    // multicast that an interface's own socket also heard to that socket.
    message.IPv4Header = IPHeader{got->source.ip, got->destination};
    message.CMsgData.IfIndex = static_cast<std::uint32_t>(got->interface_index);
  }
  Label(message);
  return queue_->Send(std::move(message), own);
}

ClockReadings ReadClocksTogether(const std::function<base::WallTime()>& precise_time,
                                 const std::function<std::int64_t()>& realtime_ns) {
  const auto read = base::ReadBracketed(precise_time, realtime_ns, kClockReadAttempts, kCleanClockReadNs);
  return {read.inner, read.middle_ns};
}

std::optional<base::WallTime> KernelStampTime(const ClockReadings& now, std::int64_t kernel_stamp_ns) {
  // Both readings come from outside: subtract in 128 bits.
  const base::Int128 since = static_cast<base::Int128>(now.realtime_ns) - kernel_stamp_ns;
  if (since < 0 || since > 1'000'000'000) return std::nullopt;
  return base::WallTime::FromUnixNanos(now.precise.UnixNanos() - static_cast<std::int64_t>(since));
}

base::WallTime ArrivalTime(base::WallTime read_at, std::optional<std::int64_t> kernel_stamp_ns,
                           std::int64_t realtime_now_ns) {
  if (!kernel_stamp_ns) return read_at;
  return KernelStampTime({read_at, realtime_now_ns}, *kernel_stamp_ns).value_or(read_at);
}

base::Result<bool> Destinations::Set(int mode, std::string_view address, std::string_view zone) {
  platform::IPAddress ip;
  bool unicast = false;
  switch (mode) {
    case 1:
      ip = kPTPMulticastGroup;
      break;
    case 2:
    case 3: {
      auto resolved = platform::ResolveIP(address);
      if (!resolved.ok()) return base::MakeError("Could not set destination address: " + resolved.error());
      ip = *resolved;
      unicast = true;
      break;
    }
    case 4:
      ip = kPTPPeerDelayGroup;
      break;
    default:
      return base::MakeError("Mode is unknown: invalid");
  }
  Event = {ip, kEventPort, std::string(zone)};
  General = {ip, kGeneralPort, std::string(zone)};
  return unicast;
}

std::optional<int> DSCPCodePoint(std::string_view name) {
  static const std::map<std::string_view, int> kTable = {
      {"default", 0}, {"cs1", 8},   {"af11", 10}, {"af12", 12}, {"af13", 14}, {"cs2", 16}, {"af21", 18},
      {"af22", 20},   {"af23", 22}, {"cs3", 24},  {"af31", 26}, {"af32", 28}, {"af33", 30}, {"cs4", 32},
      {"af41", 34},   {"af42", 36}, {"af43", 38}, {"cs5", 40},  {"ef", 46},   {"cs6", 48},  {"cs7", 56},
  };
  auto it = kTable.find(name);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

std::optional<platform::IPAddress> Message::GetSrcNetIP() const {
  if (!Data.SourceIPAddr) return std::nullopt;
  const platform::IPAddress& ip = Data.SourceIPAddr->ip;
  if (ip.IsV4() && ip.V4Bytes() == std::array<std::uint8_t, 4>{127, 0, 0, 1}) {
    if (Data.IPv4Header) return Data.IPv4Header->Src;
    if (Data.IPv6Header) return Data.IPv6Header->Src;
  }
  return ip;
}

}  // namespace velkarin::ptp
