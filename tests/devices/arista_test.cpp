#include "devices/arista/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "eapi_switch/eapi_switch.h"
#include "support/monitor_harness.h"

namespace velkarin::devices::arista {
namespace {

using fixtures::EapiSwitch;
using testing::LogCapture;
using testing::MonitorHarness;
using namespace std::chrono_literals;

TEST(AristaClockIdTest, PrefixAndColonsGoLetterCaseStays) {
  const std::pair<const char*, const char*> cases[] = {
      {"0x00:1C:73:ff:fe:00:00:01", "001C73fffe000001"},
      {"00:1c:73:ff:fe:00:00:01", "001c73fffe000001"},
      {"001C73FFFE000001", "001C73FFFE000001"},
      {"0x", ""},
      {"", ""},
      {"a0x1:2", "a0x12"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(transformClockId(in), want) << in;
}

TEST(AristaEntryTest, FilledFromTheTwoAnswers) {
  eapi::ShowPTP ptp;
  eapi::ShowHostname host;
  ASSERT_TRUE(ptp.Decode(EapiSwitch::DefaultShowPtp()).ok());
  ASSERT_TRUE(host.Decode(EapiSwitch::DefaultShowHostname()).ok());
  const auto e = EntryFrom("10.1.1.1", ptp, host);
  EXPECT_EQ(e.Host, "10.1.1.1");
  EXPECT_EQ(e.URI, "sw1");
  EXPECT_EQ(e.DisplayName, "sw1 (10.1.1.1)");
  EXPECT_EQ(e.ClockID, "001C73fffe000001");
  EXPECT_EQ(e.GMClockID, "001c73fffe000002");
  EXPECT_EQ(e.Protocol, "ptp-boundary");
  EXPECT_EQ(e.Type, "arista_eos");
  EXPECT_EQ(e.Offset, -12);
  EXPECT_EQ(e.OnewayDelay, 345);
  EXPECT_EQ(e.MasterPorts, 3);
  EXPECT_EQ(e.SlavePorts, 1);
  EXPECT_EQ(e.Ports, (std::map<std::string, std::string>{{"Ethernet1", "psSlave"}, {"Ethernet2", "psMaster"}}));
}

class AristaPollerTest : public ::testing::Test {
 protected:
  core::ExternalDevice Config(std::uint16_t port, std::string transport = "http") {
    core::ExternalDevice c;
    c.vendor = "arista_eos";
    c.host = "127.0.0.1";
    c.port = port;
    c.transport = std::move(transport);
    c.username = "ops";
    c.password = "pw";
    return c;
  }
  void Run(const core::ExternalDevice& config) {
    AristaOptions options;
    options.env = harness.Env();
    device = std::make_unique<AristaDevice>(stop.get_token(), config, options);
    task = std::jthread([this] { device->Start(); });
  }
  void TearDown() override {
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  std::vector<std::string> Warnings() const { return logs.Of(kLogger, core::LogLevel::kWarn); }

  const std::string kLogger = "ExternalDevice/arista_eos/127.0.0.1";
  LogCapture logs;
  MonitorHarness harness;
  std::stop_source stop;
  std::unique_ptr<AristaDevice> device;
  std::jthread task;
};

TEST_F(AristaPollerTest, OneEntryPerTickWhileTheSwitchAnswers) {
  EapiSwitch sw;
  ASSERT_TRUE(sw.ListenHttp());
  sw.ExpectCredentials("ops", "pw");
  Run(Config(sw.Port()));
  ASSERT_TRUE(harness.Tick(3));
  const auto entries = harness.Entries(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["clockid"], "001C73fffe000001");
  EXPECT_EQ(entries[0]["displayname"], "sw1 (127.0.0.1)");
  EXPECT_EQ(entries[0]["ports"]["Ethernet2"], "psMaster");
  ASSERT_EQ(sw.Calls().size(), 3u);
  for (const auto& call : sw.Calls()) {
    EXPECT_EQ(call.cmds, (std::vector<std::string>{"show ptp", "show hostname"}));
    EXPECT_TRUE(call.problems.empty());
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(AristaPollerTest, AnUnreachableSwitchPublishesNothingAndWarnsOnceAMinute) {
  std::uint16_t port;
  {
    EapiSwitch probe;
    ASSERT_TRUE(probe.ListenHttp());
    port = probe.Port();
  }
  Run(Config(port));
  ASSERT_TRUE(harness.Tick(61));
  EXPECT_TRUE(harness.Entries().empty());
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 2u);  // at the first failure and a minute later
  EXPECT_EQ(warnings[0].rfind("eapi call to 127.0.0.1 failed: Post \"http://127.0.0.1:" + std::to_string(port) +
                                  "/command-api\": ",
                              0),
            0u)
      << warnings[0];
  EXPECT_EQ(warnings[0].find("pw"), std::string::npos);

  EapiSwitch back;
  ASSERT_TRUE(back.ListenHttp(port));
  ASSERT_TRUE(harness.Tick(2));
  EXPECT_EQ(harness.Entries(2).size(), 2u);
  EXPECT_EQ(Warnings().size(), 2u);
  EXPECT_EQ(back.Calls().at(0).cmds.size(), 2u);  // nothing left over from the failed ticks
}

TEST_F(AristaPollerTest, AnAnswerThatIsAnErrorPublishesNothing) {
  EapiSwitch sw;
  ASSERT_TRUE(sw.ListenHttp());
  sw.SetMode(EapiSwitch::Mode::kUnauthorized);
  Run(Config(sw.Port()));
  ASSERT_TRUE(harness.Tick(2));
  EXPECT_TRUE(harness.Entries().empty());
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0], "eapi call to 127.0.0.1 failed: Http error: 401 Unauthorized");
}

TEST_F(AristaPollerTest, AnUnknownTransportEndsThePollerWithOneError) {
  Run(Config(1, "ssh"));
  task.join();
  EXPECT_EQ(logs.Of(kLogger, core::LogLevel::kError),
            (std::vector<std::string>{"Invalid transport specified: ssh"}));
}

TEST_F(AristaPollerTest, DoneEndsAHangingCall) {
  fixtures::StandInServer silent([](const fixtures::StandInRequest&) {
    fixtures::StandInResponse r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(silent.ListenTcp());
  Run(Config(silent.Port()));
  ASSERT_TRUE(harness.time.WaitForSleepers(1));
  harness.time.Advance(base::kSecond);
  ASSERT_TRUE(testing::WaitFor([&] { return silent.RequestCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace velkarin::devices::arista
