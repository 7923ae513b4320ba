#include "ntp/client.h"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/channel.h"
#include "base/int128.h"
#include "base/ticker.h"
#include "core/logging/logger.h"
#include "core/sources/protocols.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ntp {

namespace {


// Closes the descriptor when the exchange ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(const std::string& op, const std::string& address) {
  return fmt::format("{} udp {}: {}", op, address, std::strerror(errno));
}

base::Duration Saturate(base::Int128 ns) {
  constexpr base::Int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr base::Int128 kMin = std::numeric_limits<std::int64_t>::min();
  return base::Duration(static_cast<std::int64_t>(ns > kMax ? kMax : ns < kMin ? kMin : ns));
}

base::Int128 Diff(base::WallTime a, base::WallTime b) {
  return base::Int128(a.UnixNanos()) - base::Int128(b.UnixNanos());
}

// 2^exponent seconds; exponents past 30 are taken as 30.
base::Duration Log2Duration(std::int8_t exponent) {
  constexpr std::int64_t kSecondNs = 1'000'000'000;
  if (exponent >= 0) return base::Duration(kSecondNs << std::min<int>(exponent, 30));
  return base::Duration(kSecondNs >> std::min<int>(-exponent, 63));
}

// The request's transmit value: 8 random bytes as they come, else the
// precise time now.
std::uint64_t RequestNonce(const PreciseClock& clock) {
  std::uint8_t bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return TimeToNtpTime(clock()).value;
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::string AddressText(const std::string& host, int port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

base::Result<ServerAddress> Lookup(const std::string& host, int port, int flags) {
  ServerAddress r;
  r.text = AddressText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    return base::MakeError(fmt::format("lookup {}: {}", r.text, ::gai_strerror(rc)));
  }
  std::memcpy(&r.address, list->ai_addr, list->ai_addrlen);
  r.length = list->ai_addrlen;
  r.family = list->ai_family;
  ::freeaddrinfo(list);
  return r;
}

// The system's resolver cannot be interrupted, so a name is looked up on a
// thread of its own while the caller waits for it or for the stop; a lookup
// left behind ends by itself and its answer is dropped.
base::Result<ServerAddress> LookupName(const std::string& host, int port, std::stop_token stop) {
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<base::Result<ServerAddress>> result;
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host, port] {
    auto r = Lookup(host, port, 0);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  if (!pending->cv.wait(lock, stop, [&] { return pending->result.has_value(); })) {
    return base::MakeError(fmt::format("lookup {}: operation was canceled", AddressText(host, port)));
  }
  return std::move(*pending->result);
}

base::Status BindLocal(int fd, int family, const std::string& local_address, const std::string& address) {
  if (local_address.empty()) return {};
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(local_address.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    return base::MakeError(fmt::format("dial udp {}: invalid local address {}", address, local_address));
  }
  const int rc = ::bind(fd, list->ai_addr, list->ai_addrlen);
  ::freeaddrinfo(list);
  if (rc != 0) return base::MakeError(Errno("dial", address));
  return {};
}

base::Status SetTTL(int fd, int family, int ttl, const std::string& address) {
  const int rc = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)
                                    : ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  if (rc != 0) return base::MakeError(Errno("set ttl", address));
  return {};
}

