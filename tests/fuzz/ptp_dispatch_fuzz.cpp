// Datagram sequences into the PTP controller's dispatch, over an in-memory
// network, fake interfaces and a fake store that, like the real one, stops
// discovering once nine sources were made: whatever comes in, no more than
// nine discovered port instances exist.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/virtual_time_base.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "fuzz_input.h"
#include "platform/udp_socket_memory.h"
#include "ptp/controller/controller.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

struct World {
  core::Config config = core::DefaultConfig();
  platform::FakeNetInterfaces interfaces;
  platform::MemoryUdpFabric fabric;
  std::unique_ptr<platform::UdpNetwork> host = fabric.Host(platform::IPAddress::V4(192, 0, 2, 10));
  base::VirtualTimeBase time;
  base::TimerService timers{time};
  core::RecordingEventSink sink;
  ForeignClocksUnit foreign{ForeignClocksEnvironment{&timers, &sink, {}}};
  int discovered = 0;
  std::stop_source done;
  std::unique_ptr<Controller> controller;

  World() {
    config.clock_sync.advanced.ptp_tuning.auto_discover_enabled = true;
    config.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets = true;
    ControllerEnvironment env;
    env.config = &config;
    env.interfaces = &interfaces;
    env.sockets.network = host.get();
    env.sockets.precise_time = [] { return base::WallTime::FromUnixNanos(1); };
    env.foreign_clocks = &foreign;
    env.clients.time = &time;
    env.clients.sink = &sink;
    env.sink = &sink;
    env.sources = [] { return std::vector<core::sources::TimeSourceConfiguration>{}; };
    env.auto_create = [this](std::uint8_t domain) -> std::optional<core::sources::TimeSourceConfiguration> {
      if (discovered >= 9) return std::nullopt;
      ++discovered;
      core::sources::TimeSourceConfiguration s;
      s.ExternalClockConfig.protocol = "ptp";
      s.ExternalClockConfig.domain = domain;
      return s;
    };
    env.print_line = [](std::string_view) {};
    env.now_ns = [] { return 1; };
    controller = std::make_unique<Controller>(done.get_token(), false,
                                              std::map<std::string, core::sources::MulticastIface>{}, env);
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_dispatch) {
  World& world = TheWorld();
  // Datagrams one after the other, each led by its length byte.
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
    MessageData message;
    message.DataBuffer.Data.assign(data + pos + 1, data + pos + 1 + length);
    message.DataBuffer.BytesRead = length;
    message.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(10, 0, 0, data[pos] & 3), 320, {}};
    world.controller->dispatchMessage(std::move(message));
    pos += 1 + length;
  }
  if (world.controller->Clients().size() > 9) std::abort();
  return 0;
}
