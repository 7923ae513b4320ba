#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/ip_text.h"

namespace velkarin::platform {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Go's syscall error texts are the C library's, starting in lower case.
std::string ErrnoText(std::string_view op, int error) {
  std::string text(std::strerror(error));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return std::string(op) + ": " + text;
}

in_addr ToInAddr(const IPAddress& ip) {
  in_addr out{};
  const auto v4 = ip.V4Bytes();
  std::memcpy(&out, v4.data(), 4);
  return out;
}

IPAddress FromInAddr(const in_addr& in) {
  IPAddress out;
  std::memcpy(out.bytes.data(), &in, 4);
  out.size = 4;
  return out;
}

// Room for the records a send may carry: IP_PKTINFO and a request for its
// transmit stamp.
struct alignas(cmsghdr) SendControl {
  std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t))> bytes{};
};

// Appends one record of this level and type carrying `value` to the
// message's ancillary part, which lives in `bytes`.
template <class Value>
void AddControl(msghdr& message, std::span<std::uint8_t> bytes, int level, int type, const Value& value) {
  const std::size_t used = message.msg_control == nullptr ? 0 : message.msg_controllen;
  message.msg_control = bytes.data();
  auto* header = reinterpret_cast<cmsghdr*>(bytes.data() + used);
  header->cmsg_level = level;
  header->cmsg_type = type;
  header->cmsg_len = CMSG_LEN(sizeof(Value));
  std::memcpy(CMSG_DATA(header), &value, sizeof(Value));
  message.msg_controllen = used + CMSG_SPACE(sizeof(Value));
}

// Transmit stamps carry a per-socket counter of stamped sends, which tells
// one send's report from another's, and the sent packet, whose end (the
// datagram's last bytes) lets a reader check that the counter did not slip.
constexpr std::uint32_t kTransmitReporting = SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID;

// A send's message header over caller-owned parts: the destination, the
// one data vector, IP_PKTINFO when a source or interface is chosen, and
// the request for its software transmit stamp when `ask_stamp`.
void FillMessage(const OutgoingDatagram& d, bool ask_stamp, msghdr& message, sockaddr_in& destination,
                 iovec& vector, SendControl& control) {
  destination = {};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(d.to.port);
  destination.sin_addr = ToInAddr(d.to.ip);
  vector = {const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
  message = {};
  message.msg_name = &destination;
  message.msg_namelen = sizeof(destination);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (!d.from.source.Empty() || d.from.interface_index != 0) {
    in_pktinfo info{};
    info.ipi_ifindex = d.from.interface_index;
    if (!d.from.source.Empty()) info.ipi_spec_dst = ToInAddr(d.from.source);
    AddControl(message, control.bytes, IPPROTO_IP, IP_PKTINFO, info);
  }
  if (ask_stamp) {
    const std::uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
    AddControl(message, control.bytes, SOL_SOCKET, SO_TIMESTAMPING, flags);
  }
}

// One entry of the error queue as far as a transmit stamp goes.
struct TransmitReport {
  bool stamp = false;  // a software send stamp (anything else is dropped)
  TransmitStamp sent{};
};

TransmitReport ReadReport(msghdr& message) {
  TransmitReport report;
  bool have_time = false;
  bool have_key = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
        c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping stamps{};
      std::memcpy(&stamps, CMSG_DATA(c), sizeof(stamps));
      report.sent.realtime_ns =
          static_cast<std::int64_t>(stamps.ts[0].tv_sec) * 1'000'000'000 + stamps.ts[0].tv_nsec;
      have_time = report.sent.realtime_ns != 0;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR &&
               c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(c), sizeof(error));
      have_key = error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                 error.ee_info == SCM_TSTAMP_SND;
      report.sent.key = error.ee_data;
    }
  }
  report.stamp = have_time && have_key;
  return report;
}

// Whether counter value a comes at or after b (the counter wraps).
bool AtOrAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// Batch receive: room for the records a read may carry (IP_PKTINFO, a
// receive time and, on a socket that reports transmit stamps, the
// SO_TIMESTAMPING record that comes beside it) and the error of a stopped
// socket.
struct alignas(cmsghdr) ReceiveControl {
  std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec)) +
                               CMSG_SPACE(sizeof(scm_timestamping))>
      bytes{};
};