// The kernel's software transmit stamp of what the socket sends, reported
// on its error queue without a copy of the packet. The socket sends one
// datagram, the request, so the first send stamp it reports is the
// request's. A system that cannot stamp leaves the request timed by the
// read before the send.
void AskTransmitStamp(int fd) {
  const unsigned flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
  (void)::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The send stamp (CLOCK_REALTIME nanoseconds) one error-queue entry
// carries; none for any other report.
std::optional<std::int64_t> SendStampOf(msghdr& message) {
  std::optional<std::int64_t> at;
  bool send_report = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
        c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
      scm_timestamping stamps{};
      std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
      const std::int64_t ns = static_cast<std::int64_t>(stamps.ts[0].tv_sec) * 1'000'000'000 + stamps.ts[0].tv_nsec;
      if (ns != 0) at = ns;
    } else if (((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
               c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      sock_extended_err error{};
      std::memcpy(&error, CMSG_DATA(c), sizeof error);
      send_report = error.ee_errno == ENOMSG && error.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                    error.ee_info == SCM_TSTAMP_SND;
    }
  }
  return send_report ? at : std::nullopt;
}

// Takes every entry of the error queue without waiting, keeping the first
// send stamp in `stamp`; returns whether there was any entry.
bool TakeSendStamp(int fd, std::optional<std::int64_t>& stamp) {
  bool any = false;
  for (;;) {
    alignas(cmsghdr) std::uint8_t control[256];
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return any;
    any = true;
    if (!stamp) stamp = SendStampOf(message);
  }
}

// Waits for the reply until the monotonic deadline, taking the request's
// send stamp when the kernel reports it; a stop ends the wait at once.
base::Status AwaitReply(int fd, std::chrono::steady_clock::time_point deadline, const std::string& address,
                        std::stop_token stop, std::optional<std::int64_t>& send_stamp) {
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (wake.fd < 0) return base::MakeError(Errno("read", address));
  std::stop_callback on_stop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::MakeError(fmt::format("read udp {}: i/o timeout", address));
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    const int rc = ::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (rc > 0 && p[1].revents != 0) return base::MakeError(fmt::format("read udp {}: operation was canceled", address));
    if (rc < 0 && errno != EINTR) return base::MakeError(Errno("read", address));
    if (rc <= 0) continue;
    // An error that is no stamp report (a refused port) is the read's to
    // return.
    const bool reports = (p[0].revents & POLLERR) != 0 && TakeSendStamp(fd, send_stamp);
    if ((p[0].revents & POLLIN) != 0 || !reports) return {};
  }
}

// Asks the kernel to stamp each datagram the socket receives.
//
// The kernel switches receive stamping on for the whole system a moment
// after the first socket asks for it, and off again after the last one
// closes; until it is on, it stamps a datagram as it is read. A socket made
// for one exchange would mostly get its reply before that, so one socket
// that asks for stamps stays open for the process's life.
base::Status AskReceiveStamps(int fd, const std::string& address) {
  const int on = 1;
  static const int keeper = [] {
    const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (socket >= 0) (void)::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
    return socket;
  }();
  (void)keeper;
  if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return base::MakeError(Errno("dial", address));
  return {};
}

// Reads one datagram and the kernel's stamp of its arrival, when there is
// one.
struct Stamped {
  ssize_t size = -1;
  std::optional<std::int64_t> kernel_ns;
};
Stamped ReceiveStamped(int fd, std::span<std::uint8_t> buffer) {
  iovec vector{buffer.data(), buffer.size()};
  // The stamp comes twice: as asked for here and, on a socket that reports
  // transmit stamps, in the form those take.
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Stamped out;
  out.size = ::recvmsg(fd, &message, 0);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); out.size >= 0 && c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    out.kernel_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  return out;
}

}  // namespace

base::Result<msg> checkReply(std::span<const std::uint8_t> bytes, std::uint64_t request_transmit,
                             base::WallTime t1, base::WallTime t4) {
  if (t4 < t1) return base::MakeError("client clock ticked backwards");
  auto decoded = DecodeMessage(bytes);
  if (!decoded) return decoded;
  const msg& m = *decoded;
  if (m.Mode() != kModeServer) return base::MakeError("invalid mode in response");
  if (m.TransmitTime == 0) return base::MakeError("invalid transmit time in response");
  if (m.OriginTime != request_transmit) return base::MakeError("server response mismatch");
  // Compared as a signed difference, so that a server straddling the end
  // of an era is not read as running backwards.
  if (static_cast<std::int64_t>(m.TransmitTime - m.ReceiveTime) < 0) {
    return base::MakeError("server clock ticked backwards");
  }
  // A server without time says so by leap indicator 3, a kiss code
  // (stratum 0) or a stratum past 15; steering from it would be wrong.
  if (m.Leap() == kLeapNotSynchronised) return base::MakeError("server not synchronized");
  if (m.Stratum == 0) return base::MakeError("kiss of death received");
  if (m.Stratum > 15) return base::MakeError("invalid stratum in response");
  return decoded;
}

base::WallTime RequestSendTime(base::WallTime read_before, std::optional<std::int64_t> stamp,
                               const ptp::ClockReadings& now, base::WallTime received) {
  if (!stamp) return read_before;
  const auto at = ptp::KernelStampTime(now, *stamp);
  if (!at || *at < read_before || *at > received) return read_before;
  return *at;
}

