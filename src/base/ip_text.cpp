/*
 * Chooses the text form of an address by its byte count, then for sixteen bytes by whether the
 * IPv4-mapped prefix is there. The helpers index their span without checks, so they rely on the
 * length tests made before they are called.
 */
#include "base/ip_text.h"

#include <algorithm>
#include <cstdio>

#include "base/go_format.h"

namespace velkarin::base {

namespace {

bool IsV4Mapped(std::span<const std::uint8_t> a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
         a[11] == 0xFF;
}

std::string DottedQuad(std::span<const std::uint8_t> a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

struct ZeroRun {
  int start = -1;
  int end = -1;  // exclusive
};

// The first longest run of at least two zero groups.
ZeroRun LongestZeroRun(const std::uint16_t (&groups)[8]) {
  ZeroRun best;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: groups 1:0:0:2:0:0:3:4 give {1,
    // 3}, and the run at 4 does not replace it. Shorter tails of a run already found lose the same
    // way.
    if (j - i >= 2 && j - i > best.end - best.start) best = {i, j};
  }
  return best;
}

std::string Ipv6Text(std::span<const std::uint8_t> a) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  const ZeroRun zeros = LongestZeroRun(groups);
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == zeros.start) {
      out += "::";
      // Continues with the group after the run, which needs no colon because "::" already
      // separates it. A run reaching the last group ends the text here.
      i = zeros.end;
      if (i >= 8) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string FormatIP(std::span<const std::uint8_t> address) {
  if (address.empty()) return "<nil>";
  if (address.size() == 4) return DottedQuad(address);
  if (address.size() != 16) return "?" + HexBytes(address);
  if (IsV4Mapped(address)) return DottedQuad(address.subspan(12));
  return Ipv6Text(address);
}

}  // namespace velkarin::base
