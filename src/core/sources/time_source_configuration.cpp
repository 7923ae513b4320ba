/*
 * Builds the digest that identifies a configured source: HashedFields lays out the identifying
 * fields as length-prefixed bytes and ComputeConfigHash runs SHA-1 over them.
 */
#include "core/sources/time_source_configuration.h"

#include <openssl/evp.h>

#include <string_view>

namespace velkarin::core::sources {

namespace {

void AppendLength(std::string& out, std::uint64_t length) {
  // Eight bytes, highest first, whatever the host's byte order: 300 becomes six zero bytes, then
  // 0x01 and 0x2C.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
}

void AppendField(std::string& out, std::string_view field) {
  AppendLength(out, field.size());
  out.append(field);
}

std::string HashedFields(const ClockConfig& e) {
  std::string out;
  // The order of the fields is part of the digest, and entries that differ only in a field not
  // listed here share one.
  AppendField(out, e.protocol);
  AppendField(out, e.ip);
  AppendLength(out, e.unicast_master_table.size());
  for (const auto& master : e.unicast_master_table) AppendField(out, master);
  AppendField(out, std::to_string(e.domain));
  AppendField(out, e.device);
  AppendField(out, e.interface);
  AppendField(out, std::to_string(e.pin));
  AppendField(out, std::to_string(e.index));
  return out;
}

}  // namespace

Sha1Digest ComputeConfigHash(const ClockConfig& entry) {
  const std::string fields = HashedFields(entry);
  Sha1Digest digest{};
  unsigned int size = 0;
  EVP_Digest(fields.data(), fields.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

}  // namespace velkarin::core::sources
