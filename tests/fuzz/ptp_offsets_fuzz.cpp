// Streams of slots, timestamps, corrections, bindings and intervals into one
// offset store, as a port would file them from whatever the wire carried.
// Besides the sanitizers' checks, every observation must agree with the
// store's warm-up and filter state.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/events/event_sink.h"
#include "fuzz_input.h"
#include "quiet_log.h"
#include "ptp/client/offsets.h"
#include "ptp/client/source_error.h"

namespace {

using velkarin::base::Duration;
using velkarin::base::WallTime;
namespace ptp = velkarin::ptp;

class DiscardSink final : public velkarin::core::EventSink {
 public:
  void Publish(velkarin::framework::Event) override {}
  velkarin::core::UriRegister* Pruning() override { return nullptr; }
  bool StdoutEnabled() override { return false; }
  void PrintLine(std::string_view) override {}
  void SubmitAssociationsUpdate(velkarin::core::AssociationUpdate) override {}
  WallTime Now() override { return WallTime::FromUnixNanos(0); }
};

constexpr std::uint16_t kKinds[] = {ptp::kT1, ptp::kT2, ptp::kT3, ptp::kT4, ptp::kT1P2P, ptp::kT2P2P};

// Times near a fixed instant (so pairs meet) or anywhere in the 64-bit range.
WallTime TakeTime(velkarin::fuzz::Input& in) {
  const auto form = in.Take<std::uint8_t>();
  if (form & 1) return WallTime::FromUnixNanos(in.Take<std::int64_t>());
  if (form == 2) return WallTime{};
  return WallTime::FromUnixNanos(1'700'000'000'000'000'000 + in.Take<std::int32_t>() * std::int64_t{1000});
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_offsets) {
  velkarin::fuzz::QuietLog();
  velkarin::fuzz::Input in(data, size);
  const auto setup = in.Take<std::uint8_t>();
  velkarin::core::SteeringConfig steering;
  steering.outlier_filter_enabled = setup & 1;
  static const char* kTypes[] = {"strict", "relaxed", "moderate", "other"};
  steering.outlier_filter_type = kTypes[(setup >> 1) & 3];
  steering.outlier_filter_length = static_cast<std::int8_t>(in.Take<std::uint8_t>());
  ptp::OffsetsConfig config;
  config.source = "0";
  config.usingPeerDelay = setup & 8;
  config.shouldLogLatency = setup & 16;

  DiscardSink events;
  // The warm-up as the observations show it: counted by first-of-window
  // ones, zeroed path delay for the first five, filtered only once warm.
  int warm = 0;
  ptp::Offsets::Collaborators with;
  with.events = &events;
  with.globalOffsets = [&warm](velkarin::core::sources::SingleObservation obs) {
    if (obs.Filtered && !obs.ClientFilterEnabled) std::abort();
    if (obs.Filtered && warm < ptp::kWarmUpCount) std::abort();
    if (warm < ptp::kZeroedOffsets && obs.Oneway != Duration::zero()) std::abort();
    if (obs.Partial == 0 && warm < ptp::kWarmUpCount) ++warm;
  };
  ptp::Offsets store(config, steering, std::move(with));
  if (config.usingPeerDelay && store.FilterOutliers()) std::abort();

  int steps = 0;
  while (!in.empty() && ++steps < 4096) {
    const auto op = in.Take<std::uint8_t>();
    const auto seq = in.Take<std::uint16_t>();
    switch (op % 8) {
      case 0: {
        ptp::SyncContext sync;
        sync.sequenceNumber = seq;
        sync.partial = in.Take<std::uint8_t>() % 3;
        sync.fullExchange = op & 0x80;
        sync.uri = (op & 0x40) ? "192.0.2.1" : "";
        sync.utcOffsetCorrection = Duration(in.Take<std::int64_t>() >> (op & 0x20 ? 0 : 24));
        store.prepareTS(sync);
        break;
      }
      case 1:
      case 2:
      case 3:
        store.addTimestamp(seq, kKinds[in.Take<std::uint8_t>() % 6], TakeTime(in));
        break;
      case 4:
        store.addAsymmetryCompensation(seq, kKinds[in.Take<std::uint8_t>() % 6], in.Take<std::int64_t>());
        break;
      case 5:
        store.bindSequenceNumbers(seq, in.Take<std::uint16_t>());
        break;
      case 6:
        store.updatePacketsPerSecond(static_cast<std::int8_t>(seq));
        break;
      default:
        (void)store.isT2ForSeqNumberSet(seq);
        (void)store.isT4ForSeqNumberSet(seq);
        (void)ptp::GetErrorOfSource(&store);
        break;
    }
    if (store.WarmUpCounter() != warm) std::abort();
  }
  (void)ptp::GetStdDevResults(&store);
  return 0;
}
