#pragma once
// The NTP packet both sides speak: 48 bytes, big-endian, no extension
// fields or authenticator (a longer datagram is read from its first 48
// bytes), and the conversions between the agent's times and the packet's
// timestamp (64-bit, 32.32 seconds since 1900) and short (32-bit, 16.16
// seconds) formats.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::ntp {

inline constexpr std::size_t kPacketSize = 48;
// The NTP service port, for servers and the servers clients poll.
inline constexpr int kNtpPort = 123;
// Seconds from 1900-01-01 to 1970-01-01.
inline constexpr std::int64_t kNtpEpochOffsetSeconds = 2'208'988'800;

// A timestamp: the upper 32 bits whole seconds, the lower 32 the fraction,
// counted from 1900-01-01 00:00:00 UTC in its era of 2^32 s.
struct ntpTime {
  std::uint64_t value = 0;

  // Seconds and fraction as nanoseconds, rounded to the nearest.
  base::Duration Duration() const;
  // 1900-01-01 plus Duration (era 0: 1900 to 2036).
  base::WallTime Time() const;
  // The instant of this timestamp in the era that puts it nearest `pivot`,
  // so that timestamps read after 2036-02-07 06:28:16 UTC decode right.
  base::WallTime TimeNear(base::WallTime pivot) const;

  bool operator==(const ntpTime&) const = default;
};

// A short-format value: 16 bits of seconds, 16 of fraction.
struct ntpTimeShort {
  std::uint32_t value = 0;

  base::Duration Duration() const;

  bool operator==(const ntpTimeShort&) const = default;
};

// The time as a timestamp: whole seconds since 1900 (rounded down) and the
// fraction rounded to the nearest; the seconds wrap at each era.
ntpTime TimeToNtpTime(base::WallTime t);
inline ntpTime toNtpTime(base::WallTime t) { return TimeToNtpTime(t); }

// A magnitude of nanoseconds in short format, the fraction rounded to the
// nearest; 0xFFFFFFFF from 65,536 s on, where the 16 bits of seconds end.
std::uint32_t DurationToNtpShort(std::uint64_t nanoseconds);

// log2((m + 1) / 10^9) truncated toward zero: the precision field for a
// clock whose accuracy is m nanoseconds (1 µs gives -19, 0 gives -29).
std::int32_t PrecisionOf(std::uint64_t nanoseconds);

struct NTPMessage {
  std::uint8_t LeapVersionMode = 0;  // leap (2 bits), version (3), mode (3)
  std::uint8_t Stratum = 0;
  std::int8_t PollInterval = 0;  // log2 seconds
  std::int8_t Precision = 0;     // log2 seconds
  std::uint32_t RootDelay = 0;       // short format
  std::uint32_t RootDispersion = 0;  // short format
  std::array<std::uint8_t, 4> ReferenceID{};
  std::uint64_t ReferenceTime = 0;  // timestamp format
  std::uint64_t OriginTime = 0;
  std::uint64_t ReceiveTime = 0;
  std::uint64_t TransmitTime = 0;

  int Leap() const { return LeapVersionMode >> 6; }
  int Version() const { return (LeapVersionMode >> 3) & 0x7; }
  int Mode() const { return LeapVersionMode & 0x7; }

  bool operator==(const NTPMessage&) const = default;
};
// The client's name for the same record.
using msg = NTPMessage;

inline constexpr int kModeClient = 3;
inline constexpr int kModeServer = 4;
inline constexpr int kLeapNotSynchronised = 3;

// The first byte from its three fields.
constexpr std::uint8_t LeapVersionModeOf(int leap, int version, int mode) {
  return static_cast<std::uint8_t>(((leap & 0x3) << 6) | ((version & 0x7) << 3) | (mode & 0x7));
}

// Reads the packet from the first 48 bytes; "EOF" for none, "unexpected
// EOF" for fewer.
base::Result<NTPMessage> DecodeMessage(std::span<const std::uint8_t> bytes);
// Writes the 48 bytes into `out`; false (and nothing written) when it is
// shorter than that.
bool EncodeMessage(const NTPMessage& m, std::span<std::uint8_t> out);
std::array<std::uint8_t, kPacketSize> EncodeMessage(const NTPMessage& m);
// Writes the transmit timestamp into an encoded packet.
void PutTransmitTime(std::span<std::uint8_t, kPacketSize> packet, ntpTime transmit);

}  // namespace velkarin::ntp
