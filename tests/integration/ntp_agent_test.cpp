// The agent as a whole process with NTP sources: steering its simulated
// clock from chronyd, measuring only with monitor_only, and serving the
// time it took from one chronyd to another. The true offset of the
// simulated clock comes from its --clock.trace file. Each test moves its
// process into a network namespace of its own; the agent and the chronyd
// processes it starts share it (or one it makes beside it). chronyd runs
// with -x, the agent on --clock simulated: no clock of this host moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "base/go_duration.h"
#include "fixtures/ntp_netns.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using ntp::testing::EnterOwnNetworkNamespace;

bool Have(const char* program) { return ::access(program, X_OK) == 0; }

struct TraceLine {
  std::int64_t true_ns = 0;
  std::int64_t offset_ns = 0;
  double frequency_ppb = 0;
};

std::vector<TraceLine> ReadTrace(const std::string& path) {
  std::vector<TraceLine> out;
  for (const auto& line : Lines(ReadFile(path))) {
    std::istringstream in(line);
    TraceLine t;
    if (in >> t.true_ns >> t.offset_ns >> t.frequency_ppb) out.push_back(t);
  }
  return out;
}

struct TsLine {
  std::string source;
  base::Duration offset{};
  bool monitor = false;
};

std::vector<TsLine> ReadTs(const std::string& out) {
  std::vector<TsLine> lines;
  for (const auto& line : Lines(out)) {
    if (line.rfind("ts,", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ',');) f.push_back(part);
    if (f.size() != 8) continue;
    auto offset = base::ParseDuration(f[4]);
    if (!offset) continue;
    lines.push_back({f[2], *offset, f[7] == "true"});
  }
  return lines;
}

std::string ChronydServerConf(const TempDir& dir, const std::string& address, const std::string& name) {
  return "port 123\nbindaddress " + address + "\nallow all\nlocal stratum 8\ncmdport 0\n" + "pidfile " +
         dir.File(name + ".pid") + "\ndriftfile " + dir.File(name + ".drift") + "\n";
}

std::string AgentConf(const std::string& ip, const std::string& extra) {
  return "clock_sync:\n  adjust_clock: true\n  primary_clocks:\n    - protocol: ntp\n      ip: " + ip +
         "\n      interface: lo\n      pollinterval: 1s\n" + extra + "output.console:\n  enabled: true\n";
}

Process StartAgent(const TempDir& dir) {
  return Process({VELKARIN_BINARY,
                  {"--path.home", dir.path(), "-e", "--clock", "simulated", "--clock.offset=50ms", "--clock.drift=20ppm",
                   "--clock.trace=" + dir.File("trace.txt")},
                  dir.path(),
                  {},
                  {}});
}

// Waits until the true offset has stayed within `limit` for `hold`; the
// time it took, or nothing by `bound`.
std::optional<std::chrono::seconds> AwaitLock(const std::string& trace, std::int64_t limit_ns,
                                              std::chrono::seconds hold, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1s);
    const auto lines = ReadTrace(trace);
    if (lines.empty()) continue;
    // The run of lines within the limit at the end of the trace.
    std::size_t first = lines.size();
    while (first > 0 && std::llabs(lines[first - 1].offset_ns) <= limit_ns) --first;
    if (first == lines.size()) continue;
    const auto held = std::chrono::nanoseconds(lines.back().true_ns - lines[first].true_ns);
    if (held >= hold) {
      return std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::nanoseconds(lines[first].true_ns - lines.front().true_ns));
    }
  }
  return std::nullopt;
}

TEST(NtpAgent, SteersItsClockToWithin1msOfChronydAndStaysThere) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  TempDir dir;
  dir.Write("chrony.conf", ChronydServerConf(dir, "127.0.0.1", "a"));
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  dir.Write("velkarin.yml", AgentConf("127.0.0.1", ""));
  Process agent = StartAgent(dir);
  // Bounded below the test's own time limit.
  const auto locked = AwaitLock(dir.File("trace.txt"), 1'000'000, 30s, 250s);
  ASSERT_TRUE(locked.has_value()) << agent.Stderr().substr(0, 4000);
  std::printf("locked within 1 ms after %llds\n", static_cast<long long>(locked->count()));
  EXPECT_FALSE(ReadTs(agent.Stdout()).empty());
}

TEST(NtpAgent, MonitorOnlyMeasuresTheOffsetAndNeverAdjusts) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  TempDir dir;
  dir.Write("chrony.conf", ChronydServerConf(dir, "127.0.0.1", "a"));
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  dir.Write("velkarin.yml", AgentConf("127.0.0.1", "      monitor_only: true\n"));
  Process agent = StartAgent(dir);
  std::vector<TsLine> ts;
  for (int i = 0; i < 60 && ts.size() < 8; ++i) {
    std::this_thread::sleep_for(500ms);
    ts = ReadTs(agent.Stdout());
  }
  ASSERT_GE(ts.size(), 8u) << agent.Stdout().substr(0, 4000) << agent.Stderr().substr(0, 4000);
  for (const auto& t : ts) {
    EXPECT_EQ(t.source, "ntp:127.0.0.1");
    EXPECT_TRUE(t.monitor);
    // 50 ms ahead, drifting 20 ppm for a few seconds.
    EXPECT_NEAR(static_cast<double>(t.offset.count()), -50e6, 2e6);
  }
  EXPECT_EQ(agent.Stdout().find("\nadj,"), std::string::npos);
  const auto trace = ReadTrace(dir.File("trace.txt"));
  ASSERT_FALSE(trace.empty());
  for (const auto& t : trace) EXPECT_NEAR(t.frequency_ppb, 20'000, 1) << "the clock was adjusted";
}

}  // namespace
}  // namespace velkarin::integration
