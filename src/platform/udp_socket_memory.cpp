/*
 * Carries datagrams between sockets in one process by copying them from queue to queue. Binding
 * through a host registers the new socket in the fabric's list, and a send goes back through the
 * fabric, which records it and puts a copy in the queue of each matching socket for the read calls
 * to take. The fabric's lock guards the socket list, group memberships and injected errors, while
 * each socket's own lock guards its queue and flags. Delivery takes the fabric's lock first and
 * the socket's second, so a socket must not call the fabric while holding its own.
 */
#include "platform/udp_socket_memory.h"

#include <algorithm>

namespace velkarin::platform {

// Keeps no state beyond the address, so two hosts made with the same address compete for the same
// ports.
class MemoryUdpHost final : public UdpNetwork {
 public:
  MemoryUdpHost(MemoryUdpFabric& fabric, IPAddress address) : fabric_(fabric), address_(address) {}
  base::Result<std::unique_ptr<UdpSocket>> Bind(const UdpSocketOptions& options) override {
    return fabric_.Bind(address_, options);
  }

 private:
  MemoryUdpFabric& fabric_;
  const IPAddress address_;
};

// The list holds bare pointers, so no socket is deleted here. Each socket calls Unbind from its
// destructor and must therefore be gone before the fabric.
MemoryUdpFabric::~MemoryUdpFabric() = default;

std::unique_ptr<UdpNetwork> MemoryUdpFabric::Host(IPAddress address) {
  return std::make_unique<MemoryUdpHost>(*this, address);
}

base::Result<std::unique_ptr<UdpSocket>> MemoryUdpFabric::Bind(const IPAddress& host,
                                                                const UdpSocketOptions& options) {
  // Held from the port check to the push_back, so two binds at once cannot both find the same port
  // free.
  std::lock_guard lock(mu_);
  if (!bind_error_.empty()) return base::MakeError(bind_error_);
  std::uint16_t port = options.port;
  // A port is shared only among sockets that all ask for reuse.
  auto taken = [&](std::uint16_t p, bool shared) {
    // If port 319 is held by a socket with reuse_address, it counts as free for a second one that
    // asks for reuse and as taken for one that does not.
    return std::any_of(sockets_.begin(), sockets_.end(), [&](const MemoryUdpSocket* s) {
      return s->host_ == host && s->port_ == p && !(shared && s->options_.reuse_address);
    });
  };
  if (port == 0) {
    // Starts at 40000 and moves on with each try, even when earlier sockets have closed. Passing
    // false keeps an automatic port from being shared, whatever the options say.
    do {
      port = next_ephemeral_++;
    } while (taken(port, false));
  } else if (taken(port, options.reuse_address)) {
    return base::MakeError("bind: address already in use");
  }
  auto socket = std::make_unique<MemoryUdpSocket>(*this, host, port, options);
  // The caller owns the socket; this entry lasts until its destructor removes it.
  sockets_.push_back(socket.get());
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

void MemoryUdpFabric::Unbind(MemoryUdpSocket* socket) {
  // Waits for a delivery in progress, so Enqueue cannot reach a socket whose members are being
  // destroyed.
  std::lock_guard lock(mu_);
  std::erase(sockets_, socket);
}

base::Status MemoryUdpFabric::Join(MemoryUdpSocket* socket, const IPAddress& group) {
  std::lock_guard lock(mu_);
  if (!join_error_.empty()) return base::MakeError(join_error_);
  if (!group.IsMulticast()) return base::MakeError("setsockopt: invalid argument");
  // Joining a group twice succeeds and leaves one entry.
  if (std::find(socket->groups_.begin(), socket->groups_.end(), group) == socket->groups_.end()) {
    socket->groups_.push_back(group);
  }
  return {};
}

// The caller holds mu_. Every matching socket gets its own copy, also for unicast when several
// share the port, and the result is true if at least one queued it.
bool MemoryUdpFabric::DeliverLocked(MemoryDatagram datagram, bool loop) {
  bool taken = false;
  for (MemoryUdpSocket* s : sockets_) {
    if (s->port_ != datagram.to.port) continue;
    // Without multicast loop, the sender's own host hears none of its groups' sends.
    if (!loop && datagram.to.ip.IsMulticast() && s->host_ == datagram.from.ip) continue;
    const bool member = datagram.to.ip.IsMulticast()
                            ? std::find(s->groups_.begin(), s->groups_.end(), datagram.to.ip) != s->groups_.end()
                            : s->host_ == datagram.to.ip;
    // Enqueue stands left of the ||, otherwise the first success would short-circuit and later
    // sockets would get nothing.
    if (member) taken = s->Enqueue(datagram) || taken;
  }
  return taken;
}

base::Status MemoryUdpFabric::Send(MemoryUdpSocket* socket, std::span<const std::uint8_t> data,
                                   const UdpAddress& to) {
  std::lock_guard lock(mu_);
  for (const auto& [ip, error] : send_errors_) {
    if (ip == to.ip) return base::MakeError(error);
  }
  MemoryDatagram datagram{{socket->host_, socket->port_, {}}, to, {data.begin(), data.end()}, {}};
  // Stamped once per send, so all receivers and the sent record show the same time. The clock runs
  // under mu_ and must not call back into the fabric.
  if (kernel_clock_) datagram.kernel_realtime_ns = kernel_clock_();
  sent_.push_back(datagram);
  // The result is dropped: as with UDP, a send that nobody receives still succeeds.
  DeliverLocked(std::move(datagram), socket->options_.multicast_loop);
  return {};
}

bool MemoryUdpFabric::Inject(const UdpAddress& from, const UdpAddress& to, std::span<const std::uint8_t> data,
                             std::optional<std::int64_t> kernel_realtime_ns) {
  std::lock_guard lock(mu_);
  // Passing true lets sockets on the host that `from` names hear an injected multicast too.
  return DeliverLocked({from, to, {data.begin(), data.end()}, kernel_realtime_ns}, true);
}

std::vector<MemoryDatagram> MemoryUdpFabric::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void MemoryUdpFabric::FailJoins(std::string error) {
  std::lock_guard lock(mu_);
  join_error_ = std::move(error);
}

void MemoryUdpFabric::FailBinds(std::string error) {
  std::lock_guard lock(mu_);
  bind_error_ = std::move(error);
}

void MemoryUdpFabric::FailSendsTo(IPAddress to, std::string error) {
  std::lock_guard lock(mu_);
  // Removing the old entry first keeps one error per address, so Send cannot find an outdated
  // text.
  std::erase_if(send_errors_, [&](const auto& e) { return e.first == to; });
  if (!error.empty()) send_errors_.emplace_back(to, std::move(error));
}

void MemoryUdpFabric::SetKernelClock(std::function<std::int64_t()> realtime_ns) {
  std::lock_guard lock(mu_);
  kernel_clock_ = std::move(realtime_ns);
}

MemoryUdpSocket::MemoryUdpSocket(MemoryUdpFabric& fabric, IPAddress host, std::uint16_t port,
                                 UdpSocketOptions options)
    : fabric_(fabric), host_(host), port_(port), options_(std::move(options)) {}

MemoryUdpSocket::~MemoryUdpSocket() { fabric_.Unbind(this); }

bool MemoryUdpSocket::Enqueue(MemoryDatagram datagram) {
  std::lock_guard lock(mu_);
  // With 256 datagrams waiting, the next one is refused and the queue stays as it was.
  if (stopped_ || queue_.size() >= MemoryUdpFabric::kReceiveBuffer) return false;
  queue_.push_back(std::move(datagram));
  ready_.notify_one();
  return true;
}

base::Result<ReceivedDatagram> MemoryUdpSocket::Receive(std::span<std::uint8_t> data, std::span<std::uint8_t>) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
  // Checked before the queue is read, so datagrams still waiting at Stop are not handed out.
  if (stopped_) return base::MakeError(std::string(kClosedConnection));
  MemoryDatagram datagram = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  // The datagram has already left the queue, so after this error the next call reads the one
  // behind it.
  if (datagram.data.size() > data.size()) return base::MakeError(std::string(kDatagramTooLong));
  std::copy(datagram.data.begin(), datagram.data.end(), data.begin());
  ReceivedDatagram out;
  out.size = datagram.data.size();
  out.source = datagram.from;
  if (options_.packet_info) out.destination = datagram.to.ip;
  if (options_.kernel_timestamps) out.kernel_realtime_ns = datagram.kernel_realtime_ns;
  return out;
}

base::Result<std::size_t> MemoryUdpSocket::ReceiveBatch(std::span<IncomingDatagram> batch, ReceiveWait wait) {
  std::unique_lock lock(mu_);
  // An empty batch has room for nothing, so it returns 0 without waiting.
  if (wait == ReceiveWait::kForOne && !batch.empty()) {
    ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
  }
  if (stopped_) return base::MakeError(std::string(kClosedConnection));
  std::size_t n = 0;
  for (; n < batch.size() && !queue_.empty(); ++n) {
    // A reference into the queue, valid until pop_front, which therefore comes after the last
    // field is copied.
    const MemoryDatagram& datagram = queue_.front();
    IncomingDatagram& d = batch[n];
    // A longer datagram fills the buffer and keeps its length, as the
    // host's sockets report it.
    std::copy_n(datagram.data.begin(), std::min(datagram.data.size(), d.data.size()), d.data.begin());
    d.size = datagram.data.size();
    d.source = datagram.from;
    // Written in both cases, so an entry the caller reuses keeps no value from an earlier batch.
    d.destination = options_.packet_info ? datagram.to.ip : IPAddress{};
    d.interface_index = 0;
    d.kernel_realtime_ns = options_.kernel_timestamps ? datagram.kernel_realtime_ns : std::nullopt;
    queue_.pop_front();
  }
  return n;
}

// A negative timeout waits without limit and zero only looks. Running out of time is no error: the
// result then has datagram false.
base::Result<ReadyFor> MemoryUdpSocket::WaitReady(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto ready = [&] { return stopped_ || woken_ || !queue_.empty(); };
  if (timeout.count() < 0) {
    ready_.wait(lock, ready);
  } else {
    ready_.wait_for(lock, timeout, ready);
  }
  // The flag stays set until a wait consumes it, so a wake that comes before the wait still ends
  // it.
  woken_ = false;
  if (stopped_) return base::MakeError(std::string(kClosedConnection));
  return ReadyFor{.datagram = !queue_.empty()};
}

void MemoryUdpSocket::WakeReady() {
  std::lock_guard lock(mu_);
  // Receive and ReceiveBatch ignore this flag and go back to sleep. All waiters are notified
  // because a single notification could go to one of them instead of to WaitReady.
  woken_ = true;
  ready_.notify_all();
}

base::Status MemoryUdpSocket::SendTo(std::span<const std::uint8_t> data, const UdpAddress& to, const SendFrom&) {
  if (!to.ip.IsV4()) return base::MakeError(std::string(kUnsupportedFamily));
  // 65507 is the 65535-byte IPv4 limit less 20 bytes of IP header and 8 of UDP header.
  if (data.size() > 65507) return base::MakeError("sendto: message too long");
  return fabric_.Send(this, data, to);
}

void MemoryUdpSocket::Stop() {
  std::lock_guard lock(mu_);
  // Nothing sets this back. The port stays taken until the socket is destroyed.
  stopped_ = true;
  ready_.notify_all();
}

bool MemoryUdpSocket::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace velkarin::platform
