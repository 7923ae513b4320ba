#include "p2p/codec/cid.h"

namespace velkarin::p2p {
namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

std::string EncodeBase32(ByteView bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const auto byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 0x1f]);
    }
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

}  // namespace

Cid Cid::OfContent(ByteView content) { return Cid(Sha256Multihash(content)); }

Cid Cid::OfText(std::string_view text) {
  return OfContent(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Result<Cid> Cid::FromBytes(ByteView bytes) {
  auto hash = DecodeRawCid(bytes);
  if (!hash.ok()) return base::MakeError(hash.error());
  return Cid(std::move(*hash));
}

std::string Cid::ToText() const { return "b" + EncodeBase32(ToBytes()); }

}  // namespace velkarin::p2p
