#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>


namespace velkarin::platform {
namespace {

base::Error ClosedError() { return base::MakeError(std::string(kClosedConnection)); }
base::Error SystemError(const char* call) { return base::MakeError(std::string(call) + ": " + std::strerror(errno)); }

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

SocketAddress ToSockaddr(const TcpAddress& address) {
  SocketAddress out;
  if (address.ip.size == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    std::memcpy(&in4->sin_addr, address.ip.bytes.data(), 4);  // zeros: any address
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

TcpAddress FromSockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return {IPAddress::FromBytes({reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16}), ntohs(in6->sin6_port)};
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
  return {IPAddress::FromBytes({reinterpret_cast<const std::uint8_t*>(&in4->sin_addr), 4}), ntohs(in4->sin_port)};
}

TcpAddress AddressOf(int fd, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return rc == 0 ? FromSockaddr(storage) : TcpAddress{};
}

// The descriptor and the stop signal every blocking call of one socket
// waits on. The stop signal is an eventfd that stays readable once written.
class SocketCore {
 public:
  explicit SocketCore(int fd) : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~SocketCore() {
    ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;

  int fd() const { return fd_; }
  bool Usable() const { return stop_fd_ >= 0 && !stopped_.load(); }

  void Stop() {
    stopped_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
  }

  enum class Wait { kReady, kStopped, kTimeout };
  // Waits until the descriptor shows events, the socket is stopped (or the
  // token fires, which stops it), or the deadline passes.
  Wait WaitFor(short events, std::stop_token& stop, TcpDeadline deadline) {
    const std::stop_callback on_stop(stop, [this] { Stop(); });
    for (;;) {
      if (!Usable()) return Wait::kStopped;
      int timeout_ms = -1;
      if (deadline != kNoTcpDeadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wait::kTimeout;
        timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
      }
      pollfd entries[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      const int rc = ::poll(entries, 2, timeout_ms);
      if (rc < 0 && errno != EINTR) return Wait::kStopped;
      if (entries[1].revents != 0 || !Usable()) return Wait::kStopped;
      if (rc > 0 && entries[0].revents != 0) return Wait::kReady;
    }
  }

 private:
  int fd_;
  int stop_fd_;
  std::atomic<bool> stopped_{false};
};

int NewSocket(const TcpAddress& address) {
  return ::socket(address.ip.size == 16 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

class PosixTcpConnection final : public TcpConnection {
 public:
  explicit PosixTcpConnection(int fd) : core_(fd) {}

  // Once connected: the addresses, which stay readable after the peer has
  // gone, and no delay for small frames (negotiation, pings, window
  // updates).
  void Established() {
    const int one = 1;
    (void)::setsockopt(core_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    local_ = AddressOf(core_.fd(), false);
    remote_ = AddressOf(core_.fd(), true);
  }

  base::Status Connect(const TcpAddress& to, std::stop_token stop, TcpDeadline deadline) {
    const SocketAddress address = ToSockaddr(to);
    if (::connect(core_.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
      if (errno != EINPROGRESS) return SystemError("connect");
      const auto waited = core_.WaitFor(POLLOUT, stop, deadline);
      if (waited == SocketCore::Wait::kTimeout) return base::MakeError("connect: " + std::string(kTcpTimeout));
      if (waited == SocketCore::Wait::kStopped) return ClosedError();
      int error = 0;
      socklen_t length = sizeof error;
      (void)::getsockopt(core_.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        errno = error;
        return SystemError("connect");
      }
    }
    Established();
    return {};
  }

  TcpAddress LocalAddress() const override { return local_; }
  TcpAddress RemoteAddress() const override { return remote_; }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop, TcpDeadline deadline) override {
    for (;;) {
      if (stop.stop_requested()) core_.Stop();
      const auto read = ReadNow(buffer);
      if (!read.ok()) return base::MakeError(read.error());
      if (read->has_value()) return **read;
      if (const auto waited = core_.WaitFor(POLLIN, stop, deadline); waited != SocketCore::Wait::kReady) {
        return waited == SocketCore::Wait::kTimeout ? base::MakeError(std::string(kTcpTimeout)) : ClosedError();
      }
    }
  }

  base::Status Write(std::span<const std::uint8_t> bytes, std::stop_token stop, TcpDeadline deadline) override {
    while (!bytes.empty()) {
      if (stop.stop_requested()) core_.Stop();
      const auto written = WriteNow(bytes);
      if (!written.ok()) return base::MakeError(written.error());
      bytes = bytes.subspan(*written);
      if (*written > 0 || bytes.empty()) continue;
      if (const auto waited = core_.WaitFor(POLLOUT, stop, deadline); waited != SocketCore::Wait::kReady) {
        return waited == SocketCore::Wait::kTimeout ? base::MakeError(std::string(kTcpTimeout)) : ClosedError();
      }
    }
    return {};
  }

  int Descriptor() const override { return core_.fd(); }

  base::Result<std::optional<std::size_t>> ReadNow(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (!core_.Usable()) return ClosedError();
      const ssize_t n = ::recv(core_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
      return SystemError("read");
    }
  }

  base::Result<std::size_t> WriteNow(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      if (!core_.Usable()) return ClosedError();
      const ssize_t n = ::send(core_.fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return SystemError("write");
    }
  }

  void CloseWrite() override { (void)::shutdown(core_.fd(), SHUT_WR); }
  void Stop() override { core_.Stop(); }
  void Close() override {
    core_.Stop();
    (void)::shutdown(core_.fd(), SHUT_RDWR);
  }

 private:
  SocketCore core_;
  TcpAddress local_;
  TcpAddress remote_;
};

class PosixTcpListener final : public TcpListener {
 public:
  explicit PosixTcpListener(int fd) : core_(fd) {}

  TcpAddress LocalAddress() const override { return AddressOf(core_.fd(), false); }

  base::Result<std::unique_ptr<TcpConnection>> Accept(std::stop_token stop) override {
    for (;;) {
      if (stop.stop_requested()) core_.Stop();
      auto accepted = AcceptNow();
      if (!accepted.ok()) return base::MakeError(accepted.error());
      if (accepted->has_value()) return std::move(**accepted);
      if (core_.WaitFor(POLLIN, stop, kNoTcpDeadline) != SocketCore::Wait::kReady) return ClosedError();
    }
  }

  int Descriptor() const override { return core_.fd(); }

  base::Result<std::optional<std::unique_ptr<TcpConnection>>> AcceptNow() override {
    for (;;) {
      if (!core_.Usable()) return ClosedError();
      const int fd = ::accept4(core_.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto connection = std::make_unique<PosixTcpConnection>(fd);
        connection->Established();
        return std::optional<std::unique_ptr<TcpConnection>>(std::move(connection));
      }
      // A connection reset before it was taken is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::unique_ptr<TcpConnection>>();
      return SystemError("accept");
    }
  }

  void Stop() override { core_.Stop(); }

 private:
  SocketCore core_;
};

base::Error NoDescriptorError() { return base::MakeError("an in-memory connection has no descriptor to wait on"); }

}  // namespace

base::Result<std::optional<std::size_t>> TcpConnection::ReadNow(std::span<std::uint8_t>) {
  return NoDescriptorError();
}

base::Result<std::size_t> TcpConnection::WriteNow(std::span<const std::uint8_t>) { return NoDescriptorError(); }

base::Result<std::optional<std::unique_ptr<TcpConnection>>> TcpListener::AcceptNow() { return NoDescriptorError(); }

std::string TcpAddress::String() const {
  const std::string host = ip.String();
  return (ip.size == 16 && !ip.IsV4() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

base::Result<std::unique_ptr<TcpListener>> ListenTcp(const TcpAddress& address) {
  const int fd = NewSocket(address);
  if (fd < 0) return SystemError("socket");
  auto listener = std::make_unique<PosixTcpListener>(fd);
  const int one = 1;
  // Lets a restarted agent listen again while old connections linger in
  // TIME_WAIT; a second live listener on the port still fails.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const SocketAddress bind_to = ToSockaddr(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to.storage), bind_to.length) != 0) return SystemError("bind");
  if (::listen(fd, SOMAXCONN) != 0) return SystemError("listen");
  return std::unique_ptr<TcpListener>(std::move(listener));
}

base::Result<std::unique_ptr<TcpConnection>> ConnectTcp(const TcpAddress& to, std::stop_token stop,
                                                        std::chrono::milliseconds timeout) {
  const int fd = NewSocket(to);
  if (fd < 0) return SystemError("socket");
  auto connection = std::make_unique<PosixTcpConnection>(fd);
  const auto connected = connection->Connect(to, stop, std::chrono::steady_clock::now() + timeout);
  if (!connected.ok()) return base::MakeError(connected.error());
  return std::unique_ptr<TcpConnection>(std::move(connection));
}

}  // namespace velkarin::platform
