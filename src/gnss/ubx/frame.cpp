/*
 * Turns class, id and payload into UBX frames and assembles configuration messages. A builder
 * creates a message through NewUBXValSetMessage and fills its key bytes with entries from the conf
 * functions; the caller then gets the wire bytes from ToBytes. Length and checksum are worked out
 * only at that point, so entries may still be appended to a message before it is encoded.
 * BuildFrame is the direct route for a payload that is already in bytes.
 */
#include "gnss/ubx/frame.h"

#include <fmt/format.h>

#include "base/stdout.h"
#include "gnss/ubx/conf/conf.h"

namespace velkarin::gnss::ubx {

namespace {

// Low byte first, as UBX stores its numbers: 0x0123 is appended as 23 01.
void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string UpperHex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(text), "{:02X}", b);
  return text;
}

// Replaces the key bytes instead of appending, which is right only because the message has just
// been created.
std::unique_ptr<UBXValMessage> WithEntry(std::uint8_t layers, const Bytes& entry) {
  auto message = NewUBXValSetMessage(layers);
  message->Payload.Keys = entry;
  return message;
}

constexpr std::uint8_t kAllLayers = kLayerRam | kLayerBbr | kLayerFlash;

}  // namespace

// ck_b adds up the running values of ck_a, so the order of the bytes counts as well as their sum.
// Both wrap at 256. The bytes 01 02 give ck_a 1 then 3, and ck_b 1 then 4.
Checksum ComputeChecksum(std::span<const std::uint8_t> bytes) {
  Checksum sum;
  for (auto b : bytes) {
    sum.ck_a = static_cast<std::uint8_t>(sum.ck_a + b);
    sum.ck_b = static_cast<std::uint8_t>(sum.ck_b + sum.ck_a);
  }
  return sum;
}

// An empty payload is valid and gives eight bytes: class 0x0A with id 0x04 becomes B5 62 0A 04 00
// 00 0E 34.
Bytes BuildFrame(std::uint8_t cls, std::uint8_t id, std::span<const std::uint8_t> payload) {
  Bytes frame{kSync1, kSync2, cls, id};
  frame.reserve(payload.size() + kFrameOverhead);
  PutU16(frame, static_cast<std::uint16_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Skips the two sync bytes, which the checksum does not cover. It has to run after the length
  // and payload are in place and before the checksum bytes are appended.
  const Checksum sum = ComputeChecksum(std::span(frame).subspan(2));
  frame.push_back(sum.ck_a);
  frame.push_back(sum.ck_b);
  return frame;
}

base::Result<Bytes> UBXMessageHeader::ToBytes() const {
  Bytes out{Header[0], Header[1], Class, ID};
  PutU16(out, Length);
  return out;
}

base::Result<Bytes> UBXValMessage::ToBytes() {
  // The 4 stands for the version, layers, transaction and reserved bytes ahead of the keys. One
  // five-byte entry gives length 9 and a frame of 17 bytes. The length is stored in the message,
  // which is why this method is not const, and it is set afresh on each call.
  Header.Length = static_cast<std::uint16_t>(Payload.Keys.size() + 4);
  auto header = Header.ToBytes();
  if (!header) return base::MakeError("unable to encode ubx header: " + header.error());
  Bytes out = std::move(header.value());
  out.push_back(Payload.Version);
  out.push_back(Payload.Layers);
  out.push_back(Payload.Transaction);
  out.push_back(Payload.Reserved0);
  out.insert(out.end(), Payload.Keys.begin(), Payload.Keys.end());
  if (Debug) base::PrintLine(fmt::format("DEBUG: Message before checksum: {}", UpperHex(out)));
  const Checksum sum = ComputeChecksum(std::span(out).subspan(2));
  if (Debug) base::PrintLine(fmt::format("DEBUG: Calculated checksum: CK_A={:02X}, CK_B={:02X}", sum.ck_a, sum.ck_b));
  out.push_back(sum.ck_a);
  out.push_back(sum.ck_b);
  if (Debug) base::PrintLine(fmt::format("DEBUG: Final message: {}", UpperHex(out)));
  return out;
}

std::unique_ptr<UBXValMessage> NewUBXValSetMessage(std::uint8_t layers) {
  auto message = std::make_unique<UBXValMessage>();
  message->Header.Class = kClassCfg;
  message->Header.ID = kIdValSet;
  message->Payload.Layers = layers;
  return message;
}

std::unique_ptr<UBXValMessage> MakeValSetCfgGalUseOSNMAMessage(bool enable) {
  return WithEntry(kAllLayers, conf::MakeCfgGalUseOSNMA(enable));
}
std::unique_ptr<UBXValMessage> MakeValSetCfgGalOsnmaTimesyncMessage(bool enable) {
  return WithEntry(kAllLayers, conf::MakeCfgGalOsnmaTimesync(enable));
}
std::unique_ptr<UBXValMessage> MakeValSetCfgNavspgOnlyAuthdataMessage(bool enable) {
  return WithEntry(kAllLayers, conf::MakeCfgNavspgOnlyAuthdata(enable));
}
std::unique_ptr<UBXValMessage> MakeValSetCfgNav2NavspgOnlyAuthdataMessage(bool enable) {
  return WithEntry(kAllLayers, conf::MakeCfgNav2NavspgOnlyAuthdata(enable));
}
std::unique_ptr<UBXValMessage> MakeValSetCfgNavspgAckAidingMessage(bool enable) {
  return WithEntry(kAllLayers, conf::MakeCfgNavspgAckAiding(enable));
}

// Entries are joined without separators: three keys give 15 key bytes and a length of 19. With no
// keys the message is still built, with a length of 4.
std::unique_ptr<UBXValMessage> MakeValSetCfgMsgoutMessage(std::span<const std::uint32_t> keys) {
  auto message = NewUBXValSetMessage(kLayerRam | kLayerBbr);
  for (auto key : keys) {
    const Bytes entry = conf::MakeCfgMsgout(key);
    message->Payload.Keys.insert(message->Payload.Keys.end(), entry.begin(), entry.end());
  }
  return message;
}

// Adds ten bytes behind whatever the message already holds. The key bytes are not swapped, so they
// have to arrive little-endian to match MakeEntry: 0x1031001F as 1F 00 31 10.
void SetGNSSConstellation(UBXValMessage& message, bool enable, std::span<const std::uint8_t, 4> key_a,
                          std::span<const std::uint8_t, 4> key_b) {
  auto& keys = message.Payload.Keys;
  const auto flag = static_cast<std::uint8_t>(enable ? 1 : 0);
  keys.insert(keys.end(), key_a.begin(), key_a.end());
  keys.push_back(flag);
  keys.insert(keys.end(), key_b.begin(), key_b.end());
  keys.push_back(flag);
}

}  // namespace velkarin::gnss::ubx
