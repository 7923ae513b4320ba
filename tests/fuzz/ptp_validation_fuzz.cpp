// Streams of intervals, sequence numbers and receive times into one Sync
// validation record. The sequence and window decisions are checked against
// a plain model of the rule; the divisors must stay usable whatever the
// intervals (no zero, no overflow).
#include <cstdint>
#include <cstdlib>

#include "base/int128.h"
#include "fuzz_input.h"
#include "ptp/client/validation.h"

namespace {

using velkarin::base::Int128;
using velkarin::base::WallTime;

// Refuses the last number and up to 2000 behind it; opens a window on the
// first Sync, more than 950 ms after the window's start or more than 3 s
// before it.
struct Model {
  std::uint16_t last = 0;
  bool open = false;
  std::int64_t start = 0;
  std::int64_t counter = 0;

  bool Accept(std::uint16_t s, std::int64_t t) {
    const auto lower = static_cast<std::uint16_t>(last - 2000);
    if (s <= last && s >= lower) return false;
    last = s;
    ++counter;
    const Int128 since = Int128{t} - start;
    if (!open || since > 950'000'000 || since < -3'000'000'000LL) {
      open = true;
      start = t;
      counter = 0;
    }
    return true;
  }
};

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_validation) {
  velkarin::fuzz::Input in(data, size);
  std::int8_t logged = 0;
  velkarin::ptp::Validation v([&logged](std::int8_t i) { logged = i; });
  Model model;
  std::int8_t desired_sync = 0;
  int steps = 0;
  while (!in.empty() && ++steps < 8192) {
    const auto op = in.Take<std::uint8_t>();
    switch (op % 6) {
      case 0:
        desired_sync = in.Take<std::int8_t>();
        v.SetDesiredIntervals(desired_sync, in.Take<std::int8_t>());
        break;
      case 1:
        desired_sync = in.Take<std::int8_t>();
        v.UpdateDesiredIntervals(desired_sync, in.Take<std::int8_t>());
        break;
      case 2: {
        const auto interval = in.Take<std::int8_t>();
        const bool changed = interval != v.ActualSyncInterval();
        const bool processed = v.ShouldProcessSync(interval);
        if (interval >= desired_sync && !processed) std::abort();
        if (changed && logged != (interval > desired_sync ? interval : desired_sync)) std::abort();
        const std::int64_t every = v.ProcessEveryNSyncPacket();
        // A power of two, or the largest divisor when that does not fit.
        if (every < 1 || ((every & (every - 1)) != 0 && every != INT64_MAX)) std::abort();
        break;
      }
      case 3:
        v.CommitDelayReqInterval(in.Take<std::int8_t>());
        break;
      case 4: {
        const auto seq = in.Take<std::uint16_t>();
        // Times near each other (windows open and close) or anywhere.
        const std::int64_t t = (op & 0x80) ? in.Take<std::int64_t>()
                                           : 1'700'000'000'000'000'000 + in.Take<std::int16_t>() * 10'000'000LL;
        const bool accepted = v.isSequenceNumberAndMajortimeValidForSyncMessage(seq, WallTime::FromUnixNanos(t));
        if (accepted != model.Accept(seq, t)) std::abort();
        if (v.IsFullTransaction() != (model.counter == 0)) std::abort();
        break;
      }
      default: {
        v.CalculateSendDelayReqEveryNSyncPacketValue();
        const auto [send, divisor] = v.ShouldSendDelayRequest();
        if (divisor < 1 || divisor != v.SendDelayReqEveryNSyncPacket()) std::abort();
        if (model.counter == 0 && !send) std::abort();  // a window's first Sync always starts an exchange
        break;
      }
    }
  }
  return 0;
}
