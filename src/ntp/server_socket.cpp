#include "ntp/server_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace velkarin::ntp {

namespace {

constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in_pktinfo));

class UdpServerSocket final : public ServerSocket {
 public:
  UdpServerSocket(int fd, PreciseClock clock) : fd_(fd), clock_(std::move(clock)) { Prepare(); }
  ~UdpServerSocket() override {
    ::close(fd_);
    ::close(wake_);
  }

  bool Receive(DatagramBatch& batch, std::stop_token stop) override {
    batch.count = 0;
    // The stop callback writes the event descriptor, which ends the poll.
    std::stop_callback on_stop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    });
    for (;;) {
      if (stop.stop_requested()) return false;
      // Under load datagrams are already waiting: read first, wait only
      // when there is nothing.
      PointAt(batch);
      const int n = ::recvmmsg(fd_, headers_.data(), kBatchSize, MSG_DONTWAIT, nullptr);
      const base::WallTime now = clock_();
      if (n > 0) {
        for (int i = 0; i < n; ++i) Fill(batch.datagrams[i], i, now);
        batch.count = static_cast<std::size_t>(n);
        return true;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      }
    }
  }

  void Discard() override {
    std::uint8_t scratch[kPacketSize];
    while (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
  }

  void Send(const DatagramBatch& batch) override {
    unsigned count = 0;
    for (std::size_t i = 0; i < batch.count; ++i) {
      const ServerDatagram& d = batch.datagrams[i];
      if (!d.answer) continue;
      SetReply(count++, d);
    }
    unsigned sent = 0;
    while (sent < count) {
      const int n = ::sendmmsg(fd_, send_headers_.data() + sent, count - sent, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ++sent;  // a reply that cannot go is dropped, the rest still go
        continue;
      }
      sent += static_cast<unsigned>(n);
    }
  }

 private:
  // The reads go straight into the batch's buffers.
  void PointAt(DatagramBatch& batch) {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      iov_[i] = {batch.datagrams[i].bytes.data(), kPacketSize};
      headers_[i].msg_hdr.msg_namelen = sizeof peers_[i];
      headers_[i].msg_hdr.msg_controllen = kControlSize;
      headers_[i].msg_hdr.msg_flags = 0;
    }
  }

  void Prepare() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      msghdr& h = headers_[i].msg_hdr;
      h.msg_name = &peers_[i];
      h.msg_namelen = sizeof peers_[i];
      h.msg_iov = &iov_[i];
      h.msg_iovlen = 1;
      h.msg_control = control_[i].data();
      h.msg_controllen = kControlSize;
      msghdr& s = send_headers_[i].msg_hdr;
      s.msg_name = &send_peers_[i];
      s.msg_namelen = sizeof send_peers_[i];
      s.msg_iov = &send_iov_[i];
      s.msg_iovlen = 1;
      s.msg_control = send_control_[i].data();
      s.msg_controllen = kControlSize;
    }
  }

  void Fill(ServerDatagram& d, int i, base::WallTime now) {
    msghdr& h = headers_[i].msg_hdr;
    d.size = (h.msg_flags & MSG_TRUNC) != 0 ? kPacketSize + 1 : headers_[i].msg_len;
    d.peer = peers_[i];
    d.local = in_addr{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.local = info.ipi_addr;
      }
    }
    d.ReceiveTime = now;
    d.answer = false;
  }

  void SetReply(unsigned slot, const ServerDatagram& d) {
    send_peers_[slot] = d.peer;
    send_iov_[slot] = {const_cast<std::uint8_t*>(d.reply.data()), kPacketSize};
    msghdr& s = send_headers_[slot].msg_hdr;
    s.msg_controllen = kControlSize;
    std::memset(send_control_[slot].data(), 0, kControlSize);
    cmsghdr* c = CMSG_FIRSTHDR(&s);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = d.local;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }

  int fd_;
  int wake_ = -1;
  PreciseClock clock_;
  std::array<mmsghdr, kBatchSize> headers_{};
  std::array<iovec, kBatchSize> iov_{};
  std::array<sockaddr_in, kBatchSize> peers_{};
  std::array<std::array<std::uint8_t, kControlSize>, kBatchSize> control_{};
  std::array<mmsghdr, kBatchSize> send_headers_{};
  std::array<iovec, kBatchSize> send_iov_{};
  std::array<sockaddr_in, kBatchSize> send_peers_{};
  std::array<std::array<std::uint8_t, kControlSize>, kBatchSize> send_control_{};
};

}  // namespace

base::Result<std::unique_ptr<ServerSocket>> OpenServerSocket(const std::string& ifname, int port, PreciseClock clock) {
  const std::string where = fmt::format("0.0.0.0:{}", port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::MakeError(fmt::format("listen udp {}: socket: {}", where, std::strerror(errno)));
  auto fail = [&](const char* step) {
    const std::string text = fmt::format("listen udp {}: {}: {}", where, step, std::strerror(errno));
    ::close(fd);
    return base::MakeError(text);
  };
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail("setsockopt");
  // Room for bursts of many clients; the system caps it at its maximum.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (!ifname.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) != 0) {
    return fail("bind to device");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  return std::unique_ptr<ServerSocket>(new UdpServerSocket(fd, std::move(clock)));
}

}  // namespace velkarin::ntp
