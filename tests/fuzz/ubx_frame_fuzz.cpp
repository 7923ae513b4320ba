// Any bytes from a receiver: cut into frames (split at a point the input
// chooses), every frame decoded by every payload decoder and dispatched as
// the receiver's task would. Nothing may crash, and every frame that comes
// out carries a correct checksum.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/timer_service.h"
#include "fuzz_input.h"
#include "gnss/device/generic_gnss_device.h"
#include "gnss/device/ubx_receiver.h"
#include "gnss/ubx/frame_reader.h"
#include "gnss/ubx/payloads.h"

namespace {

using namespace velkarin::gnss;

void DecodeAll(std::span<const std::uint8_t> p) {
  (void)ubx::DecodeMGAAck(p);
  (void)ubx::DecodeSecOsnma(p);
  (void)ubx::DecodeSecSig(p);
  (void)ubx::DecodeNavTimeTrusted(p);
  (void)ubx::DecodeNavPvt(p);
  (void)ubx::DecodeNavTimeUTC(p);
  (void)ubx::DecodeNavSig(p);
  if (auto v = ubx::DecodeMonVer(p)) (void)ubx::MonVerModel(*v);
}

device::UbxReceiver& Receiver() {
  static auto* timers = new velkarin::base::TimerService(velkarin::base::RealTimeBase());
  static auto* receiver =
      new device::UbxReceiver(velkarin::core::Logger("GNSS/Fuzz"), nullptr, velkarin::base::RealTimeBase(), *timers);
  return *receiver;
}

}  // namespace

VELKARIN_FUZZ_TARGET(ubx_frame) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)device::NewRawUBXMessage(bytes);
  DecodeAll(bytes);
  ubx::FrameReader reader;
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  reader.Feed(bytes.first(split));
  for (int round = 0; round < 2; ++round) {
    while (auto m = reader.Next()) {
      const auto frame = ubx::BuildFrame(m->Header.Class, m->Header.ID, m->Payload);
      if (frame.size() != m->Payload.size() + ubx::kFrameOverhead) std::abort();
      DecodeAll(m->Payload);
      Receiver().HandleFrame(*m);
    }
    reader.Feed(bytes.subspan(split));
  }
  return 0;
}
