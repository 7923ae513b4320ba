// Arbitrary Signalling datagrams into the client side's handler, against a
// port that holds Sync, Delay_Resp and Announce subscriptions to a few
// masters. Each datagram is led by its length byte and a byte that picks
// the sender (high nibble), the error queue (bit 0), a master side (bit 1)
// and a running simulator (bit 2). No datagram may make a subscription:
// grants only renew what was asked for.
#include <cstdint>
#include <cstdlib>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "ptp/client/signalling.h"
#include "ptp/client/subscriptions.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

class DiscardingPort final : public SignallingPort {
 public:
  explicit DiscardingPort(base::TimeBase& time) : timers_(time) {}
  void SendSignalling(std::span<const std::uint8_t>, const platform::UdpAddress&) override {}
  std::uint8_t SignallingDomain() const override { return 0; }
  std::uint8_t SignallingVersion() const override { return kVersion2008; }
  const PortIDField& LocalPortId() const override { return local_; }
  PortIDField RemotePortId() const override { return {}; }
  std::uint16_t NextSignallingSequence() override { return sequence_++; }
  const core::Logger& GetLogger() const override { return logger_; }
  Statistics& Stats() override { return stats_; }
  base::TimerService& SubscriptionTimers() override { return timers_; }
  std::string SignallingInterface() const override { return ""; }
  std::int8_t DesiredInterval(std::uint8_t) const override { return 0; }
  void SetGrantedInterval(std::uint8_t, std::int8_t) override {}
  bool HandToMasterSide(const Message&) override { return master_side; }
  bool HandGrantToSimulator(const platform::UdpAddress&, const GrantUnicastTransmissionTLV&, const PortIDField&,
                            const PortIDField&) override {
    return simulator;
  }

  bool master_side = false;
  bool simulator = false;

 private:
  PortIDField local_{{{1, 2, 3, 4, 5, 6, 7, 8}}, 1};
  std::uint16_t sequence_ = 0;
  core::Logger logger_{"PTP/Client/0"};
  Statistics stats_{0, nullptr, false, false, "fuzz"};
  base::TimerService timers_;
};

platform::UdpAddress Sender(int n) { return {platform::IPAddress::V4(10, 0, 0, static_cast<std::uint8_t>(n)), 320, {}}; }

struct World {
  // Time never moves, so the subscriptions never send.
  base::VirtualTimeBase time;
  DiscardingPort port{time};
  UnicastSubscriptions subs{port};
  std::size_t subscriptions = 0;

  World() {
    for (int n = 0; n < 4; ++n) {
      for (std::uint8_t type : {kSync, kDelayResp, kAnnounce}) {
        subs.RenewOrCreate(Sender(n), type, base::kSecond, {}, port.LocalPortId());
      }
    }
    subscriptions = subs.States().size();
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_signalling) {
  World& world = TheWorld();
  std::size_t pos = 0;
  while (pos + 1 < size) {
    const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 2);
    const std::uint8_t meta = data[pos + 1];
    Message message;
    message.Data.DataBuffer.Data.assign(data + pos + 2, data + pos + 2 + length);
    message.Data.DataBuffer.BytesRead = length;
    message.Data.MsgQueue = meta & 1;
    message.Data.SourceIPAddr = Sender(meta >> 4);
    world.port.master_side = (meta & 2) != 0;
    world.port.simulator = (meta & 4) != 0;
    // The port's dispatch hands over only datagrams whose header decodes.
    if (message.Header.Decode(message.Data.DataBuffer.Data)) {
      ReceiveSignallingMessage(world.port, world.subs, message);
    }
    if (world.subs.States().size() != world.subscriptions) std::abort();
    pos += 2 + length;
  }
  return 0;
}
