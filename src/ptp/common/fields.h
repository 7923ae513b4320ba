#pragma once
// The building blocks of every PTP message: identities, timestamps, clock
// quality and the common header. Each record knows its wire size, decodes
// from the front of a datagram (false when the datagram is shorter; bytes
// past the record are ignored) and encodes big-endian, field by field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "base/time.h"

namespace velkarin::ptp {

// Big-endian reads and writes at a running offset. The caller checks the
// size first; neither ever goes past the span.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t U8() { return data_[pos_++]; }
  std::int8_t I8() { return static_cast<std::int8_t>(U8()); }
  std::uint16_t U16();
  std::uint32_t U32();
  std::int64_t I64();
  template <std::size_t N>
  std::array<std::uint8_t, N> Bytes() {
    std::array<std::uint8_t, N> out{};
    for (auto& b : out) b = U8();
    return out;
  }
  std::span<const std::uint8_t> Rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class WireWriter {
 public:
  explicit WireWriter(std::span<std::uint8_t> out) : out_(out) {}
  void U8(std::uint8_t v) { out_[pos_++] = v; }
  void I8(std::int8_t v) { U8(static_cast<std::uint8_t>(v)); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void I64(std::int64_t v);
  template <std::size_t N>
  void Bytes(const std::array<std::uint8_t, N>& bytes) {
    for (auto b : bytes) U8(b);
  }
  std::span<std::uint8_t> Rest() const { return out_.subspan(pos_); }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

// Declares the size and the codec functions of a record. Read/Write do
// the fields; Decode/Encode add the size check and the buffer.
#define VELKARIN_PTP_RECORD(Type, WireSize)                                 \
  static constexpr std::size_t kSize = WireSize;                           \
  void Read(WireReader& r);                                                \
  void Write(WireWriter& w) const;                                         \
  bool Decode(std::span<const std::uint8_t> data) {                        \
    if (data.size() < kSize) return false;                                 \
    WireReader r(data);                                                    \
    Read(r);                                                               \
    return true;                                                           \
  }                                                                        \
  void EncodeInto(std::span<std::uint8_t> out) const {                     \
    WireWriter w(out.first(kSize));                                        \
    Write(w);                                                              \
  }                                                                        \
  std::array<std::uint8_t, kSize> Encode() const {                         \
    std::array<std::uint8_t, kSize> out{};                                 \
    EncodeInto(out);                                                       \
    return out;                                                            \
  }                                                                        \
  bool operator==(const Type&) const = default;

struct ClockIDField {
  std::array<std::uint8_t, 8> Id{};
  VELKARIN_PTP_RECORD(ClockIDField, 8)
};

struct PortIDField {
  ClockIDField ClockIdentity{};
  std::uint16_t PortNumber = 0;
  VELKARIN_PTP_RECORD(PortIDField, 10)
  // {001B21FFFE123456}:1
  std::string String() const;
  // Identity bytes, then port number.
  auto operator<=>(const PortIDField& o) const {
    if (auto c = ClockIdentity.Id <=> o.ClockIdentity.Id; c != 0) return c;
    return PortNumber <=> o.PortNumber;
  }
};

struct TimestampField {
  std::uint16_t MAJORTIME_MSB = 0;
  std::uint32_t MAJORTIME_LSB = 0;
  std::uint32_t MINORTIME = 0;
  VELKARIN_PTP_RECORD(TimestampField, 10)
  // MAJORTIME_LSB seconds plus MINORTIME nanoseconds after the Unix epoch;
  // the upper seconds are not read.
  base::WallTime Time() const;
  // Unix seconds reduced to 32 bits, the upper seconds 0.
  static TimestampField FromTime(base::WallTime t);
};

struct ClockQualityField {
  std::uint8_t ClockClass = 0;
  std::uint8_t ClockAccuracy = 0;
  std::uint16_t OffsetScaledLogVariance = 0;
  VELKARIN_PTP_RECORD(ClockQualityField, 4)
};

// Message type numbers (low nibble of the first header byte).
enum MessageType : std::uint8_t {
  kSync = 0,
  kDelayReq = 1,
  kPDelayReq = 2,
  kPDelayResp = 3,
  kFollowUp = 8,
  kDelayResp = 9,
  kPDelayRespFollowUp = 10,
  kAnnounce = 11,
  kSignalling = 12,
  kManagement = 13,
};

// Flag bits of octet 0 and octet 1 of the flag field.
inline constexpr std::uint8_t kFlagTwoStep = 0x02;
inline constexpr std::uint8_t kFlagUnicast = 0x04;
inline constexpr std::uint8_t kFlagProfileSpecific1 = 0x20;
inline constexpr std::uint8_t kFlagUtcOffsetValid = 0x04;
inline constexpr std::uint8_t kFlagPTPTimescale = 0x08;
inline constexpr std::uint8_t kFlagTimeTraceable = 0x10;
inline constexpr std::uint8_t kFlagFrequencyTraceable = 0x20;
// Octet 1 of the client's Delay_Req, Pdelay_Req and every Signalling.
inline constexpr std::uint8_t kClientFlags1 = 0x3C;

// The interval written where a message has none.
inline constexpr std::int8_t kNoInterval = 0x7F;

// The version byte: 2, or minor version 1 for IEEE 1588-2019.
inline constexpr std::uint8_t kVersion2008 = 0x02;
inline constexpr std::uint8_t kVersion2019 = 0x12;

struct HeaderField {
  std::uint8_t MessageType = 0;
  std::uint8_t Ver = 0;
  std::uint16_t MessageLength = 0;
  std::uint8_t DomainNumber = 0;
  std::uint8_t Reserved1 = 0;
  std::array<std::uint8_t, 2> FlagField{};
  std::int64_t Correction = 0;
  std::uint32_t Reserved2 = 0;
  PortIDField SourcePortIdentity{};
  std::uint16_t SequenceId = 0;
  std::uint8_t Control = 0;
  std::int8_t LogMessageInterval = 0;
  VELKARIN_PTP_RECORD(HeaderField, 34)

  // Refuses a version nibble other than 2: "invalid PTP version in
  // message: %d".
  base::Status ValidateHeader() const;
  std::uint8_t GetType() const { return MessageType & 0x0F; }
  // 2^-LogMessageInterval.
  double PacketsPerSeconds() const;
};

// Nanoseconds since the Unix epoch as a time.
base::WallTime Int64ToTime(std::int64_t ns);

}  // namespace velkarin::ptp