Response parseTime(const msg& reply, base::WallTime t1, base::WallTime t4) {
  const base::WallTime t2 = ntpTime{reply.ReceiveTime}.TimeNear(t1);
  const base::WallTime t3 = ntpTime{reply.TransmitTime}.TimeNear(t1);
  Response r;
  r.Time = t3;
  // Truncated toward zero, as every halved offset in the agent.
  r.ClockOffset = Saturate((Diff(t2, t1) + Diff(t3, t4)) / 2);
  const base::Int128 rtt = Diff(t4, t1) - Diff(t3, t2);
  r.RTT = Saturate(rtt < 0 ? 0 : rtt);
  r.Precision = Log2Duration(reply.Precision);
  r.Stratum = reply.Stratum;
  r.ReferenceID = reply.ReferenceID;
  r.ReferenceTime = ntpTime{reply.ReferenceTime}.TimeNear(t1);
  r.RootDelay = ntpTimeShort{reply.RootDelay}.Duration();
  r.RootDispersion = ntpTimeShort{reply.RootDispersion}.Duration();
  r.Leap = reply.Leap();
  r.Poll = Log2Duration(reply.PollInterval);
  return r;
}

namespace {
// The version a request carries: 0 means 4, and only 2 to 4 are asked for.
base::Result<int> RequestVersion(int version) {
  if (version == 0) return 4;
  if (version < 2 || version > 4) return base::MakeError("invalid protocol version requested");
  return version;
}
}  // namespace

base::Result<ServerAddress> ResolveServer(const std::string& host, int port, std::stop_token stop) {
  if (port == 0) port = kNtpPort;
  // An address needs no resolver: read it here, without a thread.
  if (auto numeric = Lookup(host, port, AI_NUMERICHOST)) return numeric;
  return LookupName(host, port, std::move(stop));
}

