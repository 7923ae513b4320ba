/*
 * Pins the text of an address, whose form follows from its byte count: 4 bytes give dotted
 * decimal, 16 give IPv6 groups, none gives <nil>, and other lengths give a question mark and hex
 * digits.
 */
#include "base/ip_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velkarin::base {
namespace {

// Stores each group high byte first, so 0xfe80 becomes 0xfe, 0x80; eight groups make a full
// address.
std::vector<std::uint8_t> V6(std::initializer_list<std::uint16_t> groups) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t g : groups) {
    bytes.push_back(static_cast<std::uint8_t>(g >> 8));
    bytes.push_back(static_cast<std::uint8_t>(g & 0xFF));
  }
  return bytes;
}

// The longest run of at least two zero groups shrinks to ::, the first one on a tie. The ffff
// prefix selects dotted form, while fffe stays IPv6.
TEST(FormatIP, PrintsAddressesInTheirStandardForm) {
  const struct {
    std::vector<std::uint8_t> address;
    const char* text;
  } cases[] = {
      {{}, "<nil>"},
      {{192, 168, 1, 10}, "192.168.1.10"},
      {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), "10.0.0.1"},  // IPv4-mapped
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {V6({0xfe80, 0, 0, 0, 0, 0, 0xabcd, 0xef01}), "fe80::abcd:ef01"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},      // first of equal runs
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},            // the longer run wins
      {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {V6({0x64, 0xff9b, 0, 0, 0, 0, 0x0102, 0x0304}), "64:ff9b::102:304"},
      {V6({0, 0, 0, 0, 0, 0xfffe, 0x0a00, 0x0001}), "::fffe:a00:1"},
      {{1, 2, 3}, "?010203"},
      {{0xde, 0xad, 0xbe, 0xef, 0x00}, "?deadbeef00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatIP(c.address), c.text);
  }
}

}  // namespace
}  // namespace velkarin::base
