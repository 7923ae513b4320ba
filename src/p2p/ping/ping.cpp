#include "p2p/ping/ping.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "p2p/crypto/key_algorithms.h"

namespace velkarin::p2p {

base::Status ServePing(ByteStream& stream, std::stop_token stop) {
  std::array<std::uint8_t, kPingBytes> ping{};
  for (;;) {
    std::size_t filled = 0;
    while (filled < ping.size()) {
      const auto read = stream.Read(std::span(ping).subspan(filled), stop);
      if (!read.ok()) return base::MakeError(read.error());
      if (*read == 0) {
        if (filled == 0) return {};
        return base::MakeError("unexpected end of stream");
      }
      filled += *read;
    }
    if (auto echoed = stream.Write(ping, stop); !echoed.ok()) return echoed;
  }
}

base::Result<base::Duration> PingOnce(ByteStream& stream, base::TimeBase& time, std::stop_token stop) {
  const auto ping = key_algorithms::RandomBytes(kPingBytes);
  if (!ping.ok()) return base::MakeError(ping.error());
  const base::Duration sent = time.Monotonic();
  if (auto written = stream.Write(*ping, stop); !written.ok()) return base::MakeError(written.error());
  std::array<std::uint8_t, kPingBytes> answer{};
  if (auto read = ReadExactly(stream, answer, stop); !read.ok()) return base::MakeError(read.error());
  const base::Duration round_trip = time.Monotonic() - sent;
  if (!std::equal(answer.begin(), answer.end(), ping->begin())) return base::MakeError("ping answer differs");
  return round_trip;
}

}  // namespace velkarin::p2p
