// The agent monitoring a switch stand-in over HTTP, with events in a file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/rfc3339.h"
#include "eapi_switch/eapi_switch.h"
#include "fixtures/serial/pty_pair.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Seen {
  std::vector<json> entries;        // clock_sync.external_device bodies
  std::vector<std::int64_t> entry_ns;  // their @timestamp, Unix nanoseconds
  std::vector<std::string> warnings;  // warning log messages
  std::vector<std::string> infos;
};

Seen ReadEvents(const std::string& path) {
  Seen seen;
  for (const auto& line : Lines(ReadFile(path))) {
    auto doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("clock_sync")) continue;
    const auto& cs = doc["clock_sync"];
    if (cs.contains("external_device")) {
      seen.entries.push_back(cs["external_device"]);
      const auto stamp = base::ParseRFC3339(doc.value("@timestamp", ""));
      seen.entry_ns.push_back(stamp.ok() ? stamp->time.UnixNanos() : 0);
    }
    if (cs.contains("host") && cs["host"].contains("log")) {
      const auto& log = cs["host"]["log"];
      if (log.value("level", "") == "warning") seen.warnings.push_back(log.value("msg", ""));
      if (log.value("level", "") == "info") seen.infos.push_back(log.value("msg", ""));
    }
  }
  return seen;
}

// Reads the events again until `done` holds of them or the time is up.
Seen AwaitEvents(const std::string& path, std::chrono::seconds timeout, const std::function<bool(const Seen&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Seen seen = ReadEvents(path);
  while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    seen = ReadEvents(path);
  }
  return seen;
}

// The seconds between consecutive entries, by their own timestamps.
std::vector<double> EntryIntervals(const Seen& seen) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < seen.entry_ns.size(); ++i) {
    gaps.push_back(static_cast<double>(seen.entry_ns[i] - seen.entry_ns[i - 1]) * 1e-9);
  }
  return gaps;
}

