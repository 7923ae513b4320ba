#include "ntp/server_socket.h"

#include <fmt/format.h>

#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ntp {

namespace {

// Room for bursts of many clients; the system caps it at its maximum.
constexpr std::size_t kReceiveBuffer = 4 << 20;

// The server's batches over a platform socket. The entries of a read and
// of a send are kept here and only pointed at the batch's buffers, so a
// request and its reply cost no allocation.
class PlatformServerSocket final : public ServerSocket {
 public:
  PlatformServerSocket(std::unique_ptr<platform::UdpSocket> udp, PreciseClock clock, KernelStampClock kernel_clock)
      : udp_(std::move(udp)), clock_(std::move(clock)), kernel_clock_(std::move(kernel_clock)) {}

  bool Receive(DatagramBatch& batch, std::stop_token stop) override {
    batch.count = 0;
    // The server reads until it stops, so a stop ends the socket for good;
    // stopping wakes the read.
    std::stop_callback on_stop(stop, [this] { udp_->Stop(); });
    if (stop.stop_requested()) return false;
    for (std::size_t i = 0; i < kBatchSize; ++i) incoming_[i].data = batch.datagrams[i].bytes;
    // Under load datagrams are already waiting and the read takes them all
    // at once; it waits only when there is nothing.
    auto read = udp_->ReceiveBatch(incoming_, platform::ReceiveWait::kForOne);
    // One pair of readings puts every stamp of the batch on the precise
    // clock.
    const ptp::ClockReadings now = ptp::ReadClocksTogether(clock_, kernel_clock_);
    if (!read.ok() || *read == 0) return false;
    for (std::size_t i = 0; i < *read; ++i) Fill(incoming_[i], batch.datagrams[i], now);
    batch.count = *read;
    return true;
  }

  // Called by the reading task before it reads, so it shares the entries.
  void Discard() override {
    for (auto& entry : incoming_) entry.data = scratch_;
    for (;;) {
      auto read = udp_->ReceiveBatch(incoming_, platform::ReceiveWait::kNone);
      if (!read.ok() || *read == 0) return;
    }
  }

  void Send(DatagramBatch& batch, const BeforeSend& before_send) override {
    std::size_t count = 0;
    for (std::size_t i = 0; i < batch.count; ++i) {
      ServerDatagram& d = batch.datagrams[i];
      if (!d.answer) continue;
      replies_[count] = &d;
      platform::OutgoingDatagram& out = outgoing_[count++];
      out.data = d.reply;
      out.to = d.peer;
      // A connected client takes a reply only from the address it asked.
      out.from.source = d.local.IsUnspecified() ? platform::IPAddress{} : d.local;
    }
    for (std::size_t from = 0; from < count; from += kSendGroup) {
      const std::size_t n = std::min(kSendGroup, count - from);
      for (std::size_t i = from; i < from + n; ++i) before_send(*replies_[i]);
      // A reply that cannot go is dropped; the rest still go.
      platform::SendEach(*udp_, std::span(outgoing_.data() + from, n));
    }
  }

 private:
  static void Fill(const platform::IncomingDatagram& in, ServerDatagram& d, const ptp::ClockReadings& now) {
    d.size = in.size;
    d.peer = in.source;
    d.local = in.destination;
    d.ReceiveTime = ptp::ArrivalTime(now.precise, in.kernel_realtime_ns, now.realtime_ns);
    d.answer = false;
  }

  std::unique_ptr<platform::UdpSocket> udp_;
  PreciseClock clock_;
  KernelStampClock kernel_clock_;
  std::array<platform::IncomingDatagram, kBatchSize> incoming_{};
  std::array<platform::OutgoingDatagram, kBatchSize> outgoing_{};
  std::array<ServerDatagram*, kBatchSize> replies_{};
  std::array<std::uint8_t, kPacketSize> scratch_{};
};

}  // namespace

base::Result<std::unique_ptr<ServerSocket>> OpenServerSocket(platform::UdpNetwork& network, const std::string& ifname,
                                                             int port, PreciseClock clock,
                                                             KernelStampClock kernel_clock) {
  if (port < 0 || port > 0xFFFF) return base::MakeError(fmt::format("listen udp 0.0.0.0:{}: invalid port", port));
  platform::UdpSocketOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.bind_device = ifname;
  options.packet_info = true;
  options.kernel_timestamps = true;
  options.receive_buffer = kReceiveBuffer;
  auto udp = network.Bind(options);
  if (!udp.ok()) return base::MakeError(fmt::format("listen udp 0.0.0.0:{}: {}", port, udp.error()));
  return std::unique_ptr<ServerSocket>(
      std::make_unique<PlatformServerSocket>(std::move(*udp), std::move(clock), std::move(kernel_clock)));
}

base::Result<std::unique_ptr<ServerSocket>> OpenServerSocket(const std::string& ifname, int port, PreciseClock clock) {
  return OpenServerSocket(platform::HostUdpNetwork(), ifname, port, std::move(clock));
}

}  // namespace velkarin::ntp
