#include "p2p/codec/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

#include "p2p/codec/base58.h"
#include "p2p/codec/multihash.h"
#include "p2p/codec/varint.h"

namespace velkarin::p2p {
namespace {

enum class ValueKind { kIp4, kIp6, kPort, kName, kPeer };

struct ProtocolInfo {
  MultiaddrCode code;
  std::string_view name;
  ValueKind kind;
};

constexpr std::array<ProtocolInfo, 9> kProtocols = {{
    {MultiaddrCode::kIp4, "ip4", ValueKind::kIp4},
    {MultiaddrCode::kTcp, "tcp", ValueKind::kPort},
    {MultiaddrCode::kUdp, "udp", ValueKind::kPort},
    {MultiaddrCode::kDns, "dns", ValueKind::kName},
    {MultiaddrCode::kDns4, "dns4", ValueKind::kName},
    {MultiaddrCode::kDns6, "dns6", ValueKind::kName},
    {MultiaddrCode::kDnsaddr, "dnsaddr", ValueKind::kName},
    {MultiaddrCode::kIp6, "ip6", ValueKind::kIp6},
    {MultiaddrCode::kP2p, "p2p", ValueKind::kPeer},
}};

// Longer names than DNS allows are no address of ours.
constexpr std::size_t kMaxNameBytes = 255;

const ProtocolInfo* ProtocolByName(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const ProtocolInfo* ProtocolByCode(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    if (static_cast<std::uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

std::optional<std::size_t> FixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kIp4:
      return 4;
    case ValueKind::kIp6:
      return 16;
    case ValueKind::kPort:
      return 2;
    default:
      return std::nullopt;
  }
}

// Whether a value of the given binary form is one this protocol can carry.
bool ValidValue(ValueKind kind, std::span<const std::uint8_t> value) {
  if (const auto size = FixedSize(kind)) return value.size() == *size;
  if (kind == ValueKind::kPeer) return DecodeMultihash(value).ok();
  if (value.empty() || value.size() > kMaxNameBytes) return false;
  for (const auto b : value) {
    if (b == '/' || b == 0) return false;
  }
  return true;
}

base::Result<std::vector<std::uint8_t>> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return base::MakeError("invalid port");
  unsigned port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return base::MakeError("invalid port");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return base::MakeError("invalid port");
  return std::vector<std::uint8_t>{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
}

base::Result<std::vector<std::uint8_t>> ParseIp(std::string_view text, int family, std::size_t size) {
  const std::string copy(text);
  std::vector<std::uint8_t> out(size);
  if (inet_pton(family, copy.c_str(), out.data()) != 1) return base::MakeError("invalid IP address");
  return out;
}

base::Result<std::vector<std::uint8_t>> ValueFromText(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::kIp4:
      return ParseIp(text, AF_INET, 4);
    case ValueKind::kIp6:
      return ParseIp(text, AF_INET6, 16);
    case ValueKind::kPort:
      return ParsePort(text);
    case ValueKind::kPeer: {
      auto bytes = DecodeBase58(text);
      if (!bytes.ok()) return base::MakeError("invalid peer ID");
      return bytes;
    }
    case ValueKind::kName:
      return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return base::MakeError("invalid value");
}

std::string ValueToText(ValueKind kind, const std::vector<std::uint8_t>& value) {
  switch (kind) {
    case ValueKind::kIp4:
    case ValueKind::kIp6: {
      std::array<char, INET6_ADDRSTRLEN> text{};
      inet_ntop(kind == ValueKind::kIp4 ? AF_INET : AF_INET6, value.data(), text.data(), text.size());
      return text.data();
    }
    case ValueKind::kPort:
      return std::to_string((static_cast<unsigned>(value[0]) << 8) | value[1]);
    case ValueKind::kPeer:
      return EncodeBase58(value);
    case ValueKind::kName:
      break;
  }
  return std::string(value.begin(), value.end());
}

std::string_view NextSegment(std::string_view& rest) {
  const auto slash = rest.find('/');
  const auto segment = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return segment;
}

}  // namespace

base::Result<Multiaddr> Multiaddr::FromText(std::string_view text) {
  if (text.empty() || text.front() != '/') return base::MakeError("multiaddr must begin with /");
  std::string_view rest = text.substr(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return base::MakeError("empty multiaddr");
  Multiaddr address;
  while (!rest.empty()) {
    const auto name = NextSegment(rest);
    const ProtocolInfo* protocol = ProtocolByName(name);
    if (protocol == nullptr) return base::MakeError("unknown protocol " + std::string(name));
    if (rest.empty()) return base::MakeError("protocol " + std::string(name) + " has no value");
    auto value = ValueFromText(protocol->kind, NextSegment(rest));
    if (!value.ok() || !ValidValue(protocol->kind, *value)) {
      return base::MakeError("invalid value for protocol " + std::string(name));
    }
    address.components_.push_back({protocol->code, std::move(*value)});
  }
  return address;
}

base::Result<Multiaddr> Multiaddr::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return base::MakeError("empty multiaddr");
  Multiaddr address;
  while (!bytes.empty()) {
    const auto code = ReadUvarint(bytes);
    if (!code.ok()) return base::MakeError("multiaddr code: " + code.error());
    bytes = bytes.subspan(code->length);
    const ProtocolInfo* protocol = ProtocolByCode(code->value);
    if (protocol == nullptr) return base::MakeError("unknown protocol code " + std::to_string(code->value));
    std::size_t size = 0;
    if (const auto fixed = FixedSize(protocol->kind)) {
      size = *fixed;
    } else {
      const auto length = ReadUvarint(bytes);
      if (!length.ok()) return base::MakeError("multiaddr value length: " + length.error());
      bytes = bytes.subspan(length->length);
      if (length->value > bytes.size()) return base::MakeError("multiaddr value truncated");
      size = static_cast<std::size_t>(length->value);
    }
    if (size > bytes.size()) return base::MakeError("multiaddr value truncated");
    const auto value = bytes.first(size);
    if (!ValidValue(protocol->kind, value)) {
      return base::MakeError("invalid value for protocol " + std::string(protocol->name));
    }
    address.components_.push_back({protocol->code, {value.begin(), value.end()}});
    bytes = bytes.subspan(size);
  }
  return address;
}

std::string Multiaddr::ToText() const {
  std::string text;
  for (const auto& c : components_) {
    const ProtocolInfo* protocol = ProtocolByCode(static_cast<std::uint64_t>(c.code));
    text += '/';
    text += protocol->name;
    text += '/';
    text += ValueToText(protocol->kind, c.value);
  }
  return text;
}

std::vector<std::uint8_t> Multiaddr::ToBytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) {
    AppendUvarint(out, static_cast<std::uint64_t>(c.code));
    if (!FixedSize(ProtocolByCode(static_cast<std::uint64_t>(c.code))->kind)) AppendUvarint(out, c.value.size());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

Multiaddr Multiaddr::Join(const Multiaddr& other) const {
  Multiaddr joined = *this;
  joined.components_.insert(joined.components_.end(), other.components_.begin(), other.components_.end());
  return joined;
}

Multiaddr Multiaddr::WithoutLast() const {
  Multiaddr out = *this;
  if (!out.components_.empty()) out.components_.pop_back();
  return out;
}

}  // namespace velkarin::p2p