class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(int fd, std::uint16_t port, bool packet_info, bool timestamps, bool transmit_stamps)
      : fd_(fd),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        port_(port),
        packet_info_(packet_info),
        timestamps_(timestamps),
        transmit_stamps_(transmit_stamps) {
    if (transmit_stamps) {
      kept_.resize(kKeptTransmitStamps);
      WatchBoth();
    }
  }
  ~PosixUdpSocket() override {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::uint16_t LocalPort() const override { return port_; }

  // Index 0: the interface of the group's route.
  base::Status JoinMulticast(const IPAddress& group) override { return Join(group, 0); }

  base::Status JoinMulticastOn(const IPAddress& group, const std::string& interface) override {
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) return base::MakeError(std::string(kNoSuchDevice));
    // By default a socket hears a group from every interface that any
    // socket of the host joined it on; this one keeps to its own joins.
    const int off = 0;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0) {
      return base::MakeError(ErrnoText("setsockopt", errno));
    }
    return Join(group, static_cast<int>(index));
  }

  base::Result<ReceivedDatagram> Receive(std::span<std::uint8_t> data, std::span<std::uint8_t> control) override {
    sockaddr_in from{};
    iovec vector{data.data(), data.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.empty() ? nullptr : control.data();
    message.msg_controllen = control.size();
    ssize_t n;
    do {
      if (Stopped()) return StoppedError();
      n = ::recvmsg(fd_, &message, 0);
    } while (n < 0 && errno == EINTR);
    // Stop shuts the read side down, after which reads return 0 at once.
    if (Stopped()) return StoppedError();
    if (n < 0) return base::MakeError(ErrnoText("recvmsg", errno));
    if ((message.msg_flags & MSG_TRUNC) != 0) return base::MakeError(std::string(kDatagramTooLong));
    ReceivedDatagram out;
    out.size = static_cast<std::size_t>(n);
    out.control_size = (message.msg_flags & MSG_CTRUNC) != 0 ? 0 : message.msg_controllen;
    if (message.msg_namelen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
      out.source.ip = FromInAddr(from.sin_addr);
      out.source.port = ntohs(from.sin_port);
    }
    if (out.control_size > 0) ReadControl(message, out);
    return out;
  }

  base::Status SendTo(std::span<const std::uint8_t> data, const UdpAddress& to, const SendFrom& from) override {
    if (!to.ip.IsV4()) return base::MakeError(std::string(kUnsupportedFamily));
    msghdr message{};
    sockaddr_in destination{};
    iovec vector{};
    SendControl control{};
    FillMessage({data, to, from}, false, message, destination, vector, control);
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &message, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::MakeError(ErrnoText("sendto", errno));
    return {};
  }

  StampedSend SendStamped(std::span<const std::uint8_t> data, const UdpAddress& to) override {
    if (!transmit_stamps_.load()) return {SendTo(data, to, {}), std::nullopt};
    if (!to.ip.IsV4()) return {base::MakeError(std::string(kUnsupportedFamily)), std::nullopt};
    std::lock_guard lock(stamp_lock_);
    CatchUpKeys();
    // The report can be queued before sendmsg returns: it is marked as
    // awaited first, so the socket's reader never takes it for a batch's.
    const std::uint32_t key = next_key_;
    SetAwaited(key);
    msghdr message{};
    sockaddr_in destination{};
    iovec vector{};
    SendControl control{};
    FillMessage({data, to, {}}, true, message, destination, vector, control);
    ssize_t n;
    {
      const ReaderOff off(*this);
      do {
        n = ::sendmsg(fd_, &message, 0);
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) SetAwaited(std::nullopt);
    if (n < 0 && errno == EINVAL) {
      // A kernel that takes no per-send request: plain sends from now on.
      base::Status plain = SendTo(data, to, {});
      if (plain.ok()) transmit_stamps_ = false;
      return {std::move(plain), std::nullopt};
    }
    if (n < 0) return {base::MakeError(ErrnoText("sendto", errno)), std::nullopt};
    ++next_key_;
    return {{}, AwaitReport()};
  }

  BatchSendResult SendBatch(std::span<const OutgoingDatagram> batch) override {
    const bool stamped = transmit_stamps_.load() &&
                         std::any_of(batch.begin(), batch.end(), [](const OutgoingDatagram& d) { return d.stamp; });
    // A batch that asks for stamps takes its keys in turn with the other
    // stamped sends, so that the kernel's counter and ours agree.
    std::unique_lock keys(stamp_lock_, std::defer_lock);
    if (stamped) {
      keys.lock();
      CatchUpKeys();
    }
    // Senders on several tasks take turns on the socket's batch headers.
    std::lock_guard lock(send_lock_);
    std::optional<ReaderOff> off;
    if (stamped) off.emplace(*this);
    BatchSendResult result;
    result.first_stamp_key = next_key_;
    while (result.sent < batch.size()) {
      const auto rest = batch.subspan(result.sent);
      const std::size_t ready = Prepare(rest.first(std::min(rest.size(), kSendBatchLimit)), stamped);
      if (ready == 0) {
        result.error = base::MakeError(std::string(kUnsupportedFamily));
        return result;
      }
      int n;
      do {
        n = ::sendmmsg(fd_, headers_.data(), static_cast<unsigned>(ready), 0);
      } while (n < 0 && errno == EINTR);
      // A failure after the first datagram shows as a short count; the
      // next call then fails on the datagram that could not go.
      if (n <= 0) {
        result.error = base::MakeError(n < 0 ? ErrnoText("sendto", errno) : std::string("sendto: no datagram sent"));
        return result;
      }
      if (stamped) {
        next_key_ += static_cast<std::uint32_t>(std::count_if(
            rest.begin(), rest.begin() + n, [](const OutgoingDatagram& d) { return d.stamp; }));
      }
      result.sent += static_cast<std::size_t>(n);
    }
    return result;
  }

  base::Result<ReadyFor> WaitReady(std::chrono::milliseconds timeout) override {
    if (!transmit_stamps_.load() || wake_fd_ < 0) return ReadyFor{.datagram = true};
    int n;
    do {
      if (Stopped()) return StoppedError();
      n = Wait(static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (Stopped()) return StoppedError();
    if (n < 0) return base::MakeError(ErrnoText("poll", errno));
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof(count));
    // What the socket holds now. A zero time-out leaves no waiter on it.
    pollfd now{fd_, POLLIN, 0};
    (void)::poll(&now, 1, 0);
    ReadyFor ready;
    ready.datagram = (now.revents & POLLIN) != 0;
    std::lock_guard lock(reports_lock_);
    ready.stamps = (now.revents & POLLERR) != 0 || UnclaimedLocked() > 0;
    return ready;
  }

  void WakeReady() override { Wake(); }

  std::size_t TakeTransmitStamps(std::span<TransmitStamp> out) override {
    std::lock_guard lock(reports_lock_);
    DrainReportsLocked();
    if (!awaited_) {
      // Nothing is claimed: the oldest go, without a walk over the rest.
      const std::size_t taken = std::min(out.size(), kept_count_);
      for (std::size_t i = 0; i < taken; ++i) out[i] = KeptLocked(i);
      if (taken > 0) kept_first_ = (kept_first_ + taken) % kept_.size();
      kept_count_ -= taken;
      return taken;
    }
    std::size_t taken = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < kept_count_; ++i) {
      const TransmitStamp& stamp = KeptLocked(i);
      if (taken < out.size() && !Awaited(stamp.key)) {
        out[taken++] = stamp;
      } else {
        KeptLocked(kept++) = stamp;
      }
    }
    kept_count_ = kept;
    return taken;
  }

  base::Result<std::size_t> ReceiveBatch(std::span<IncomingDatagram> batch, ReceiveWait wait) override {
    // One reader at a time owns the socket's receive headers.
    std::lock_guard lock(receive_lock_);
    const std::size_t count = std::min(batch.size(), kReceiveBatchLimit);
    for (std::size_t i = 0; i < count; ++i) PrepareReceive(batch[i], i);
    // MSG_TRUNC makes each length the datagram's full one, not what fit.
    const int flags = MSG_TRUNC | (wait == ReceiveWait::kForOne ? MSG_WAITFORONE : MSG_DONTWAIT);
    int n = 0;
    do {
      if (Stopped()) return StoppedError();
      if (count == 0) return std::size_t{0};
      n = ::recvmmsg(fd_, receive_headers_.data(), static_cast<unsigned>(count), flags, nullptr);
    } while (n < 0 && errno == EINTR);
    // Stop shuts the read side down, after which reads return 0 at once.
    if (Stopped()) return StoppedError();
    if (n < 0 && wait == ReceiveWait::kNone && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::size_t{0};
    if (n < 0) return base::MakeError(ErrnoText("recvmmsg", errno));
    for (int i = 0; i < n; ++i) FillIncoming(static_cast<std::size_t>(i), batch[static_cast<std::size_t>(i)]);
    return static_cast<std::size_t>(n);
  }

  void Stop() override {
    if (stopped_.exchange(true)) return;
    Wake();
    // On an unconnected UDP socket shutdown reports ENOTCONN but still
    // marks the read side shut and wakes a blocked recvmsg.
    ::shutdown(fd_, SHUT_RD);
  }
  bool Stopped() const override { return stopped_.load(); }

 private:
  static base::Error StoppedError() { return base::MakeError(std::string(kClosedConnection)); }

  base::Status Join(const IPAddress& group, int interface_index) {
    if (!group.IsV4()) return base::MakeError("setsockopt: invalid argument");
    ip_mreqn request{};
    request.imr_multiaddr = ToInAddr(group);
    request.imr_address.s_addr = htonl(INADDR_ANY);
    request.imr_ifindex = interface_index;
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
      return base::MakeError(ErrnoText("setsockopt", errno));
    }
    return {};
  }

  // The next entry of the error queue without waiting; none when empty.
  std::optional<TransmitReport> NextReport() {
    std::array<std::uint8_t, 512> data{};
    alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
    iovec vector{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n;
    do {
      n = ::recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    TransmitReport report = ReadReport(message);
    if ((message.msg_flags & MSG_TRUNC) == 0) {
      const auto size = std::min<std::size_t>(static_cast<std::size_t>(n), report.sent.packet_end.size());
      std::copy_n(data.begin() + (n - static_cast<ssize_t>(size)), size, report.sent.packet_end.begin());
      report.sent.packet_end_size = static_cast<std::uint8_t>(size);
    }
    return report;
  }

  // Moves what the error queue holds into kept_; entries that are not a
  // send stamp go. Full, kept_ doubles; past kMostKeptTransmitStamps the
  // oldest kept one goes.
  void DrainReportsLocked() {
    while (auto report = NextReport()) {
      if (!report->stamp || kept_.empty()) continue;
      if (kept_count_ == kept_.size() && kept_.size() < kMostKeptTransmitStamps) GrowKeptLocked();
      if (kept_count_ == kept_.size()) {
        kept_first_ = (kept_first_ + 1) % kept_.size();
        --kept_count_;
      }
      KeptLocked(kept_count_++) = report->sent;
    }
  }

  // The i-th kept stamp, oldest first.
  TransmitStamp& KeptLocked(std::size_t i) { return kept_[(kept_first_ + i) % kept_.size()]; }
  const TransmitStamp& KeptLocked(std::size_t i) const { return kept_[(kept_first_ + i) % kept_.size()]; }

  // Twice the room, the kept stamps first in their order.
  void GrowKeptLocked() {
    std::vector<TransmitStamp> grown(kept_.size() * 2);
    for (std::size_t i = 0; i < kept_count_; ++i) grown[i] = KeptLocked(i);
    kept_ = std::move(grown);
    kept_first_ = 0;
  }

  // Stamps with keys this socket has not handed out yet (sends it did not
  // count, as a batch that failed part way) move the counter past them, so
  // that the next send's key is the kernel's. Under stamp_lock_.
  void CatchUpKeys() {
    std::lock_guard lock(reports_lock_);
    DrainReportsLocked();
    for (std::size_t i = 0; i < kept_count_; ++i) {
      const std::uint32_t key = KeptLocked(i).key;
      if (AtOrAfter(key, next_key_)) next_key_ = key + 1;
    }
  }

  // While a stamped send waits, no other stamped send goes out, so any
  // stamp at or after its key is its own (the counter may have lagged the
  // kernel's after a send that failed part way).
  bool Awaited(std::uint32_t key) const { return awaited_ && AtOrAfter(key, *awaited_); }

  std::size_t UnclaimedLocked() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kept_count_; ++i) n += Awaited(KeptLocked(i).key) ? 0 : 1;
    return n;
  }

  // Takes the awaited stamp out of kept_; none when it is not there yet.
  std::optional<std::int64_t> TakeAwaitedLocked() {
    for (std::size_t i = 0; i < kept_count_; ++i) {
      const TransmitStamp stamp = KeptLocked(i);
      if (!Awaited(stamp.key)) continue;
      for (std::size_t j = i + 1; j < kept_count_; ++j) {
        KeptLocked(j - 1) = KeptLocked(j);
      }
      --kept_count_;
      if (AtOrAfter(stamp.key, next_key_)) next_key_ = stamp.key + 1;
      return stamp.realtime_ns;
    }
    return std::nullopt;
  }

  void SetAwaited(std::optional<std::uint32_t> key) {
    std::lock_guard lock(reports_lock_);
    awaited_ = key;
  }

  // Waits up to kTransmitStampWait for the report of the stamped send
  // marked awaited. Stamps of batch sends met on the way stay for their
  // reader, which is woken for them.
  std::optional<std::int64_t> AwaitReport() {
    const auto deadline = std::chrono::steady_clock::now() + kTransmitStampWait;
    std::optional<std::int64_t> found;
    while (true) {
      std::size_t others = 0;
      {
        std::lock_guard lock(reports_lock_);
        DrainReportsLocked();
        found = TakeAwaitedLocked();
        others = UnclaimedLocked();
        if (found) awaited_.reset();
      }
      if (others > 0) Wake();
      if (found) return found;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // The socket's reader may move the report into kept_ meanwhile, so
      // the wait is cut into short slices.
      const auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::microseconds(200));
      const timespec wait{0, static_cast<long>(slice.count())};
      // A queued report shows as POLLERR, which poll reports unasked.
      pollfd entry{fd_, 0, 0};
      (void)::ppoll(&entry, 1, &wait, nullptr);
    }
    std::lock_guard lock(reports_lock_);
    awaited_.reset();
    return std::nullopt;
  }

  // WaitReady's wait: the socket and the wake eventfd in one epoll set,
  // from which a stamped send can take the socket out (ReaderOff); both
  // descriptors in a poll() where the set cannot be had. Returns what the
  // wait returned (below 0 with errno set on a failure).
  int Wait(int timeout_ms) {
    if (watched_.load()) {
      std::array<epoll_event, 2> events{};
      return ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    }
    std::array<pollfd, 2> entries{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    return ::poll(entries.data(), entries.size(), timeout_ms);
  }

  void WatchBoth() {
    if (wake_fd_ < 0) return;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd_;
    if (epoll_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) == 0 && Watch()) return;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    epoll_fd_ = -1;
  }

  bool Watch() {
    epoll_event socket{};
    socket.events = EPOLLIN;
    socket.data.fd = fd_;
    const bool added = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &socket) == 0 || errno == EEXIST;
    watched_ = added;
    return added;
  }

  // While a stamped send runs, no task waits on the socket. The kernel
  // reports a transmit stamp while the frame is still on its way out, and
  // waking a waiter there (the reader in WaitReady) delays the frame by
  // the wake-up, tens of microseconds on a virtual machine, which every
  // stamped time would then carry as error. So the socket leaves the
  // reader's wait set for the send, the reader waits on its wake eventfd
  // alone, and the sender reads the error queue itself once the send
  // returned, as a sender that is the socket's only task would. The stamps
  // it found that are not its own wait in kept_, and the reader is woken
  // for them; stamps that come later (a device that sends after the call
  // returned) reach the reader through the socket as before. Under
  // stamp_lock_, which every stamped send holds.
  class ReaderOff {
   public:
    explicit ReaderOff(PosixUdpSocket& socket) : socket_(socket) {
      if (socket_.watched_.load()) (void)::epoll_ctl(socket_.epoll_fd_, EPOLL_CTL_DEL, socket_.fd_, nullptr);
    }
    ~ReaderOff() {
      std::size_t others = 0;
      {
        std::lock_guard lock(socket_.reports_lock_);
        socket_.DrainReportsLocked();
        others = socket_.UnclaimedLocked();
      }
      // Back in the set, a datagram that came meanwhile wakes the reader.
      // Were the set to refuse it, the reader goes over to poll().
      const bool back = socket_.epoll_fd_ < 0 || !socket_.watched_.load() || socket_.Watch();
      if (others > 0 || !back) socket_.Wake();
    }
    ReaderOff(const ReaderOff&) = delete;
    ReaderOff& operator=(const ReaderOff&) = delete;

   private:
    PosixUdpSocket& socket_;
  };

  void Wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void ReadControl(msghdr& message, ReceivedDatagram& out) const {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (packet_info_ && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
          c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        out.destination = FromInAddr(info.ipi_addr);
        out.interface_index = info.ipi_ifindex;
      } else if (timestamps_ && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                 c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        out.kernel_realtime_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
      }
    }
  }

  // The system's view of batch entry i: the caller's buffer and the
  // socket's own room for the sender and the ancillary records.
  void PrepareReceive(const IncomingDatagram& d, std::size_t i) {
    receive_vectors_[i] = {d.data.data(), d.data.size()};
    msghdr& m = receive_headers_[i].msg_hdr;
    m = {};
    m.msg_name = &receive_addresses_[i];
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_iov = &receive_vectors_[i];
    m.msg_iovlen = 1;
    m.msg_control = receive_controls_[i].bytes.data();
    m.msg_controllen = receive_controls_[i].bytes.size();
    receive_headers_[i].msg_len = 0;
  }

  void FillIncoming(std::size_t i, IncomingDatagram& d) {
    msghdr& m = receive_headers_[i].msg_hdr;
    const sockaddr_in& from = receive_addresses_[i];
    d.size = receive_headers_[i].msg_len;
    d.source.ip = {};
    d.source.port = 0;
    if (m.msg_namelen >= sizeof(sockaddr_in) && from.sin_family == AF_INET) {
      d.source.ip = FromInAddr(from.sin_addr);
      d.source.port = ntohs(from.sin_port);
    }
    ReceivedDatagram records;
    if ((m.msg_flags & MSG_CTRUNC) == 0 && m.msg_controllen > 0) ReadControl(m, records);
    d.destination = records.destination;
    d.interface_index = records.interface_index;
    d.kernel_realtime_ns = records.kernel_realtime_ns;
  }

  // Fills the message headers for the leading datagrams up to the first
  // one the socket cannot address; returns how many are ready.
  std::size_t Prepare(std::span<const OutgoingDatagram> batch, bool stamps) {
    std::size_t i = 0;
    for (; i < batch.size() && batch[i].to.ip.IsV4(); ++i) {
      FillMessage(batch[i], stamps && batch[i].stamp, headers_[i].msg_hdr, addresses_[i], vectors_[i], controls_[i]);
      headers_[i].msg_len = 0;
    }
    return i;
  }

  const int fd_;
  // Wakes WaitReady: at Stop, and when a stamped send found stamps of
  // batch sends in the error queue and kept them.
  const int wake_fd_;
  // WaitReady's epoll set (see ReaderOff); -1 where it could not be made,
  // and then WaitReady polls both descriptors. watched_: the socket is in
  // the set (or is to be, between a ReaderOff's start and end).
  int epoll_fd_ = -1;
  std::atomic<bool> watched_{false};
  const std::uint16_t port_;
  const bool packet_info_;
  const bool timestamps_;
  std::atomic<bool> transmit_stamps_;
  std::atomic<bool> stopped_{false};
  // Stamped sends take turns, so that each report is looked for by the
  // send that asked for it; next_key_ is the counter the kernel gives the
  // next stamped send.
  std::mutex stamp_lock_;
  std::uint32_t next_key_ = 0;
  // Stamps read from the error queue and not yet claimed, oldest first, and
  // the key a stamped send waits for (it and later keys are its own).
  std::mutex reports_lock_;
  std::vector<TransmitStamp> kept_;  // on a socket that stamps sends: kKeptTransmitStamps entries, then as grown
  std::size_t kept_first_ = 0;
  std::size_t kept_count_ = 0;
  std::optional<std::uint32_t> awaited_;
  // The system's view of one batch, kept with the socket so that a send
  // allocates nothing.
  std::mutex send_lock_;
  std::array<mmsghdr, kSendBatchLimit> headers_{};
  std::array<sockaddr_in, kSendBatchLimit> addresses_{};
  std::array<iovec, kSendBatchLimit> vectors_{};
  std::array<SendControl, kSendBatchLimit> controls_{};
  // The same for a batch receive.
  std::mutex receive_lock_;
  std::array<mmsghdr, kReceiveBatchLimit> receive_headers_{};
  std::array<sockaddr_in, kReceiveBatchLimit> receive_addresses_{};
  std::array<iovec, kReceiveBatchLimit> receive_vectors_{};
  std::array<ReceiveControl, kReceiveBatchLimit> receive_controls_{};
};

