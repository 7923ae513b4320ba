#pragma once
// A master side on an in-memory network in virtual time, with the
// datagrams it sent and helpers to hand it datagrams as the port would.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "port_env_support.h"
#include "ptp/server/server.h"

namespace velkarin::ptp::testing {

inline const platform::IPAddress kMasterIP = platform::IPAddress::V4(192, 0, 2, 10);
inline const platform::IPAddress kClientIP = platform::IPAddress::V4(192, 0, 2, 20);
inline const PortIDField kMasterPort{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
inline const PortIDField kClientPort{{{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02}}, 1};
// Client n of many: its own port identity and its own address.
inline PortIDField NumberedClientPort(int n) {
  PortIDField p = kClientPort;
  p.ClockIdentity.Id[6] = static_cast<std::uint8_t>(n >> 8);
  p.ClockIdentity.Id[7] = static_cast<std::uint8_t>(n);
  return p;
}
inline platform::IPAddress NumberedClientIP(int n) {
  return platform::IPAddress::V4(198, 18, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF));
}

inline core::ClockConfig ServingConfig() {
  core::ClockConfig c;
  c.domain = 24;
  c.serve_multicast = true;
  c.priority1 = 128;
  c.priority2 = 127;
  c.announce_interval = 1;
  c.sync_interval = 0;
  c.delayrequest_interval = 0;
  return c;
}

class ServerFixture : public PortFixture {
 protected:
  // The precise clock advances 1 µs at each reading.
  ServerFixture() : PortFixture(kMasterIP, 1000) {}
  ServerEnvironment Env() {
    auto env = PortEnv<ServerEnvironment>();
    env.host_clock = [this](std::string_view) { return host_clock_; };
    return env;
  }
  std::unique_ptr<Server> Make(const core::ClockConfig& config, bool start = true) {
    auto server = Server::NewServer(channels_, {general_.get(), event_.get()}, nullptr, &stats_, nullptr, config,
                                    kMasterPort, Env());
    if (start) server->Start();
    return server;
  }
  // Runs ticks until the counter has reached `ticks`.
  void Ticks(Server& server, int n) {
    for (int i = 0; i < n; ++i) server.DoPeriodicTasks();
  }
 public:
  // A datagram as the port instance forwards it: from the client, received
  // at `at`, from the normal queue or (1) the error queue.
  static Message Inbound(std::vector<std::uint8_t> bytes, std::int64_t at, int queue = 0,
                         platform::UdpAddress from = {kClientIP, 320, {}}) {
    Message m;
    m.Data.DataBuffer.Data = std::move(bytes);
    m.Data.DataBuffer.BytesRead = m.Data.DataBuffer.Data.size();
    m.Data.SourceIPAddr = from;
    m.Data.CMsgData.AppTimestamp = base::WallTime::FromUnixNanos(at);
    m.Data.MsgQueue = queue;
    (void)m.Header.Decode(m.Data.DataBuffer.Data);
    return m;
  }

 protected:
  ForeignClock Best(PortIDField port) {
    ForeignClock best;
    best.PortID = port;
    return best;
  }

  std::optional<HostClockOffset> host_clock_{};
  Statistics stats_{24, nullptr, false, true, "test"};
  Channels channels_{done_.get_token(), nullptr};
};

}  // namespace velkarin::ptp::testing
