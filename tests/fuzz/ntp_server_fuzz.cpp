// Any datagram gets no reply, or a 48-byte server reply whose origin
// echoes the request's transmit time; only version-4 client requests of at
// least 48 bytes are answered.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_input.h"
#include "ntp/server.h"

VELKARIN_FUZZ_TARGET(ntp_server) {
  using namespace velkarin;
  static const core::Logger logger("NTP/Server/fuzz");
  static ntp::NTPServerQuality quality;
  const ntp::PreciseClock clock = [] { return base::WallTime::FromUnixNanos(1'704'067'200'000'000'000); };
  std::array<std::uint8_t, ntp::kPacketSize> out{};
  const std::size_t used = size < ntp::kPacketSize ? size : ntp::kPacketSize;
  const bool answered = ntp::AnswerRequest(std::span(data, used), clock(), quality, clock, out, logger);
  if (!answered) return 0;
  if (size < ntp::kPacketSize || (data[0] & 0x3F) != 0x23) std::abort();
  if (out[0] != 0x24 || std::memcmp(out.data() + 24, data + 40, 8) != 0) std::abort();
  return 0;
}
