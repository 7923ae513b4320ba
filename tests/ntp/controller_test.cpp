/*
 * Runs the NTP controller against a hand-built list of sources and checks what it starts and what
 * it logs. Interfaces, server sockets and time are all fakes passed in through the environment, so
 * the first test needs neither real network devices nor port 123. Starting is judged by the client
 * and server counts, refusals by the captured error lines. The second test covers the shared
 * instance instead, which is created through a free function and looked up through another.
 */
#include "ntp/controller.h"

#include <gtest/gtest.h>


#include "base/virtual_time_base.h"
#include "core/support/log_capture.h"
#include "fake_server_socket.h"

namespace velkarin::ntp {
namespace {

core::sources::TimeSourceConfiguration Source(int index, const std::string& protocol, const std::string& poll,
                                              bool server_only = false, bool serve = false,
                                              const std::string& ifname = "eth0") {
  core::sources::TimeSourceConfiguration cfg;
  cfg.Index = index;
  cfg.ClockType = 1;
  cfg.ExternalClockConfig.protocol = protocol;
  cfg.ExternalClockConfig.ip = "127.0.0.1";
  cfg.ExternalClockConfig.pollinterval = poll;
  cfg.ExternalClockConfig.server_only = server_only;
  cfg.ExternalClockConfig.serve_unicast = serve;
  cfg.ExternalClockConfig.interface = ifname;
  return cfg;
}

TEST(NTPControllerTest, StartsClientsAndServersAndLogsWhatCannotStart) {
  core::testing::LogCapture log;

  // Nothing advances this clock, so no client reaches its first poll, which is due one period
  // after its start.
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces;
  interfaces.Add({.name = "eth0", .index = 3, .up = true});
  interfaces.Add({.name = "eth1", .index = 4, .up = true});
  ControllerEnvironment env;
  env.time = &time;
  env.sources = [] {
    return std::vector<core::sources::TimeSourceConfiguration>{
        Source(0, "ntp", ""),                       // client at 1s
        Source(1, "ntp", "abc"),                    // no client
        Source(2, "ntp", "-1s"),                    // no client
        Source(3, "ntp", "-0d"),                    // no client
        Source(4, "ptp", "1s"),                     // passed over
        Source(5, "NTP", "1s"),                     // not "ntp"
        Source(6, "ntp", "x", true, true, "eth9"),  // server only, unknown interface
        Source(7, "ntp", "2s", false, true, "eth1"),  // client and server; the port is taken
        Source(8, "ntp", "8s", true, true, "eth0"),   // server only
    };
  };
  env.server.time = &time;
  env.server.interfaces = &interfaces;
  // Opening on eth1 fails as a taken port would. Source 7 therefore keeps its client but gets no
  // server, leaving clients for sources 0 and 7 and a server for source 8 alone.
  env.server.open_socket = [](const std::string& ifname, PreciseClock c) -> base::Result<std::unique_ptr<ServerSocket>> {
    if (ifname == "eth1") return base::MakeError("listen udp 0.0.0.0:123: bind: Address already in use");
    return std::unique_ptr<ServerSocket>(std::make_unique<testing::FakeServerSocket>(std::move(c)));
  };
  std::stop_source done;
  {
    // The inner scope destroys the controller before the log is read, as the exit lines of both
    // clients are expected by then.
    Controller controller(done.get_token(), env);
    controller.Start();
    EXPECT_EQ(controller.ClientCount(), 2u);
    EXPECT_EQ(controller.ServerCount(), 1u);
    done.request_stop();
  }
  const std::vector<std::string> lines = log.Texts();
  // The comparison is ordered, so errors must follow the order of the sources. Source 6 fails on
  // its interface only: its poll interval "x" draws no error because it is server only.
  const std::vector<std::string> want = {
      "error NTP/Controller: Poll interval abc is invalid: time string is not valid: abc",
      "error NTP/Controller: Poll interval -1s is invalid: poll interval must be positive",
      "error NTP/Controller: Poll interval -0d is invalid: poll interval must be positive",
      "error NTP/Server/eth9: unable to find interface eth9: route ip+net: no such network interface",
      "error NTP/Controller: unable to configure: unable to find interface eth9: route ip+net: no such network "
      "interface",
      "error NTP/Controller: unable to configure: listen udp 0.0.0.0:123: bind: Address already in use",
  };
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (l.rfind("error", 0) == 0) errors.push_back(l);
  }
  EXPECT_EQ(errors, want);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info NTP/Client: NTP Client for 127.0.0.1 exiting"), 2);
}

TEST(NTPControllerTest, TheControllerIsMadeOnce) {
  std::stop_source done;
  // Holds only if nothing in this process has called NewController yet; the test above constructs
  // its Controller directly.
  EXPECT_EQ(ControllerInstance(), nullptr);
  NewController(done.get_token(), {});
  Controller* first = ControllerInstance();
  ASSERT_NE(first, nullptr);
  NewController(done.get_token(), {});
  EXPECT_EQ(ControllerInstance(), first);
  first->Start();  // no sources: nothing starts
  EXPECT_EQ(first->ClientCount(), 0u);
  done.request_stop();
}

}  // namespace
}  // namespace velkarin::ntp