TEST(ExternalDevices, SwitchEntriesEverySecondStopWhileItIsDownAndResume) {
  fixtures::EapiSwitch sw;
  ASSERT_TRUE(sw.ListenHttp());
  const std::uint16_t port = sw.Port();
  sw.ExpectCredentials("ops", "p@ss:w/rd");

  TempDir dir;
  dir.Write("velkarin.yml",
            "output.file:\n  path: " + dir.File("events") +
                "\n  filename: velkarin\n"
                "clock_sync:\n"
                "  external_devices:\n"
                "    - vendor: arista_eos\n"
                "      host: 127.0.0.1\n"
                "      transport: http\n"
                "      port: " + std::to_string(port) +
                "\n      username: ops\n"
                "      password: \"p@ss:w/rd\"\n",
            0600);
  const std::string events = dir.File("events") + "/velkarin";
  Process agent({VELKARIN_BINARY, {"--path.home", dir.path(), "-e", "--clock", "simulated"}, dir.path(), {}, {}});
  sw.ExpectId(std::to_string(agent.pid()));

  // A sanitized agent's start on a busy machine takes some seconds; the
  // cadence is then read from the entries' own timestamps.
  constexpr std::size_t kFirst = 4;
  Seen up = AwaitEvents(events, 60s, [](const Seen& s) { return s.entries.size() >= kFirst; });
  ASSERT_GE(up.entries.size(), kFirst) << agent.Stderr();
  up.entries.resize(kFirst);
  up.entry_ns.resize(kFirst);
  const auto gaps = EntryIntervals(up);
  const double mean = static_cast<double>(up.entry_ns.back() - up.entry_ns.front()) * 1e-9 / (kFirst - 1);
  // One poll a second, a late one dropped as a ticker drops a tick: one
  // dropped tick in three on a loaded machine still passes.
  EXPECT_GE(mean, 0.8) << ::testing::PrintToString(gaps);
  EXPECT_LE(mean, 1.4) << ::testing::PrintToString(gaps);
  const json& e = up.entries.front();
  EXPECT_EQ(e["clockid"], "001C73fffe000001");
  EXPECT_EQ(e["gm_clockid"], "001c73fffe000002");
  EXPECT_EQ(e["displayname"], "sw1 (127.0.0.1)");
  EXPECT_EQ(e["uri"], "sw1");
  EXPECT_EQ(e["type"], "arista_eos");
  EXPECT_EQ(e["protocol"], "ptp-boundary");
  EXPECT_EQ(e["offset"], -12);
  EXPECT_EQ(e["ports"], (json{{"Ethernet1", "psSlave"}, {"Ethernet2", "psMaster"}}));
  EXPECT_NE(std::find(up.infos.begin(), up.infos.end(), "[ClockSync/Controller]: Started External Devices Controller"),
            up.infos.end());
  for (const auto& call : sw.Calls()) EXPECT_TRUE(call.problems.empty()) << ::testing::PrintToString(call.problems);

  sw.Stop();
  const std::size_t at_stop = ReadEvents(events).entries.size();
  Seen down = AwaitEvents(events, 20s, [](const Seen& s) { return !s.warnings.empty(); });
  ASSERT_EQ(down.warnings.size(), 1u) << ::testing::PrintToString(down.warnings) << agent.Stderr();
  EXPECT_EQ(down.warnings[0].rfind("[ExternalDevice/arista_eos/127.0.0.1]: eapi call to 127.0.0.1 failed: ", 0), 0u)
      << down.warnings[0];
  EXPECT_EQ(down.warnings[0].find("p@ss"), std::string::npos);
  // Down for three more polls after the first that failed: none of them
  // gives an entry, nor another warning.
  std::this_thread::sleep_for(3s);
  down = ReadEvents(events);
  EXPECT_LE(down.entries.size(), at_stop + 1);  // one may have been on its way
  EXPECT_EQ(down.warnings.size(), 1u) << ::testing::PrintToString(down.warnings);

  fixtures::EapiSwitch back;
  ASSERT_TRUE(back.ListenHttp(port));
  const Seen again =
      AwaitEvents(events, 20s, [&](const Seen& s) { return s.entries.size() >= down.entries.size() + 2; });
  EXPECT_GE(again.entries.size(), down.entries.size() + 2);
  EXPECT_EQ(again.warnings.size(), 1u);

  auto stopped = agent.SignalAndWait(SIGINT, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();
  EXPECT_LT(stopped.took, 2s);
}

// A time card's sensor on a real port but behind an interface without a
// PHC, and one whose port is missing: one Error line each and nothing else.
TEST(ExternalDevices, TemperatureSensorsWithoutAPhcOrAPortAreLeftOutWithOneLine) {
  fixtures::PtyPair pty;
  ASSERT_FALSE(pty.slave_path.empty());
  TempDir dir;
  dir.Write("velkarin.yml",
            "output.file:\n  path: " + dir.File("events") +
                "\n  filename: velkarin\n"
                "clock_sync:\n"
                "  external_devices:\n"
                "    - vendor: ocptap_temperature_sensor_v1\n"
                "      device: " + pty.slave_path + "\n"
                "      baud: 115200\n"
                "      interface: lo\n"
                "    - vendor: ocptap_temperature_sensor_v1\n"
                "      device: /dev/velkarin-no-port\n"
                "      baud: 9600\n"
                "      interface: lo\n",
            0600);
  Process agent({VELKARIN_BINARY, {"--path.home", dir.path(), "-e", "--clock", "simulated"}, dir.path(), {}, {}});
  ASSERT_TRUE(agent.WaitForOutput("Started External Devices Controller", 20s)) << agent.Stderr();
  std::this_thread::sleep_for(1500ms);
  auto stopped = agent.SignalAndWait(SIGINT, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << agent.Stderr();

  std::vector<std::string> lines;
  json errors = json::array();
  for (const auto& line : Lines(ReadFile(dir.File("events") + "/velkarin"))) {
    auto doc = json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("clock_sync")) continue;
    EXPECT_FALSE(doc["clock_sync"].contains("external_device"));
    if (!doc["clock_sync"].contains("host") || !doc["clock_sync"]["host"].contains("log")) continue;
    const std::string msg = doc["clock_sync"]["host"]["log"].value("msg", "");
    if (msg.rfind("[ExternalDevice/", 0) == 0) {
      lines.push_back(msg);
      EXPECT_EQ(doc["clock_sync"]["host"]["log"]["level"], "error");
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[ExternalDevice/ocptap_temperature_sensor_v1/" + pty.slave_path +
                           "/lo]: Unable to find PHC for interface lo",
                       "[ExternalDevice/ocptap_temperature_sensor_v1//dev/velkarin-no-port/lo]: Unable to open "
                       "serial port /dev/velkarin-no-port at 9600 baud"}));
}

}  // namespace
}  // namespace velkarin::integration
