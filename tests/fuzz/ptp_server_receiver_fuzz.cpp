// Arbitrary datagrams into a master side that serves everything: unicast
// grants, the simplified exchange, hybrid answers and the error-queue
// paths. Each datagram is led by its length byte and a byte whose low bit
// puts it on the error queue; every few datagrams a tick runs.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/virtual_time_base.h"
#include "fuzz_input.h"
#include "platform/net_interfaces.h"
#include "ptp/server/server.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

struct World {
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces;
  Statistics stats{0, nullptr, true, true, "fuzz"};
  std::stop_source done;
  std::unique_ptr<Server> server;

  World() {
    core::ClockConfig config;
    config.serve_multicast = true;
    config.serve_unicast = true;
    config.serve_sptp = true;
    config.max_unicast_subscribers = 64;
    config.sync_interval = -7;
    config.delayrequest_interval = -7;
    config.announce_interval = -7;
    ServerEnvironment env;
    env.time = &time;
    env.precise_time = [] { return base::WallTime::FromUnixNanos(1'704'067'210'000'000'000); };
    env.interfaces = &interfaces;
    // No sockets: every answer is built and encoded, and goes nowhere.
    server = Server::NewServer({done.get_token(), nullptr}, {}, nullptr, &stats, nullptr, config, {}, env);
    server->InitialiseTessarin(true);
    for (int i = 0; i < 2000; ++i) server->DoPeriodicTasks();
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_server_receiver) {
  World& world = TheWorld();
  std::size_t pos = 0;
  int count = 0;
  while (pos + 1 < size) {
    const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 2);
    const std::uint8_t meta = data[pos + 1];
    Message message;
    message.Data.DataBuffer.Data.assign(data + pos + 2, data + pos + 2 + length);
    message.Data.DataBuffer.BytesRead = length;
    message.Data.MsgQueue = meta & 1;
    message.Data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(10, 0, 0, meta >> 4), 320, {}};
    if (meta & 2) message.Data.IPv4Header = IPHeader{{}, platform::IPAddress::V4(10, 0, 0, 1)};
    // The port forwards only datagrams whose header decodes.
    if (message.Header.Decode(message.Data.DataBuffer.Data)) world.server->HandleMessage(message);
    if (++count % 4 == 0) world.server->DoPeriodicTasks();
    pos += 2 + length;
  }
  world.server->Drain();
  return 0;
}
