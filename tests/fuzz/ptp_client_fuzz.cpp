// Datagram sequences into one PTP port instance: each record is a control
// byte, a length byte and the datagram. The control byte picks the sender's
// address, the socket queue, and whether the datagram's sender becomes the
// best master first (as if its Announce had won; the first four such per
// input). Each input gets a world of its own. Whatever comes in, the
// instance follows the master it was last given and never crashes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/virtual_time_base.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "fuzz_input.h"
#include "quiet_log.h"
#include "platform/udp_socket_memory.h"
#include "ptp/client/client.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

constexpr std::uint8_t kFromOther = 0x01;
constexpr std::uint8_t kErrorQueue = 0x02;
constexpr std::uint8_t kMakeBest = 0x04;
constexpr std::uint8_t kUnicastBest = 0x08;  // with kMakeBest: the new master's Announce is unicast
constexpr int kMaxMasterChanges = 4;          // kMakeBest beyond these is ignored

// Virtual time never moves here, so nothing scheduled ever runs; the
// timer service is shared by every input's world (each schedule is
// cancelled by the unit that made it), which spares each input a thread.
struct Clock {
  base::VirtualTimeBase time;
  base::TimerService timers{time};
};

Clock& TheClock() {
  static Clock* clock = new Clock();
  return *clock;
}

struct World {
  core::Config config = core::DefaultConfig();
  platform::FakeNetInterfaces interfaces;
  platform::MemoryUdpFabric fabric;
  std::unique_ptr<platform::UdpNetwork> host = fabric.Host(platform::IPAddress::V4(10, 0, 0, 2));
  base::VirtualTimeBase& time = TheClock().time;
  base::TimerService& timers = TheClock().timers;
  core::RecordingEventSink sink;
  ForeignClocksUnit foreign{ForeignClocksEnvironment{&timers, &sink, {}}};
  std::stop_source done;
  MessageDataQueue queue{20};
  std::unique_ptr<PTPSocket> event =
      PTPSocket::NewGeneralSocket(kEventPort, done.get_token(), &queue, false, false, {host.get()});
  std::unique_ptr<PTPSocket> general =
      PTPSocket::NewGeneralSocket(kGeneralPort, done.get_token(), &queue, false, false, {host.get()});
  std::int64_t now = 1'704'067'210'000'000'000;
  std::shared_ptr<Client> client;

  World() {
    auto source = core::sources::TimeSourceConfiguration{};
    source.ClockType = 1;
    source.ExternalClockConfig.protocol = "ptp";
    source.ExternalClockConfig.sync_interval = -4;
    source.ExternalClockConfig.delayrequest_interval = -4;
    source.ExternalClockConfig.max_packets_per_second = 0;
    ClientEnvironment env;
    env.time = &time;
    env.sink = &sink;
    env.foreign_clocks = &foreign;
    env.config = &config;
    env.interfaces = &interfaces;
    env.precise_time = [this] { return base::WallTime::FromUnixNanos(now); };
    env.servo.register_observation = [](core::sources::SingleObservation) {};
    Channels channels;
    client = Client::NewClient(done.get_token(), channels, {general.get(), event.get()},
                               std::make_shared<CommonOrigin>(), source,
                               PortIDField{{{2, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0, 2}}, 999}, std::nullopt, env);
  }
};

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_client) {
  fuzz::QuietLog();
  // A world of the input's own, so that an input replays alike however
  // many came before it.
  World world;
  std::size_t pos = 0;
  int changes = 0;
  while (pos + 2 <= size) {
    const std::uint8_t control = data[pos];
    const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    Message m;
    m.Data.DataBuffer.Data.assign(data + pos + 2, data + pos + 2 + length);
    m.Data.DataBuffer.BytesRead = length;
    const std::uint8_t last = (control & kFromOther) != 0 ? 66 : 1;
    m.Data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(10, 0, 0, last), 320, {}};
    m.Data.MsgQueue = (control & kErrorQueue) != 0 ? 1 : 0;
    world.now += 62'500'000;
    m.Data.CMsgData.AppTimestamp = base::WallTime::FromUnixNanos(world.now);
    pos += 2 + length;
    // The controller routes only datagrams whose header decodes.
    auto header = Client::GetHeader(m.Data);
    if (!header.ok()) continue;
    m.Header = *header;
    // Each new master makes the instance a new offset store (about 90 KB),
    // so a few changes of master per input are enough.
    if ((control & kMakeBest) != 0 && ++changes <= kMaxMasterChanges) {
      ForeignClock best;
      best.PortID = m.Header.SourcePortIdentity;
      best.FirstMessage = m;
      (void)best.announceMessage.Decode(m.Data.DataBuffer.Data);
      if ((control & kUnicastBest) != 0) best.announceMessage.Hdr.FlagField[0] |= kFlagUnicast;
      best.FirstMessage.Header.FlagField = best.announceMessage.Hdr.FlagField;
      world.client->DoBMCReset(best);
      if (world.client->RemotePortId() != best.PortID && !world.client->ServerOnly()) std::abort();
    }
    world.client->HandleMessage(m);
  }
  return 0;
}