base::Status SetFlag(int fd, int level, int name, std::string_view what) {
  const int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof(on)) != 0) return base::MakeError(ErrnoText(what, errno));
  return {};
}

// The options that let sockets share a port and choose the interface
// their multicasts leave by.
base::Status SetSharing(int fd, const UdpSocketOptions& options) {
  if (options.reuse_address) {
    if (auto s = SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, "setsockopt"); !s) return s;
    if (auto s = SetFlag(fd, SOL_SOCKET, SO_REUSEPORT, "setsockopt"); !s) return s;
  }
  if (options.multicast_interface.empty()) return {};
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(::if_nametoindex(options.multicast_interface.c_str()));
  if (request.imr_ifindex == 0) return base::MakeError(std::string(kNoSuchDevice));
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof(request)) != 0) {
    return base::MakeError(ErrnoText("setsockopt", errno));
  }
  return {};
}

}  // namespace

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> raw) {
  IPAddress out;
  if (raw.size() != 4 && raw.size() != 16) return out;
  std::copy(raw.begin(), raw.end(), out.bytes.begin());
  out.size = static_cast<std::uint8_t>(raw.size());
  return out;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IPAddress out;
  if (copy.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) != 1) return std::nullopt;
  out.size = 16;
  return out;
}

bool IPAddress::IsV4() const {
  if (size == 4) return true;
  return size == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

std::array<std::uint8_t, 4> IPAddress::V4Bytes() const {
  if (size == 4) return {bytes[0], bytes[1], bytes[2], bytes[3]};
  if (IsV4()) return {bytes[12], bytes[13], bytes[14], bytes[15]};
  return {};
}

bool IPAddress::IsMulticast() const {
  if (IsV4()) return (V4Bytes()[0] & 0xF0) == 0xE0;
  return size == 16 && bytes[0] == 0xFF;
}

bool IPAddress::IsLoopback() const {
  if (IsV4()) return V4Bytes()[0] == 127;
  if (size != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddress::IsUnspecified() const {
  if (size == 0) return false;
  if (IsV4()) return V4Bytes() == std::array<std::uint8_t, 4>{};
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string IPAddress::String() const { return base::FormatIP(Span()); }

bool IPAddress::operator==(const IPAddress& o) const {
  if (IsV4() && o.IsV4()) return V4Bytes() == o.V4Bytes();
  return size == o.size && std::equal(bytes.begin(), bytes.begin() + size, o.bytes.begin());
}

std::string UdpAddress::String() const {
  std::string host = ip.Empty() ? std::string() : ip.String();
  if (!ip.Empty() && !ip.IsV4()) {
    if (!zone.empty()) host += "%" + zone;
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

base::Result<std::unique_ptr<UdpSocket>> PosixUdpNetwork::Bind(const UdpSocketOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::MakeError(ErrnoText("socket", errno));
  auto fail = [fd](base::Status status) -> base::Result<std::unique_ptr<UdpSocket>> {
    ::close(fd);
    return base::MakeError(status.error());
  };
  // Without reuse_address a second socket on the same port must fail to
  // bind.
  if (auto s = SetSharing(fd, options); !s) return fail(s);
  if (!options.bind_device.empty() &&
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.bind_device.c_str(),
                   static_cast<socklen_t>(options.bind_device.size())) != 0) {
    return fail(base::MakeError(ErrnoText("setsockopt", errno)));
  }
  if (options.packet_info) {
    if (auto s = SetFlag(fd, IPPROTO_IP, IP_PKTINFO, "setsockopt"); !s) return fail(s);
  }
  if (options.kernel_timestamps) {
    if (auto s = SetFlag(fd, SOL_SOCKET, SO_TIMESTAMPNS, "setsockopt"); !s) return fail(s);
  }
  if (!options.multicast_loop) {
    const unsigned char off = 0;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off)) != 0) {
      return fail(base::MakeError(ErrnoText("setsockopt", errno)));
    }
  }
  if (options.receive_buffer > 0) {
    // The forced size needs privilege; without it the system's cap holds.
    // The kernel doubles the figure, so it stays below half of int's range.
    const int bytes = static_cast<int>(std::min<std::size_t>(options.receive_buffer, INT_MAX / 2));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    }
  }
  // Reporting is switched on once; each stamped send asks for its own
  // stamp, so plain sends on this socket make no error-queue entries.
  // Receive stamps (SO_TIMESTAMPNS) are unaffected.
  const bool transmit_stamps =
      options.transmit_timestamps &&
      ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &kTransmitReporting, sizeof(kTransmitReporting)) == 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options.port);
  local.sin_addr.s_addr = options.bind_address.Empty() ? htonl(INADDR_ANY) : ToInAddr(options.bind_address).s_addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return fail(base::MakeError(ErrnoText("bind", errno)));
  }
  socklen_t length = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(base::MakeError(ErrnoText("getsockname", errno)));
  }
  return std::unique_ptr<UdpSocket>(
      std::make_unique<PosixUdpSocket>(fd, ntohs(local.sin_port), options.packet_info, options.kernel_timestamps,
                                       transmit_stamps));
}