base::Result<Exchange> getTime(const ServerAddress& server, base::Duration timeout, int version,
                               const std::string& local_address, int ttl, const PreciseClock& clock,
                               std::stop_token stop) {
  auto requested = RequestVersion(version);
  if (!requested) return base::MakeError(requested.error());
  version = *requested;
  const std::string& address = server.text;

  Fd sock{::socket(server.family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return base::MakeError(Errno("dial", address));
  if (auto st = BindLocal(sock.fd, server.family, local_address, address); !st) return base::MakeError(st.error());
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) {
    return base::MakeError(Errno("dial", address));
  }
  if (auto st = SetTTL(sock.fd, server.family, ttl, address); !st) return base::MakeError(st.error());
  if (auto st = AskReceiveStamps(sock.fd, address); !st) return base::MakeError(st.error());
  AskTransmitStamp(sock.fd);
  // The deadline runs on the monotonic clock: one computed from the precise
  // clock would be off by that clock's own error.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::nanoseconds(timeout.count() == 0 ? base::kSecond * 5 : timeout);

  msg request;
  request.LeapVersionMode = LeapVersionModeOf(kLeapNotSynchronised, version, kModeClient);
  request.TransmitTime = RequestNonce(clock);
  const auto wire = EncodeMessage(request);
  // Both ends are timed by the kernel where it can, each on the precise
  // clock through one reading taken after the reply.
  const base::WallTime read_before_send = clock();
  if (::send(sock.fd, wire.data(), wire.size(), 0) != static_cast<ssize_t>(wire.size())) {
    return base::MakeError(Errno("write", address));
  }
  std::optional<std::int64_t> send_stamp;
  // The kernel mostly stamps the request within the send: taken now, the
  // stamp's report does not wake the wait for the reply.
  (void)TakeSendStamp(sock.fd, send_stamp);
  if (auto st = AwaitReply(sock.fd, deadline, address, stop, send_stamp); !st) return base::MakeError(st.error());
  std::uint8_t buffer[1500];
  const auto [n, receive_stamp] = ReceiveStamped(sock.fd, buffer);
  if (n < 0) return base::MakeError(Errno("read", address));
  const ptp::ClockReadings now = ptp::ReadClocksTogether(clock, platform::KernelStampClockNs);
  // The stamp is taken before the datagram leaves, so it is there by now.
  (void)TakeSendStamp(sock.fd, send_stamp);
  const base::WallTime t4 = ptp::ArrivalTime(now.precise, receive_stamp, now.realtime_ns);
  const base::WallTime t1 = RequestSendTime(read_before_send, send_stamp, now, t4);
  auto reply = checkReply(std::span(buffer, static_cast<std::size_t>(n)), request.TransmitTime, t1, t4);
  if (!reply) return base::MakeError(reply.error());
  return Exchange{*reply, t1, t4};
}

base::Result<Response> QueryServer(const ServerAddress& server, base::Duration timeout, int version,
                                   const std::string& local_address, int ttl, const PreciseClock& clock,
                                   std::stop_token stop) {
  auto exchange = getTime(server, timeout, version, local_address, ttl, clock, std::move(stop));
  if (!exchange) return base::MakeError(exchange.error());
  exchange->reply.OriginTime = TimeToNtpTime(exchange->T1).value;
  return parseTime(exchange->reply, exchange->T1, exchange->T4);
}

base::Result<Response> QueryWithOptions(const std::string& host, base::Duration timeout, int version,
                                        const std::string& local_address, int port, int ttl,
                                        const PreciseClock& clock) {
  // The version is checked before the host is looked up.
  if (auto requested = RequestVersion(version); !requested) return base::MakeError(requested.error());
  auto server = ResolveServer(host, port);
  if (!server) return base::MakeError(server.error());
  return QueryServer(*server, timeout, version, local_address, ttl, clock);
}

PollReport PollReportFor(base::Duration period) {
  const int s = static_cast<int>(std::min<std::int64_t>(period / base::kSecond, 1'000'000'000));
  if (period == base::kMillisecond * 500) return {-1, s + 8};
  if (period == base::kSecond) return {0, s + 8};
  if (period == base::kSecond * 2) return {1, s + 4};
  if (period == base::kSecond * 3 || period == base::kSecond * 4) return {2, s + 4};
  if (period >= base::kSecond * 5 && period <= base::kSecond * 8 && period % base::kSecond == base::Duration(0)) {
    return {3, s + 4};
  }
  return {0, s + 4};
}

NTPClient::NTPClient(base::Duration period_, std::stop_token done_, const core::sources::TimeSourceConfiguration& cfg,
                     ObservationSink sink, base::TimeBase& time, PreciseClock clock)
    : period(period_),
      done(std::move(done_)),
      ntpHost(cfg.ExternalClockConfig.ip),
      clockType(cfg.ClockType),
      interval(PollReportFor(period_)),
      monitorOnly(cfg.ExternalClockConfig.monitor_only),
      config(cfg),
      sink_(std::move(sink)),
      time_(time),
      clock_(std::move(clock)) {}

core::sources::SingleObservation NTPClient::Observation(const Response& r, base::WallTime local_ts) const {
  core::sources::SingleObservation o;
  o.Offset = r.ClockOffset;
  o.Oneway = r.RTT / 2;
  o.Source = ntpHost;
  o.LogSource = config.ExternalClockConfig.logsource;
  o.Role = clockType;
  o.Protocol = core::sources::kProtocolNTP;
  o.AdditionalTTL = interval.AdditionalTTL;
  o.Interval = interval.Interval;
  o.LocalTS = local_ts;
  o.MonitorOnly = monitorOnly;
  o.SourceGroup = config.ExternalClockConfig.group;
  return o;
}

base::Result<Response> NTPClient::Poll() {
  if (!server_) {
    auto found = ResolveServer(ntpHost, kNtpPort, done);
    if (!found) return base::MakeError(found.error());
    server_ = std::move(*found);
  }
  auto r = QueryServer(*server_, base::kSecond * 30, 0, "", 64, clock_, done);
  // A server that moved is found again by the next look-up.
  if (!r) server_.reset();
  return r;
}

void NTPClient::PollFailed(const std::string& error) {
  if (++failedPolls_ < kSilentPolls || reportedSilent_) return;
  reportedSilent_ = true;
  core::Logger("NTP/Client")
      .Warn(fmt::format("No good exchange with NTP server {} in {} polls, last error: {}", ntpHost, failedPolls_,
                        error));
}

void NTPClient::PollAnswered() {
  failedPolls_ = 0;
  if (!reportedSilent_) return;
  reportedSilent_ = false;
  core::Logger("NTP/Client").Info(fmt::format("NTP server {} answers again", ntpHost));
}

void NTPClient::RunNTPClient() {
  base::Ticker ticker(time_, period);
  while (ticker.Next(done)) {
    const base::WallTime local_ts = clock_();
    auto r = Poll();
    if (done.stop_requested()) break;
    // A failed exchange skips this tick; only a run of them is reported.
    if (!r) {
      PollFailed(r.error());
      continue;
    }
    PollAnswered();
    if (sink_) sink_(Observation(*r, local_ts));
  }
  core::Logger("NTP/Client").Info("NTP Client for " + ntpHost + " exiting");
}

}  // namespace velkarin::ntp
