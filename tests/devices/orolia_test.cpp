/*
 * These tests cover the poller for an Orolia appliance, from JSON decoding to published entries.
 * ApplianceWebApp plays the appliance over HTTP. Each doPeriodic tick logs in if needed, fetches
 * what is still missing, reads the oscillator status and on some ticks PTP and GNSS, then
 * publishes an entry even when requests fail. Tests either call doPeriodic directly or run Start
 * on a thread with the harness's virtual clock. Login and loading flags persist between ticks, so
 * the order of ticks matters.
 */
#include "devices/orolia/device.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "appliance/appliance.h"
#include "support/monitor_harness.h"

namespace velkarin::devices::orolia {
namespace {

using fixtures::ApplianceWebApp;
using testing::LogCapture;
using testing::MonitorHarness;
using namespace std::chrono_literals;

TEST(OroliaDecodeTest, MembersOfTheWrongTypeFailTheAnswer) {
  struct Case {
    const char* name;
    bool ok;
    base::Status (*decode)(std::string_view);
    const char* body;
  };
  // Each decoder returns a Result of its own type. These wrappers reduce it to a Status so that
  // all of them fit the one function pointer in the table, which works because the lambdas capture
  // nothing.
  auto auth = [](std::string_view b) -> base::Status {
    auto r = DecodeAuthResponse(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  auto features = [](std::string_view b) -> base::Status {
    auto r = DecodeFeaturesResponse(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  auto ethernet = [](std::string_view b) -> base::Status {
    auto r = DecodeEthernetServiceSettings(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  auto osc = [](std::string_view b) -> base::Status {
    auto r = DecodeOscillatorStatus(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  auto ptp = [](std::string_view b) -> base::Status {
    auto r = DecodePTPGbStatus(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  auto gnss = [](std::string_view b) -> base::Status {
    auto r = DecodeGNSSStatus(b);
    return r.ok() ? base::Status{} : base::MakeError(r.error());
  };
  // Quotes matter: the oscillator state must be the text "4", while fid must be the number 69. A
  // fraction or a number as large as 1e300 does not fit an integer member, and one wrong member
  // fails the whole answer.
  const Case cases[] = {
      {"auth", true, auth, R"({"banner":"hi","error":""})"},
      {"auth html", false, auth, "<html></html>"},
      {"auth error number", false, auth, R"({"error":401})"},
      {"features", true, features, R"({"features":{"a":{"fid":69,"kts_ref":"x"}},"title":"t"})"},
      {"features fid text", false, features, R"({"features":{"a":{"fid":"69"}}})"},
      {"features list", false, features, R"({"features":[]})"},
      {"ethernet", true, ethernet, R"({"EthernetGeneral":{"hostname":"gm","port":3}})"},
      {"ethernet hostname number", false, ethernet, R"({"EthernetGeneral":{"hostname":5}})"},
      {"osc", true, osc, R"({"status":[{"FidOscillator":{"state":"4"}}]})"},
      {"osc state number", false, osc, R"({"status":[{"FidOscillator":{"state":4}}]})"},
      {"osc status object", false, osc, R"({"status":{"FidOscillator":{}}})"},
      {"ptp enable text", false, ptp, R"({"status":[{"Fid1GbEPtp":{"ptp_enable":"yes"}}]})"},
      {"ptp slaves too big", false, ptp, R"({"status":[{"Fid1GbEPtp":{"connected_slaves":1e300}}]})"},
      {"gnss", true, gnss, R"({"status":[{"FidGpsReference":{"nSats":11}}]})"},
      {"gnss sats real", false, gnss, R"({"status":[{"FidGpsReference":{"nSats":1.5}}]})"},
      {"gnss not json", false, gnss, "{"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body).ok(), c.ok) << c.name;
}

TEST(OroliaPartsTest, EntryPartsFromTheStatuses) {
  // The state and phase error arrive as text and are turned into the integers 4 and -12. The two
  // descriptive texts are joined with a dash.
  const auto osc = OscillatorFrom({"4", "Locked", "OCXO", "Oven", "-12"});
  EXPECT_EQ(osc.State, "Locked");
  EXPECT_EQ(osc.StateID, 4);
  EXPECT_EQ(osc.Description, "OCXO - Oven");
  EXPECT_EQ(osc.PhaseError, -12);
  // Text that is not entirely an integer gives 0: "four" has no digits, and "1.5" is not cut down
  // to 1.
  const auto odd = OscillatorFrom({"four", "", "", "", "1.5"});
  EXPECT_EQ(odd.StateID, 0);
  EXPECT_EQ(odd.PhaseError, 0);

  Fid1GbEPtp s{"0x00:A0:69:01:02:03", "Locked", "on", "off", 5, true};
  auto p = PTPFrom(s);
  // The clock id loses its 0x prefix and colons and is put in lower case, so 0x00:A0:69:01:02:03
  // becomes 00a069010203.
  EXPECT_EQ(p.ClockID, "00a069010203");
  EXPECT_EQ(p.State, "Locked");
  EXPECT_EQ(p.StateID, 1);
  EXPECT_TRUE(p.ServingMulticast);
  EXPECT_FALSE(p.ServingUnicast);
  EXPECT_EQ(p.UnicastClients, 5);
  // Only this flag changes, so the result shows that a disabled port overrides the reported
  // "Locked" text and gives state id 0.
  s.ptp_enable = false;
  p = PTPFrom(s);
  EXPECT_EQ(p.State, "Disabled");
  EXPECT_EQ(p.StateID, 0);

  const auto g = GNSSFrom({"Acme", "GPS", 11});
  EXPECT_EQ(g.Description, "Acme");
  EXPECT_EQ(g.Mode, "GPS");
  EXPECT_EQ(g.SatsInView, 11);
}

class OroliaTest : public ::testing::Test {
 protected:
  // Points the device at the local web app. The password can be replaced to provoke a refused
  // login.
  core::ExternalDevice Config(std::uint16_t port, std::string password = "secret") {
    core::ExternalDevice c;
    c.vendor = "orolia_securesync";
    c.transport = "http";
    c.host = "127.0.0.1";
    c.port = port;
    c.username = "admin";
    c.password = std::move(password);
    return c;
  }
  // The harness environment replaces the clock and collects the entries, and the shared stop
  // source can end the device. A shorter timeout keeps the test of a silent appliance brief.
  std::unique_ptr<OroliaDevice> Make(const core::ExternalDevice& config,
                                     base::Duration timeout = 10 * base::kSecond) {
    OroliaOptions options;
    options.env = harness.Env();
    options.request_timeout = timeout;
    return std::make_unique<OroliaDevice>(stop.get_token(), config, options);
  }
  // Compared as a whole list in some tests, so an additional warning makes them fail too.
  std::vector<std::string> Warnings() const { return logs.Of(kLogger, core::LogLevel::kWarn); }

  const std::string kLogger = "ExternalDevice/orolia_securesync/127.0.0.1";
  LogCapture logs;
  MonitorHarness harness;
  std::stop_source stop;
  ApplianceWebApp app;
};

TEST_F(OroliaTest, OneLoginAndTheSlowPartsEveryFifteenthTickOnVirtualTicks) {
  ASSERT_TRUE(app.Listen());
  auto device = Make(Config(app.Port()));
  std::jthread task([&] { device->Start(); });
  // With 31 ticks, numbered from 0, the slow parts fall on 0, 15 and 30, which shows the interval
  // twice.
  ASSERT_TRUE(harness.Tick(31));
  const auto entries = harness.Entries(31);
  stop.request_stop();
  task.join();

  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(app.Logins(), 1);
  // Attempts are counted apart from successful logins, so a needless second try would show up
  // here.
  EXPECT_EQ(app.LoginAttempts(), 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = entries[i];
    // The name comes from the appliance's Ethernet settings. When those can't be loaded, the uri
    // is the configured host, as the wrong password test shows.
    EXPECT_EQ(e["uri"], "gm1.example.net");
    EXPECT_EQ(e["host"], "127.0.0.1");
    EXPECT_EQ(e["type"], "gm_orolia_securesync");
    ASSERT_TRUE(e.contains("osc"));
    EXPECT_EQ(e["osc"]["state"], "Locked");
    EXPECT_EQ(e["osc"]["state_id"], 4);
    EXPECT_EQ(e["osc"]["offset"], -12);
    EXPECT_EQ(e["osc"]["description"], "OCXO-HQ - Oven Controlled");
    const bool slow = i % 15 == 0;
    // Checks absence as well as presence: on the ticks in between, the parts must be missing, not
    // repeated from the last reading.
    EXPECT_EQ(e.contains("ptp"), slow);
    EXPECT_EQ(e.contains("gnss"), slow);
    if (slow) {
      EXPECT_EQ(e["ptp"]["clockid"], "00a069010203");
      EXPECT_EQ(e["ptp"]["state"], "Locked to GNSS");
      EXPECT_EQ(e["ptp"]["unicast_clients"], 5);
      EXPECT_EQ(e["gnss"]["sats_in_view"], 11);
      EXPECT_EQ(e["gnss"]["mode"], "GPS+Galileo");
    }
  }
  const auto& internals = device->GetInternals();
  EXPECT_EQ(internals.ptpGbFeatureID, "Ptp1GbE_0");  // the first of two in byte order
  EXPECT_EQ(internals.gnssFeatureID, "GpsRef_0");
  EXPECT_EQ(internals.counter, 31);
  EXPECT_TRUE(Warnings().empty());
}

// Calling doPeriodic directly makes each step visible. The first tick logs in. After the sessions
// expire, the second is refused and only clears the login flag, so its entry has no oscillator
// part. The third logs in again before reading and is complete.
TEST_F(OroliaTest, ARefusedStatusBringsANewLoginOnTheNextTick) {
  ASSERT_TRUE(app.Listen());
  auto device = Make(Config(app.Port()));
  device->doPeriodic();
  EXPECT_TRUE(device->State().authenticationCompleted);
  app.ExpireSessions();
  device->doPeriodic();  // the oscillator answers 401
  EXPECT_FALSE(device->State().authenticationCompleted);
  EXPECT_EQ(app.Logins(), 1);
  device->doPeriodic();
  EXPECT_EQ(app.Logins(), 2);
  EXPECT_TRUE(device->State().authenticationCompleted);
  const auto entries = harness.Entries(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[1].contains("osc"));
  EXPECT_TRUE(entries[2].contains("osc"));
}

TEST_F(OroliaTest, DisabledPtpIsStateDisabledAndZero) {
  ASSERT_TRUE(app.Listen());
  app.SetPtpEnable(false);
  auto device = Make(Config(app.Port()));
  device->doPeriodic();
  const auto entries = harness.Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  // The first tick is one that reads PTP, so a single entry is enough.
  EXPECT_EQ(entries[0]["ptp"]["state"], "Disabled");
  EXPECT_EQ(entries[0]["ptp"]["state_id"], 0);
}

TEST_F(OroliaTest, AWrongPasswordWarnsEveryTickAndPublishesEntriesWithoutParts) {
  ASSERT_TRUE(app.Listen());
  auto device = Make(Config(app.Port(), "wrong"));
  for (int i = 0; i < 3; ++i) device->doPeriodic();
  // Exactly one warning per tick: the login is tried again each time, and the other requests
  // refused along with it add no messages.
  EXPECT_EQ(Warnings(), std::vector<std::string>(3, "Authentication error: Invalid username or password\n"));
  const auto entries = harness.Entries(3);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    // The host name was never loaded, so the configured host takes its place.
    EXPECT_EQ(e["uri"], "127.0.0.1");
    EXPECT_FALSE(e.contains("osc") || e.contains("ptp") || e.contains("gnss"));
  }
  // Refused resources are not taken for loaded ones.
  EXPECT_FALSE(device->State().featuresLoaded);
  EXPECT_FALSE(device->State().EthernetServiceLoaded);
}

// A status of 200 is not enough, because a login page can be served with it as well. Without a
// session cookie the login counts as failed, and the warning carries the status code since there
// is no error text to show.
TEST_F(OroliaTest, AnHtmlLoginPageWithoutACookieIsNotALogin) {
  ASSERT_TRUE(app.Listen());
  app.SetHtmlLoginPage(true);
  auto device = Make(Config(app.Port()));
  device->doPeriodic();
  EXPECT_FALSE(device->State().authenticationCompleted);
  ASSERT_FALSE(Warnings().empty());
  EXPECT_EQ(Warnings()[0], "Authentication error: 200\n");
}

// An empty list is a valid answer without data. The parts are left out instead of being published
// with zeros, and unlike a 401 it does not end the login.
TEST_F(OroliaTest, EmptyStatusListsLeaveThePartsOut) {
  ASSERT_TRUE(app.Listen());
  app.SetEmptyStatus(true);
  auto device = Make(Config(app.Port()));
  device->doPeriodic();
  device->doPeriodic();
  const auto entries = harness.Entries(2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].contains("osc") || entries[0].contains("ptp") || entries[0].contains("gnss"));
  EXPECT_TRUE(device->State().authenticationCompleted);
}

TEST_F(OroliaTest, AnUnreachableApplianceStillGivesAnEntryEachTick) {
  std::uint16_t port;
  {
    // Borrows a free port from a short-lived web app. Once the block ends nothing listens there,
    // so connections are refused.
    ApplianceWebApp probe;
    ASSERT_TRUE(probe.Listen());
    port = probe.Port();
  }
  auto device = Make(Config(port));
  device->doPeriodic();
  device->doPeriodic();
  const auto entries = harness.Entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The whole entry is compared, so no part or other member may appear beside these four.
  EXPECT_EQ(entries[0], (nlohmann::json{{"uri", "127.0.0.1"},
                                        {"host", "127.0.0.1"},
                                        {"type", "gm_orolia_securesync"},
                                        {"displayname", "127.0.0.1 (127.0.0.1)"}}));
  const auto w = Warnings();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(w.size(), 8u);  // login, features, oscillator, PTP, GNSS; then login, features, oscillator
  EXPECT_EQ(w[0].rfind("Couldn't POST authURL: Post \"" + base + "/users/login.json\": ", 0), 0u) << w[0];
  EXPECT_EQ(w[1].rfind("Couldn't POST features URL: Get \"" + base + "/Features.json\": ", 0), 0u) << w[1];
  EXPECT_EQ(w[2].rfind("Couldn't GET oscillators status URL: ", 0), 0u) << w[2];
  // The double slash comes from an empty feature id: the feature list could not be loaded, yet the
  // status request is still made.
  EXPECT_EQ(w[3].rfind("Couldn't GET PTPGbStatus URL: Get \"" + base + "/Features/status//status.json\"", 0), 0u)
      << w[3];
  EXPECT_EQ(w[4].rfind("Get \"" + base + "/Features/status//status.json\"", 0), 0u) << w[4];
  // libcurl names how long the refused connect took ("after 2 ms"), which
  // differs from one tick to the next.
  const auto untimed = [](const std::string& text) {
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  // Entry 5 is the login warning of the second tick, which has to match the first one apart from
  // the time.
  EXPECT_EQ(untimed(w[5]), untimed(w[0]));
}

TEST_F(OroliaTest, ASilentApplianceCostsEachRequestItsLimitAndDoneEndsThePoller) {
  ASSERT_TRUE(app.Listen());
  app.SetSilent(true);
  {
    auto device = Make(Config(app.Port()), 300 * base::kMillisecond);
    const auto start = std::chrono::steady_clock::now();
    device->doPeriodic();  // login, features, Ethernet, oscillator, PTP, GNSS
    const auto took = std::chrono::steady_clock::now() - start;
    // The requests run one after another, so six limits of 300 ms add up to about 1.8 s. The lower
    // bound allows 10 ms of timer tolerance for each, and the upper bound is wide enough for a
    // busy machine.
    EXPECT_GE(took, 6 * 290ms);
    EXPECT_LT(took, 6 * 1000ms);
    EXPECT_EQ(Warnings().size(), 5u);  // the Ethernet settings fail quietly
  }
  auto device = Make(Config(app.Port()));  // the 10 s default
  std::jthread task([&] { device->Start(); });
  // The device has to be asleep before the clock moves, otherwise it could start its sleep after
  // the advance and wait for a second that never comes.
  ASSERT_TRUE(harness.time.WaitForSleepers(1));
  harness.time.Advance(base::kSecond);
  // Targets still holds the six requests of the first device, so a seventh means that the second
  // device's login is now waiting for an answer.
  ASSERT_TRUE(testing::WaitFor([&] { return app.Targets().size() == 7; }));  // six before, then the login
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  task.join();
  // With a limit of 10 s, ending within one second shows that the stop breaks off the waiting
  // request instead of letting it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// With port 0 the URL carries no port, which leaves the choice to the scheme, while 8443 is
// appended. The devices here are built with an empty stop token and are not started.
TEST(OroliaSetupTest, PortZeroLeavesThePortToTheScheme) {
  core::ExternalDevice c;
  c.vendor = "orolia_securesync";
  c.transport = "https";
  c.host = "gm.example.net";
  EXPECT_EQ(OroliaDevice({}, c).BaseURL(), "https://gm.example.net");
  c.port = 8443;
  EXPECT_EQ(OroliaDevice({}, c).BaseURL(), "https://gm.example.net:8443");
  EXPECT_EQ(OroliaOptions{}.request_timeout, 10 * base::kSecond);
}

}  // namespace
}  // namespace velkarin::devices::orolia
