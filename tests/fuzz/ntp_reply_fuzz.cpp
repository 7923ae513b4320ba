// Any datagram either fails the client's reply checks or passes them as a
// mode-4 reply echoing the request, from a server that has time, and gives
// a round trip that is never negative.
// Input: T1 (8 bytes, Unix ns), T4 - T1 (8 bytes), the request's transmit
// value (8 bytes), then the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_input.h"
#include "ntp/client.h"

using velkarin::fuzz::Read64;

VELKARIN_FUZZ_TARGET(ntp_reply) {
  using namespace velkarin;
  if (size < 24) return 0;
  const auto t1_ns = static_cast<std::int64_t>(Read64(data));
  const auto delta = static_cast<std::int64_t>(Read64(data + 8) % (std::uint64_t{1} << 62));
  const std::uint64_t nonce = Read64(data + 16);
  const base::WallTime t1 = base::WallTime::FromUnixNanos(t1_ns);
  const std::int64_t t4_ns = t1_ns > INT64_MAX - delta ? INT64_MAX : t1_ns + delta;
  const base::WallTime t4 = base::WallTime::FromUnixNanos(t4_ns);
  auto reply = ntp::checkReply(std::span(data + 24, size - 24), nonce, t1, t4);
  if (!reply) return 0;
  if (size - 24 < ntp::kPacketSize) std::abort();
  if (reply->Mode() != 4 || reply->OriginTime != nonce || reply->TransmitTime == 0) std::abort();
  if (reply->Leap() == 3 || reply->Stratum == 0 || reply->Stratum > 15) std::abort();
  const ntp::Response r = ntp::parseTime(*reply, t1, t4);
  if (r.RTT.count() < 0) std::abort();
  return 0;
}
