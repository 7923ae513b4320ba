#pragma once
// A PTP controller over an in-memory network: fake interfaces, virtual
// time for its instances, a recording event sink, its own foreign-master
// unit and TAI queue, and no configured sources. A test changes what it
// needs in Env() and hands the result to MakeController.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "platform/udp_socket_memory.h"
#include "ptp/controller/controller.h"
#include "ptp_test_support.h"

namespace velkarin::ptp::testing {

// The controller's host on the fabric.
inline const platform::IPAddress kControllerHost = platform::IPAddress::V4(192, 0, 2, 10);

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() { config_ = core::DefaultConfig(); }
  ~ControllerFixture() override {
    done_.request_stop();
    controller_.reset();
  }

  ControllerEnvironment Env() {
    ControllerEnvironment env;
    env.config = &config_;
    env.interfaces = &interfaces_;
    env.sockets.network = host_.get();
    env.sockets.precise_time = [] { return base::WallTime::FromUnixNanos(1); };
    env.foreign_clocks = &foreign_;
    env.clients.time = &time_;
    env.clients.sink = &sink_;
    env.sink = &sink_;
    env.sources = [] { return std::vector<core::sources::TimeSourceConfiguration>{}; };
    env.print_line = [](std::string_view) {};
    env.now_ns = [] { return 42; };
    env.hooks.tai_queue = [this] { return &tai_; };
    return env;
  }
  // Makes the controller (not started).
  void MakeController(ControllerEnvironment env) {
    controller_ = std::make_unique<Controller>(done_.get_token(), false,
                                               std::map<std::string, core::sources::MulticastIface>{},
                                               std::move(env));
  }

  LogCapture logs_;
  core::Config config_;
  platform::FakeNetInterfaces interfaces_;
  platform::MemoryUdpFabric fabric_;
  std::unique_ptr<platform::UdpNetwork> host_ = fabric_.Host(kControllerHost);
  base::VirtualTimeBase time_;
  base::TimerService timers_{time_};
  core::RecordingEventSink sink_;
  ForeignClocksUnit foreign_{ForeignClocksEnvironment{&timers_, &sink_, {}}};
  base::Channel<base::Duration> tai_{0};
  std::stop_source done_;
  std::unique_ptr<Controller> controller_;
};

}  // namespace velkarin::ptp::testing
