// Announce sequences from a handful of masters into one foreign-master
// context, with virtual time passing between them, and the data-set
// comparison on sets taken from the input: antisymmetric always, and
// transitive among different clocks.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "fuzz_input.h"
#include "ptp/foreignclocks/foreign_clocks.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class Entity : public PTPEntity {
 public:
  void DoBMCReset(const ForeignClock&) override {}
  std::vector<std::string> GetUnicastMasterTableCandidates() override { return {"10.0.0.1"}; }
  void ReRequestFromUnicastAnnounceMessages() override {}
  void SetUnicastMasterTable(std::vector<std::string>) override {}
};

BMCSet SetFrom(Input& in) {
  BMCSet s;
  s.ClockId[7] = in.Byte() & 3;
  s.Priority1 = in.Byte() & 1 ? 128 : 127;
  s.Priority2 = in.Byte() & 1 ? 128 : 127;
  s.Quality.ClockClass = in.Byte() & 1 ? 248 : 6;
  s.StepsRemoved = static_cast<std::uint16_t>(in.Byte() % 4 == 3 ? 65535 : in.Byte() % 4);
  s.Sender.PortNumber = in.Byte() & 1;
  s.Receiver.PortNumber = in.Byte() & 1;
  return s;
}

void CheckComparison(Input& in) {
  const BMCSet a = SetFrom(in), b = SetFrom(in), c = SetFrom(in);
  if (BMCSetCmp(&a, &b) != -BMCSetCmp(&b, &a)) std::abort();
  const bool distinct = a.ClockId != b.ClockId && b.ClockId != c.ClockId && a.ClockId != c.ClockId;
  if (distinct && BMCSetCmp(&a, &b) > 0 && BMCSetCmp(&b, &c) > 0 && BMCSetCmp(&a, &c) <= 0) std::abort();
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_announce) {
  Input in(data, size);
  CheckComparison(in);
  // Registered entities are never removed: it must outlive the unit, whose
  // expiries may still be running when the input ends.
  Entity entity;
  base::VirtualTimeBase time;
  base::TimerService timers(time);
  core::RecordingEventSink sink;
  ForeignClocksUnit unit(ForeignClocksEnvironment{&timers, &sink, [](std::vector<core::UnicastMaster>) {}});
  auto* context = unit.CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  context->RegisterPTPEntity(&entity, 0);
  for (int steps = 0; !in.empty() && steps < 200; ++steps) {
    const std::uint8_t op = in.Byte();
    if (op < 32) {
      time.Advance(base::kMillisecond * 100 * (op + 1));
      continue;
    }
    AnnounceMessage a;
    a.Hdr.MessageType = kAnnounce;
    a.Hdr.Ver = 2;
    a.Hdr.DomainNumber = in.Byte() & 1;
    a.Hdr.SourcePortIdentity.ClockIdentity.Id[7] = op & 7;
    a.Hdr.LogMessageInterval = static_cast<std::int8_t>(in.Byte());
    a.GrandmasterPriority1 = in.Byte();
    a.GrandmasterClockQuality.ClockClass = in.Byte();
    a.StepsRemoved = in.Byte();
    const auto bytes = a.Encode();
    Message m;
    m.Data.DataBuffer.Data.assign(bytes.begin(), bytes.begin() + (op & 0x80 ? 64 : op % 64));
    m.Data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(10, 0, 0, op & 7), 320, {}};
    m.Header = a.Hdr;
    context->ParseAnnounceMessage("", m);
  }
  (void)unit.GetPTPForeignClocks();
  return 0;
}
