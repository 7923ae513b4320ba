#pragma once
// The text form of an IP address in Go's conventions.
#include <cstdint>
#include <span>
#include <string>

namespace velkarin::base {

// Four bytes, and sixteen bytes holding an IPv4-mapped address
// (::ffff:a.b.c.d), print as a dotted quad; other sixteen-byte addresses in
// the RFC 5952 form (lower-case hex groups, the first longest run of two or
// more zero groups written as "::"). No bytes print as "<nil>"; any other
// length as "?" followed by the bytes in hex.
std::string FormatIP(std::span<const std::uint8_t> address);

}  // namespace velkarin::base
