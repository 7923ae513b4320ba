// Feeds the three steering algorithms arbitrary streams of offsets, time
// stamps, interval changes and resets, as a host clock would call them, and
// checks that every answer is a finite correction inside the limit.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "discipline/algos/algo_pid.h"
#include "discipline/algos/linreg.h"
#include "discipline/algos/pi.h"
#include "discipline/statistics/wide_math.h"
#include "fuzz_input.h"

namespace {

using namespace velkarin::discipline;

using velkarin::fuzz::Input;

std::unique_ptr<Algorithm> Make(int kind, double initial) {
  static const CoefficientStore store{CoefficientSettings{}};
  switch (kind % 4) {
    case 0: return std::make_unique<AlgoPID>(PIDOptions{"fuzz", 0, initial, 0, false, true}, store);
    case 1: return std::make_unique<Pi>(0, initial, false);
    case 2: return std::make_unique<Pi>(0, initial, true);
    default: return std::make_unique<LinReg>(0, initial);
  }
}

// An offset: mostly plausible nanoseconds, sometimes any 64-bit pattern
// (not a number, infinities, huge values).
double Offset(Input& in, std::uint8_t op) {
  if (op & 0x10) return in.Take<double>();
  return static_cast<double>(in.Take<std::int32_t>()) * ((op & 0x20) ? 1000.0 : 1.0);
}

void Check(const AlgoAnswer& a) {
  if (a.state < kAlgoUnlocked || a.state > kAlgoLocked) std::abort();
  if (a.entry.Frequency > kReasonableFrequency || a.entry.Frequency < -kReasonableFrequency) std::abort();
  if (!std::isfinite(a.entry.PComponent) || !std::isfinite(a.entry.IComponent) ||
      !std::isfinite(a.entry.DComponent)) {
    std::abort();
  }
}

}  // namespace

VELKARIN_FUZZ_TARGET(algorithms) {
  Input in(data, size);
  const auto kind = in.Take<std::uint8_t>();
  // The clock's correction at creation lies inside the limit.
  const double initial = static_cast<double>(in.Take<std::int32_t>() % kReasonableFrequency);
  auto algo = Make(kind, initial);
  std::int64_t now = 1'700'000'000'000'000'000;
  while (!in.empty()) {
    const auto op = in.Take<std::uint8_t>();
    switch (op & 0x7) {
      case 0: algo->ResetServo(); break;
      case 1: algo->UpdatePPS(in.Take<std::int8_t>()); break;
      case 2: algo->SetTSType(op >> 7); break;
      case 3: now = in.Take<std::int64_t>(); break;  // any time stamp, even backwards
      default: {
        now = SaturatingAdd(now, static_cast<std::int64_t>(in.Take<std::uint16_t>()) * 1'000'000);
        const AlgoAnswer a = algo->CalculateFrequency(Offset(in, op), velkarin::base::WallTime::FromUnixNanos(now));
        Check(a);
        // The clock reads back what it applied, in the quantum of the
        // precise interface.
        if (a.state != kAlgoUnlocked) algo->UpdateClockFreq(static_cast<double>(a.entry.Frequency / 100 * 100));
      }
    }
  }
  return 0;
}
