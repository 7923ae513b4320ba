#include "p2p/codec/multihash.h"

#include <openssl/sha.h>

#include "p2p/codec/varint.h"

namespace velkarin::p2p {

std::vector<std::uint8_t> Multihash::Encode() const {
  std::vector<std::uint8_t> out;
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Multihash IdentityMultihash(std::span<const std::uint8_t> content) {
  return Multihash{kMultihashIdentity, {content.begin(), content.end()}};
}

Multihash Sha256Multihash(std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(content.data(), content.size(), digest.data());
  return Multihash{kMultihashSha256, std::move(digest)};
}

base::Result<Multihash> DecodeMultihash(std::span<const std::uint8_t> bytes) {
  const auto code = ReadUvarint(bytes);
  if (!code.ok()) return base::MakeError("multihash code: " + code.error());
  bytes = bytes.subspan(code->length);
  const auto length = ReadUvarint(bytes);
  if (!length.ok()) return base::MakeError("multihash length: " + length.error());
  bytes = bytes.subspan(length->length);
  if (length->value != bytes.size()) return base::MakeError("multihash length does not match its digest");
  if (code->value == kMultihashSha256 && bytes.size() != SHA256_DIGEST_LENGTH) {
    return base::MakeError("sha2-256 multihash of the wrong length");
  }
  if (code->value != kMultihashSha256 && code->value != kMultihashIdentity) {
    return base::MakeError("unsupported multihash code");
  }
  return Multihash{code->value, {bytes.begin(), bytes.end()}};
}

std::vector<std::uint8_t> EncodeRawCid(const Multihash& hash) {
  std::vector<std::uint8_t> out;
  AppendUvarint(out, 1);
  AppendUvarint(out, kCidRaw);
  const auto encoded = hash.Encode();
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

base::Result<Multihash> DecodeRawCid(std::span<const std::uint8_t> bytes) {
  const auto version = ReadUvarint(bytes);
  if (!version.ok() || version->value != 1) return base::MakeError("not a CIDv1");
  bytes = bytes.subspan(version->length);
  const auto codec = ReadUvarint(bytes);
  if (!codec.ok() || codec->value != kCidRaw) return base::MakeError("not a raw CID");
  return DecodeMultihash(bytes.subspan(codec->length));
}

}  // namespace velkarin::p2p
