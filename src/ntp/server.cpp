#include "ntp/server.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>

namespace velkarin::ntp {

namespace {

constexpr std::uint8_t kReplyFirstByte = 0x24;  // leap 0, version 4, mode 4
constexpr std::int8_t kReplyPoll = 3;

std::uint32_t IdOf(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// The reference identifier of a server synchronised to another server: its
// IPv4 address, or for IPv6 the first four bytes of the address's MD5
// digest.
std::optional<std::uint32_t> AddressId(std::span<const std::uint8_t> address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.size() == 4) return IdOf(address[0], address[1], address[2], address[3]);
  if (address.size() != 16) return std::nullopt;
  if (std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return IdOf(address[12], address[13], address[14], address[15]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(address.data(), address.size(), digest, &length, EVP_md5(), nullptr) != 1) return std::nullopt;
  return IdOf(digest[0], digest[1], digest[2], digest[3]);
}

std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

ServerEnvironment DefaultServerEnvironment() {
  ServerEnvironment env;
  env.open_socket = [](const std::string& ifname, PreciseClock clock) {
    return OpenServerSocket(ifname, kNtpPort, std::move(clock));
  };
  return env;
}

bool BuildReply(std::span<const std::uint8_t> request, base::WallTime received, const NTPServerQuality& quality,
                std::span<std::uint8_t, kPacketSize> out, const core::Logger& logger) {
  auto decoded = DecodeMessage(request);
  if (!decoded) {
    core::LimitedWarn(logger, "Unable to decode incoming ntp message: {}", decoded.error());
    return false;
  }
  if (decoded->Version() != 4 || decoded->Mode() != kModeClient) return false;
  NTPMessage reply;
  reply.LeapVersionMode = kReplyFirstByte;
  reply.Stratum = quality.stratum;
  reply.PollInterval = kReplyPoll;
  reply.Precision = static_cast<std::int8_t>(quality.precision & 0xFF);
  reply.RootDelay = quality.delay;
  reply.RootDispersion = quality.dispersion;
  const std::uint32_t id = quality.timeSource;
  reply.ReferenceID = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                       static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  reply.ReferenceTime = quality.referenceTimestamp;
  reply.OriginTime = decoded->TransmitTime;
  reply.ReceiveTime = TimeToNtpTime(received).value;
  if (!EncodeMessage(reply, out)) {
    core::LimitedWarn(logger, "Unable to encode ntp server packet{}", "short buffer");
    return false;
  }
  return true;
}

bool AnswerRequest(std::span<const std::uint8_t> request, base::WallTime received, const NTPServerQuality& quality,
                   const PreciseClock& clock, std::span<std::uint8_t, kPacketSize> out, const core::Logger& logger) {
  if (!BuildReply(request, received, quality, out, logger)) return false;
  PutTransmitTime(out, TimeToNtpTime(clock()));
  return true;
}

NTPServer::NTPServer(std::stop_token done, const core::sources::TimeSourceConfiguration& /*config*/,
                     ServerEnvironment env, int if_index, std::unique_ptr<ServerSocket> socket, core::Logger log)
    : logger(std::move(log)),
      sock(std::move(socket)),
      ifIndex(if_index),
      env_(std::move(env)),
      on_done_(std::move(done), std::function<void()>([this] { stop_.request_stop(); })) {}

NTPServer::~NTPServer() {
  stop_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void NTPServer::RunServer() {
  tasks_.emplace_back([this] { QualityTask(stop_.get_token()); });
  tasks_.emplace_back([this] { ReferenceTask(stop_.get_token()); });
  tasks_.emplace_back([this] { ReceiveTask(stop_.get_token()); });
}

void NTPServer::UpdateTimeSource(int code, std::span<const std::uint8_t> address) {
  std::uint32_t id = 0;
  std::uint8_t stratum = 16;
  switch (code) {
    case 0x10:
      id = IdOf('P', 'P', 'S', 0);
      stratum = 1;
      break;
    case 0x20:
      id = IdOf('G', 'P', 'S', 0);
      stratum = 1;
      break;
    case 0x40:
    case 0x50:
      // Without an address the server knows no reference: it answers as
      // unsynchronised (16), never with stratum 0, a kiss code clients drop.
      if (auto a = AddressId(address)) {
        id = *a;
        stratum = 2;
      }
      break;
    default:
      break;
  }
  std::lock_guard lock(quality_mu_);
  quality.timeSource = id;
  quality.stratum = stratum;
}

void NTPServer::UpdateReference() {
  // The readings are taken before the lock, so that it is never held
  // across a call into the host clocks.
  std::optional<std::uint64_t> reference;
  if (env_.last_adjustment) {
    // No adjustment yet is a zero reference time, not the instant the zero
    // time would convert to.
    const base::WallTime last = env_.last_adjustment();
    reference = last.IsZero() ? 0 : TimeToNtpTime(last).value;
  }
  std::optional<HostClockReading> reading;
  if (env_.host_clock) reading = env_.host_clock();
  std::lock_guard lock(quality_mu_);
  if (reference) quality.referenceTimestamp = *reference;
  if (reading) {
    const std::uint64_t m = Magnitude(reading->Accuracy);
    quality.dispersion = DurationToNtpShort(m);
    quality.precision = PrecisionOf(m);
    quality.delay = DurationToNtpShort(Magnitude(reading->Granularity));
  }
}

NTPServerQuality NTPServer::Quality() const {
  std::lock_guard lock(quality_mu_);
  return quality;
}

void NTPServer::QualityTask(std::stop_token stop) {
  if (!env_.next_quality) return;
  while (auto notice = env_.next_quality(stop)) UpdateTimeSource(notice->TimeSource, notice->SourceIP);
}

void NTPServer::ReferenceTask(std::stop_token stop) {
  base::TimeBase& time = *env_.time;
  base::Duration next = time.Monotonic() + kReferencePeriod;
  while (time.SleepUntil(next, stop)) {
    UpdateReference();
    next += kReferencePeriod;
  }
}

void NTPServer::ReceiveTask(std::stop_token stop) {
  if (!env_.time->SleepFor(kStartDelay, stop)) return;
  // What arrived during the wait would be read now, up to 15 s after it
  // came: its receive time, and so every client's offset, would be wrong.
  sock->Discard();
  std::jthread reader([this, stop] { RunSocket(stop); });
  while (auto index = messageChan.Receive(stop)) Answer(batches_[*index]);
}

void NTPServer::RunSocket(std::stop_token stop) {
  std::uint8_t next = 0;
  while (!stop.stop_requested()) {
    DatagramBatch& batch = batches_[next];
    if (!sock->Receive(batch, stop)) return;
    if (batch.count == 0) continue;
    if (!messageChan.Send(next, stop)) return;
    next = static_cast<std::uint8_t>((next + 1) % batches_.size());
  }
}

void NTPServer::Answer(DatagramBatch& batch) {
  const NTPServerQuality q = Quality();
  bool any = false;
  for (std::size_t i = 0; i < batch.count; ++i) {
    ServerDatagram& d = batch.datagrams[i];
    const std::size_t size = std::min(d.size, kPacketSize);
    d.answer = BuildReply(std::span(d.bytes.data(), size), d.ReceiveTime, q, d.reply, logger);
    any = any || d.answer;
  }
  // The transmit time is read as late as the send allows: just before the
  // group of replies that carries it goes.
  if (any) sock->Send(batch, [this](ServerDatagram& d) { PutTransmitTime(d.reply, TimeToNtpTime(env_.clock())); });
}

base::Result<platform::NetInterface> FindServerInterface(const platform::NetInterfaces& interfaces,
                                                         const std::string& ifname) {
  auto iface = interfaces.ByName(ifname);
  if (!iface) return base::MakeError(fmt::format("unable to find interface {}: {}", ifname, iface.error()));
  return iface;
}

base::Result<std::unique_ptr<NTPServer>> NewServer(std::stop_token done,
                                                   const core::sources::TimeSourceConfiguration& config,
                                                   ServerEnvironment env) {
  const std::string& ifname = config.ExternalClockConfig.interface;
  core::Logger logger(fmt::format("{}/{}", "NTP/Server", ifname));
  auto iface = FindServerInterface(*env.interfaces, ifname);
  if (!iface) {
    logger.Error(iface.error());
    return base::MakeError(iface.error());
  }
  auto socket = env.open_socket(ifname, env.clock);
  if (!socket) return base::MakeError(socket.error());
  return std::make_unique<NTPServer>(std::move(done), config, std::move(env), iface->index, std::move(*socket),
                                     std::move(logger));
}

}  // namespace velkarin::ntp
