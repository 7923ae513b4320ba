#pragma once
// The world a port-side unit (a port instance, a master side) runs in under
// test: one host of an in-memory network with the event and general
// sockets, virtual time, a precise clock the test sets, the interfaces, and
// the datagrams the host sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/virtual_time_base.h"
#include "platform/net_interfaces.h"
#include "platform/udp_socket_memory.h"
#include "ptp/sockets/ptp_socket.h"
#include "ptp_test_support.h"

namespace velkarin::ptp::testing {

// The precise clock's start: 2024-01-01T00:00:10Z.
inline constexpr std::int64_t kClockStart = 1'704'067'210'000'000'000;

class PortFixture : public ::testing::Test {
 protected:
  // The host's address, and how far the precise clock moves on at each
  // reading (0: only when the test sets it).
  PortFixture(platform::IPAddress ip, std::int64_t clock_step) : clock_step_(clock_step), host_(fabric_.Host(ip)) {}

  // An environment with the parts every port-side unit takes: virtual time,
  // the interfaces and the precise clock.
  template <class Environment>
  Environment PortEnv() {
    Environment env;
    env.time = &time_;
    env.interfaces = &interfaces_;
    env.precise_time = [this] { return base::WallTime::FromUnixNanos(clock_.fetch_add(clock_step_)); };
    return env;
  }

  std::vector<platform::MemoryDatagram> Sent() const { return fabric_.Sent(); }
  // Datagrams the host sent to that UDP port.
  std::vector<platform::MemoryDatagram> SentTo(std::uint16_t port) const {
    std::vector<platform::MemoryDatagram> out;
    for (auto& d : fabric_.Sent()) {
      if (d.to.port == port) out.push_back(d);
    }
    return out;
  }

  const std::int64_t clock_step_;
  LogCapture logs_;
  ExitTrap exits_;
  base::VirtualTimeBase time_;
  std::atomic<std::int64_t> clock_{kClockStart};
  platform::FakeNetInterfaces interfaces_{{{"eth0", 3, {}, {}, true}}};
  platform::MemoryUdpFabric fabric_;
  std::unique_ptr<platform::UdpNetwork> host_;
  std::stop_source done_;
  MessageDataQueue queue_{20};
  std::unique_ptr<PTPSocket> event_ =
      PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, true, true, {host_.get()});
  std::unique_ptr<PTPSocket> general_ =
      PTPSocket::NewGeneralSocket(kGeneralPort, done_.get_token(), &queue_, true, true, {host_.get()});
};

}  // namespace velkarin::ptp::testing
