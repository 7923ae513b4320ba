#pragma once
// UBX frames: sync bytes, class, id, little-endian payload length, payload
// and the two-byte Fletcher checksum over class through payload. This unit
// builds the CFG-VALSET messages for the receiver settings the trust bridge
// changes; it does no input or output.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace velkarin::gnss::ubx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSync1 = 0xB5;
inline constexpr std::uint8_t kSync2 = 0x62;
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kFrameOverhead = 8;  // header and checksum

inline constexpr std::uint8_t kClassNav = 0x01;
inline constexpr std::uint8_t kClassAck = 0x05;
inline constexpr std::uint8_t kClassCfg = 0x06;
inline constexpr std::uint8_t kClassMon = 0x0A;
inline constexpr std::uint8_t kClassMga = 0x13;
inline constexpr std::uint8_t kClassSec = 0x27;
inline constexpr std::uint8_t kIdValSet = 0x8A;
inline constexpr std::uint8_t kIdValGet = 0x8B;

// Layer bits of CFG-VALSET.
inline constexpr std::uint8_t kLayerRam = 1;
inline constexpr std::uint8_t kLayerBbr = 2;
inline constexpr std::uint8_t kLayerFlash = 4;

struct Checksum {
  std::uint8_t ck_a = 0;
  std::uint8_t ck_b = 0;
  bool operator==(const Checksum&) const = default;
};
// The 8-bit Fletcher sum of the bytes given (class through payload).
Checksum ComputeChecksum(std::span<const std::uint8_t> bytes);

// The complete frame of a class, id and payload. The payload must be
// shorter than 64 KiB.
Bytes BuildFrame(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload);

struct UBXMessageHeader {
  std::uint8_t Header[2] = {kSync1, kSync2};
  std::uint8_t Class = 0;
  std::uint8_t ID = 0;
  std::uint16_t Length = 0;

  // The six header bytes.
  base::Result<Bytes> ToBytes() const;
};

// A message that can be sent.
class UBXMessage {
 public:
  virtual ~UBXMessage() = default;
  virtual UBXMessageHeader GetHeader() const = 0;
  // The complete frame with its checksum.
  virtual base::Result<Bytes> ToBytes() = 0;
};

struct UBXValMessagePayload {
  std::uint8_t Version = 0;
  std::uint8_t Layers = 0;
  std::uint8_t Transaction = 0;
  std::uint8_t Reserved0 = 0;
  Bytes Keys;  // key/value entries one after another
};

// CFG-VALSET.
class UBXValMessage final : public UBXMessage {
 public:
  UBXMessageHeader Header;
  UBXValMessagePayload Payload;
  bool Debug = false;  // ToBytes prints its steps on standard output

  UBXMessageHeader GetHeader() const override { return Header; }
  base::Result<Bytes> ToBytes() override;
};

// A received message: header and raw payload.
struct UBXGenericMessage {
  UBXMessageHeader Header;
  Bytes Payload;
};

std::unique_ptr<UBXValMessage> NewUBXValSetMessage(std::uint8_t layers);

// One entry each, layers RAM, battery-backed RAM and flash.
std::unique_ptr<UBXValMessage> MakeValSetCfgGalUseOSNMAMessage(bool enable);
std::unique_ptr<UBXValMessage> MakeValSetCfgGalOsnmaTimesyncMessage(bool enable);
std::unique_ptr<UBXValMessage> MakeValSetCfgNavspgOnlyAuthdataMessage(bool enable);
std::unique_ptr<UBXValMessage> MakeValSetCfgNav2NavspgOnlyAuthdataMessage(bool enable);
std::unique_ptr<UBXValMessage> MakeValSetCfgNavspgAckAidingMessage(bool enable);
// Output rate 1 for each key, in order; layers RAM and battery-backed RAM.
std::unique_ptr<UBXValMessage> MakeValSetCfgMsgoutMessage(std::span<const std::uint32_t> keys);

// Appends key A then key B (each four bytes as given) with the flag byte.
void SetGNSSConstellation(UBXValMessage& message, bool enable, std::span<const std::uint8_t, 4> key_a,
                          std::span<const std::uint8_t, 4> key_b);

}  // namespace velkarin::gnss::ubx
