/*
 * Moves the basic PTP records between wire bytes and fields, and timestamps to and from wall time.
 * Wider integers are built from single-byte reads and writes that share one running offset, so the
 * statement order in each Read and Write is the wire layout, and the two must stay in step.
 * Lengths are not tested here: Decode checks the size before it calls Read, and EncodeInto cuts
 * the buffer to the record before Write.
 */
#include "ptp/common/fields.h"

#include <fmt/format.h>

#include "discipline/statistics/interval_to_pps.h"

namespace velkarin::ptp {

std::uint16_t WireReader::U16() {
  // The high byte needs its own statement: C++ does not fix the order in which the operands of |
  // are evaluated, so two reads in one expression could swap. Bytes 0x01 0x2C give 0x012C, or 300.
  const auto hi = U8();
  return static_cast<std::uint16_t>(hi << 8 | U8());
}

std::uint32_t WireReader::U32() {
  const std::uint32_t hi = U16();
  return hi << 16 | U16();
}

std::int64_t WireReader::I64() {
  // Assembled unsigned so that the shift works on plain bits; the final cast brings back the sign.
  const std::uint64_t hi = U32();
  return static_cast<std::int64_t>(hi << 32 | U32());
}

void WireWriter::U16(std::uint16_t v) {
  U8(static_cast<std::uint8_t>(v >> 8));
  U8(static_cast<std::uint8_t>(v));
}

void WireWriter::U32(std::uint32_t v) {
  U16(static_cast<std::uint16_t>(v >> 16));
  U16(static_cast<std::uint16_t>(v));
}

void WireWriter::I64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  U32(static_cast<std::uint32_t>(u >> 32));
  U32(static_cast<std::uint32_t>(u));
}

void ClockIDField::Read(WireReader& r) { Id = r.Bytes<8>(); }
void ClockIDField::Write(WireWriter& w) const { w.Bytes(Id); }

void PortIDField::Read(WireReader& r) {
  ClockIdentity.Read(r);
  PortNumber = r.U16();
}
void PortIDField::Write(WireWriter& w) const {
  ClockIdentity.Write(w);
  w.U16(PortNumber);
}

std::string PortIDField::String() const {
  std::string out = "{";
  for (auto b : ClockIdentity.Id) out += fmt::format("{:02X}", b);
  // The doubled brace is fmt's escape for the literal one that closes the identity.
  return out + fmt::format("}}:{}", PortNumber);
}

void TimestampField::Read(WireReader& r) {
  MAJORTIME_MSB = r.U16();
  MAJORTIME_LSB = r.U32();
  MINORTIME = r.U32();
}
void TimestampField::Write(WireWriter& w) const {
  w.U16(MAJORTIME_MSB);
  w.U32(MAJORTIME_LSB);
  w.U32(MINORTIME);
}

base::WallTime TimestampField::Time() const {
  // At most 2^32 - 1 seconds plus 2^32 - 1 ns: well inside 64 bits.
  return base::WallTime::FromUnixNanos(static_cast<std::int64_t>(MAJORTIME_LSB) * 1'000'000'000 +
                                       static_cast<std::int64_t>(MINORTIME));
}

TimestampField TimestampField::FromTime(base::WallTime t) {
  const std::int64_t ns = t.UnixNanos();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // 0 seconds and -1 become -1 seconds and 999,999,999, which keeps the nanoseconds from 0 to
  // 999,999,999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {0, static_cast<std::uint32_t>(seconds), static_cast<std::uint32_t>(rest)};
}

void ClockQualityField::Read(WireReader& r) {
  ClockClass = r.U8();
  ClockAccuracy = r.U8();
  OffsetScaledLogVariance = r.U16();
}
void ClockQualityField::Write(WireWriter& w) const {
  w.U8(ClockClass);
  w.U8(ClockAccuracy);
  w.U16(OffsetScaledLogVariance);
}

void HeaderField::Read(WireReader& r) {
  MessageType = r.U8();
  Ver = r.U8();
  MessageLength = r.U16();
  DomainNumber = r.U8();
  Reserved1 = r.U8();
  FlagField = r.Bytes<2>();
  Correction = r.I64();
  Reserved2 = r.U32();
  SourcePortIdentity.Read(r);
  SequenceId = r.U16();
  Control = r.U8();
  LogMessageInterval = r.I8();
}
void HeaderField::Write(WireWriter& w) const {
  w.U8(MessageType);
  w.U8(Ver);
  w.U16(MessageLength);
  w.U8(DomainNumber);
  w.U8(Reserved1);
  w.Bytes(FlagField);
  w.I64(Correction);
  w.U32(Reserved2);
  SourcePortIdentity.Write(w);
  w.U16(SequenceId);
  w.U8(Control);
  w.I8(LogMessageInterval);
}

base::Status HeaderField::ValidateHeader() const {
  // The upper nibble carries the minor version, so 0x12 passes as version 2 just as 0x02 does.
  const int version = Ver & 0x0F;
  if (version != 2) return base::MakeError(fmt::format("invalid PTP version in message: {}", version));
  return {};
}

double HeaderField::PacketsPerSeconds() const { return discipline::IntervalToPPS(LogMessageInterval); }

base::WallTime Int64ToTime(std::int64_t ns) { return base::WallTime::FromUnixNanos(ns); }

}  // namespace velkarin::ptp