BatchSendResult UdpSocket::SendBatch(std::span<const OutgoingDatagram> batch) {
  BatchSendResult result;
  for (; result.sent < batch.size(); ++result.sent) {
    const OutgoingDatagram& d = batch[result.sent];
    if (auto sent = SendTo(d.data, d.to, d.from); !sent.ok()) {
      result.error = std::move(sent);
      return result;
    }
  }
  return result;
}

base::Result<std::size_t> UdpSocket::ReceiveBatch(std::span<IncomingDatagram> batch, ReceiveWait wait) {
  if (Stopped()) return base::MakeError(std::string(kClosedConnection));
  if (batch.empty() || wait == ReceiveWait::kNone) return std::size_t{0};
  IncomingDatagram& d = batch.front();
  auto got = Receive(d.data, {});
  if (!got.ok()) return base::MakeError(got.error());
  d.size = got->size;
  d.source = got->source;
  d.destination = got->destination;
  d.interface_index = got->interface_index;
  d.kernel_realtime_ns = got->kernel_realtime_ns;
  return std::size_t{1};
}

base::Status UdpSocket::JoinMulticastOn(const IPAddress& group, const std::string&) { return JoinMulticast(group); }

StampedSend UdpSocket::SendStamped(std::span<const std::uint8_t> data, const UdpAddress& to) {
  return {SendTo(data, to), std::nullopt};
}

