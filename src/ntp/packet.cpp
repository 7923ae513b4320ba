#include "ntp/packet.h"

#include <cmath>
#include <limits>

#include "base/int128.h"

namespace velkarin::ntp {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kEpochOffsetNanos = kNtpEpochOffsetSeconds * 1'000'000'000;
constexpr base::Int128 kEraNanos = base::Int128(std::int64_t{1} << 32) * 1'000'000'000;

// value * 10^9 / 2^bits, rounded to the nearest: the fraction of a
// timestamp (bits 32) or a short-format value (bits 16) in nanoseconds.
std::int64_t FractionToNanos(std::uint64_t fraction, int bits) {
  const std::uint64_t product = fraction * kNanosPerSecond;  // < 2^62 for 32 bits
  const std::uint64_t half = std::uint64_t{1} << (bits - 1);
  const std::uint64_t low = product & ((std::uint64_t{1} << bits) - 1);
  return static_cast<std::int64_t>((product >> bits) + (low >= half ? 1 : 0));
}

// nanos * 2^bits / 10^9, rounded to the nearest, for nanos below 10^9.
std::uint64_t NanosToFraction(std::uint64_t nanos, int bits) {
  const std::uint64_t scaled = nanos << bits;
  return scaled / kNanosPerSecond + (scaled % kNanosPerSecond >= kNanosPerSecond / 2 ? 1 : 0);
}

std::int64_t Clamp(base::Int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void PutUint32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void PutUint64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
std::uint32_t GetUint32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t GetUint64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

base::Duration ntpTime::Duration() const {
  const std::int64_t seconds = static_cast<std::int64_t>(value >> 32);
  return base::Duration(seconds * 1'000'000'000 + FractionToNanos(value & 0xFFFF'FFFF, 32));
}

base::WallTime ntpTime::Time() const {
  return base::WallTime::FromUnixNanos(Duration().count() - kEpochOffsetNanos);
}

base::WallTime ntpTime::TimeNear(base::WallTime pivot) const {
  const base::Int128 era0 = Time().UnixNanos();
  const base::Int128 distance = base::Int128(pivot.UnixNanos()) - era0;
  // The whole number of eras nearest the distance, rounding half away.
  base::Int128 eras = (distance + (distance >= 0 ? kEraNanos / 2 : -kEraNanos / 2)) / kEraNanos;
  return base::WallTime::FromUnixNanos(Clamp(era0 + eras * kEraNanos));
}

base::Duration ntpTimeShort::Duration() const {
  const std::int64_t seconds = value >> 16;
  return base::Duration(seconds * 1'000'000'000 + FractionToNanos(value & 0xFFFF, 16));
}

ntpTime TimeToNtpTime(base::WallTime t) {
  // Seconds round down, also before 1900, so that such a time lands in the
  // era before (a plain unsigned difference would wrap at 2^64 ns, which is
  // no whole number of eras).
  const base::Int128 d = base::Int128(t.UnixNanos()) + kEpochOffsetNanos;
  base::Int128 seconds = d / kNanosPerSecond;
  if (d < 0 && seconds * kNanosPerSecond != d) --seconds;
  const auto nanos = static_cast<std::uint64_t>(d - seconds * kNanosPerSecond);
  return ntpTime{(static_cast<std::uint64_t>(seconds) << 32) + NanosToFraction(nanos, 32)};
}

std::uint32_t DurationToNtpShort(std::uint64_t nanoseconds) {
  const std::uint64_t seconds = nanoseconds / kNanosPerSecond;
  if (seconds >= 65'536) return 0xFFFF'FFFF;
  const std::uint64_t v = (seconds << 16) + NanosToFraction(nanoseconds % kNanosPerSecond, 16);
  return v > 0xFFFF'FFFF ? 0xFFFF'FFFF : static_cast<std::uint32_t>(v);
}

std::int32_t PrecisionOf(std::uint64_t nanoseconds) {
  const double v = std::log2((static_cast<double>(nanoseconds) + 1) / 1e9);
  return static_cast<std::int32_t>(std::trunc(v));
}

base::Result<NTPMessage> DecodeMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::MakeError("EOF");
  if (bytes.size() < kPacketSize) return base::MakeError("unexpected EOF");
  const std::uint8_t* p = bytes.data();
  NTPMessage m;
  m.LeapVersionMode = p[0];
  m.Stratum = p[1];
  m.PollInterval = static_cast<std::int8_t>(p[2]);
  m.Precision = static_cast<std::int8_t>(p[3]);
  m.RootDelay = GetUint32(p + 4);
  m.RootDispersion = GetUint32(p + 8);
  for (int i = 0; i < 4; ++i) m.ReferenceID[i] = p[12 + i];
  m.ReferenceTime = GetUint64(p + 16);
  m.OriginTime = GetUint64(p + 24);
  m.ReceiveTime = GetUint64(p + 32);
  m.TransmitTime = GetUint64(p + 40);
  return m;
}

bool EncodeMessage(const NTPMessage& m, std::span<std::uint8_t> out) {
  if (out.size() < kPacketSize) return false;
  std::uint8_t* p = out.data();
  p[0] = m.LeapVersionMode;
  p[1] = m.Stratum;
  p[2] = static_cast<std::uint8_t>(m.PollInterval);
  p[3] = static_cast<std::uint8_t>(m.Precision);
  PutUint32(p + 4, m.RootDelay);
  PutUint32(p + 8, m.RootDispersion);
  for (int i = 0; i < 4; ++i) p[12 + i] = m.ReferenceID[i];
  PutUint64(p + 16, m.ReferenceTime);
  PutUint64(p + 24, m.OriginTime);
  PutUint64(p + 32, m.ReceiveTime);
  PutUint64(p + 40, m.TransmitTime);
  return true;
}

std::array<std::uint8_t, kPacketSize> EncodeMessage(const NTPMessage& m) {
  std::array<std::uint8_t, kPacketSize> out{};
  EncodeMessage(m, out);
  return out;
}

void PutTransmitTime(std::span<std::uint8_t, kPacketSize> packet, ntpTime transmit) {
  PutUint64(packet.data() + 40, transmit.value);
}

}  // namespace velkarin::ntp