base::Result<ReadyFor> UdpSocket::WaitReady(std::chrono::milliseconds) {
  if (Stopped()) return base::MakeError(std::string(kClosedConnection));
  return ReadyFor{.datagram = true};
}

std::size_t UdpSocket::TakeTransmitStamps(std::span<TransmitStamp>) { return 0; }

bool TransmitStamp::Ends(std::span<const std::uint8_t> datagram) const {
  const std::size_t n = std::min<std::size_t>(datagram.size(), packet_end_size);
  if (n == 0) return false;
  return std::equal(datagram.end() - static_cast<std::ptrdiff_t>(n), datagram.end(),
                    packet_end.begin() + (packet_end_size - n));
}

std::size_t SendEach(UdpSocket& socket, std::span<const OutgoingDatagram> batch,
                     const std::function<void(std::size_t index, std::string_view error)>& failed,
                     const std::function<void(std::span<const OutgoingDatagram> sent, std::uint32_t first_stamp_key)>&
                         sent) {
  std::size_t done = 0;
  std::size_t went = 0;
  while (done < batch.size()) {
    BatchSendResult r = socket.SendBatch(batch.subspan(done));
    if (sent && r.sent > 0) sent(batch.subspan(done, r.sent), r.first_stamp_key);
    went += r.sent;
    done += r.sent;
    if (done == batch.size()) break;
    if (failed) failed(done, r.error.ok() ? std::string_view("sendto: no datagram sent") : r.error.error());
    ++done;  // the failed one is not tried again
  }
  return went;
}

base::Result<IPAddress> ResolveIP(std::string_view host) {
  if (auto literal = IPAddress::Parse(host)) return *literal;
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = name.empty() ? EAI_NONAME : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return base::MakeError("lookup " + name + ": " + why);
  }
  const IPAddress ip = FromInAddr(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  ::freeaddrinfo(found);
  return ip;
}

std::int64_t KernelStampClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

UdpNetwork& HostUdpNetwork() {
  static auto* network = new PosixUdpNetwork();
  return *network;
}

}  // namespace velkarin::platform
