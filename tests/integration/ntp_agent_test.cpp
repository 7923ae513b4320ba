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

#include <fmt/format.h>

#include "base/go_duration.h"
#include "fixtures/ntp_netns.h"
#include "support/chronyd.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using ntp::testing::EnterOwnNetworkNamespace;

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
  base::Duration delay{};  // half the exchange's round trip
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
    auto delay = base::ParseDuration(f[5]);
    if (!offset || !delay) continue;
    lines.push_back({f[2], *offset, *delay, f[7] == "true"});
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

// The agent's simulated clock starts `offset` ahead and drifts 20 ppm.
Process StartDriftingAgent(const TempDir& dir, const std::string& offset = "50ms") {
  return Process({VELKARIN_BINARY,
                  {"--path.home", dir.path(), "-e", "--clock", "simulated", "--clock.offset=" + offset,
                   "--clock.drift=20ppm", "--clock.trace=" + dir.File("trace.txt")},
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

// The true offsets of the trace's last `n` lines, in microseconds, for a
// failure to show what the clock did.
std::string LastOffsets(const std::string& trace, std::size_t n) {
  const auto lines = ReadTrace(trace);
  std::string text = fmt::format("{} trace lines; last true offsets (us):", lines.size());
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    text += fmt::format(" {:.0f}", static_cast<double>(lines[i].offset_ns) / 1e3);
  }
  return text + "\n";
}

TEST(NtpAgent, SteersItsClockToWithin1msOfChronydAndStaysThere) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  TempDir dir;
  dir.Write("chrony.conf", ChronydServerConf(dir, "127.0.0.1", "a"));
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  dir.Write("velkarin.yml", AgentConf("127.0.0.1", ""));
  Process agent = StartDriftingAgent(dir);
  // Bounded below the test's own time limit.
  const auto locked = AwaitLock(dir.File("trace.txt"), 1'000'000, 30s, 250s);
  ASSERT_TRUE(locked.has_value()) << LastOffsets(dir.File("trace.txt"), 60) << agent.Stderr().substr(0, 4000);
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
  Process agent = StartDriftingAgent(dir);
  std::vector<TsLine> ts;
  for (int i = 0; i < 60 && ts.size() < 8; ++i) {
    std::this_thread::sleep_for(500ms);
    ts = ReadTs(agent.Stdout());
  }
  ASSERT_GE(ts.size(), 8u) << agent.Stdout().substr(0, 4000) << agent.Stderr().substr(0, 4000);
  for (const auto& t : ts) {
    EXPECT_EQ(t.source, "ntp:127.0.0.1");
    EXPECT_TRUE(t.monitor);
    // 50 ms ahead at the start, drifting 20 ppm (2 ms in the 100 s the
    // start and the polls take at most); a single sample is off by at most
    // half its round trip, which a loaded machine stretches to milliseconds.
    EXPECT_NEAR(static_cast<double>(t.offset.count()), -50e6, static_cast<double>(t.delay.count()) + 2e6)
        << "delay " << t.delay.count() << " ns";
  }
  EXPECT_EQ(agent.Stdout().find("\nadj,"), std::string::npos);
  const auto trace = ReadTrace(dir.File("trace.txt"));
  ASSERT_FALSE(trace.empty());
  for (const auto& t : trace) EXPECT_NEAR(t.frequency_ppb, 20'000, 1) << "the clock was adjusted";
}

// A named network namespace beside the test's own, joined to it by a veth
// pair: 10.201.N.1 on its side, 10.201.N.2 on ours. Removed at the end.
class PeerNamespace {
 public:
  PeerNamespace() {
    const std::string pid = std::to_string(::getpid());
    const int n = static_cast<int>(::getpid() % 250) + 1;
    name_ = "velk-ntp-" + pid;
    ours_ = "vn" + pid;
    theirs_ = "vp" + pid;
    peer_address_ = fmt::format("10.201.{}.1", n);
    our_address_ = fmt::format("10.201.{}.2", n);
    ok_ = Ip({"netns", "add", name_}) && Ip({"link", "add", ours_, "type", "veth", "peer", "name", theirs_}) &&
          Ip({"link", "set", theirs_, "netns", name_}) && Ip({"addr", "add", our_address_ + "/24", "dev", ours_}) &&
          Ip({"link", "set", ours_, "up"}) && InPeer({"ip", "addr", "add", peer_address_ + "/24", "dev", theirs_}) &&
          InPeer({"ip", "link", "set", theirs_, "up"}) && InPeer({"ip", "link", "set", "lo", "up"});
  }
  ~PeerNamespace() { Ip({"netns", "del", name_}); }

  bool ok() const { return ok_; }
  const std::string& OurInterface() const { return ours_; }
  const std::string& PeerAddress() const { return peer_address_; }
  const std::string& OurAddress() const { return our_address_; }
  // A program run inside the peer namespace.
  ProcessOptions Run(const std::string& program, std::vector<std::string> args, const std::string& dir) const {
    std::vector<std::string> all = {"netns", "exec", name_, program};
    all.insert(all.end(), args.begin(), args.end());
    return {"/usr/sbin/ip", all, dir, {}, {}};
  }

 private:
  static bool Ip(std::vector<std::string> args) { return RunToEnd({"/usr/sbin/ip", std::move(args), "", {}, {}}).status == 0; }
  bool InPeer(std::vector<std::string> args) const {
    std::vector<std::string> all = {"netns", "exec", name_};
    all.insert(all.end(), args.begin(), args.end());
    return RunToEnd({"/usr/sbin/ip", all, "", {}, {}}).status == 0;
  }

  std::string name_, ours_, theirs_, peer_address_, our_address_;
  bool ok_ = false;
};

std::string HexOf(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}", a, b, c, d);
}

TEST(NtpAgent, ServesTheTimeItTookFromOneChronydToAnother) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  PeerNamespace peer;
  ASSERT_TRUE(peer.ok());
  TempDir dir;
  // chronyd A serves the agent; the agent serves chronyd B. Both chronyd
  // run beside the agent, so B reaches the agent over the veth pair, the
  // interface the agent's server is bound to.
  dir.Write("a.conf", ChronydServerConf(dir, peer.PeerAddress(), "a"));
  Process a(peer.Run("/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("a.conf")}, dir.path()));
  dir.Write("velkarin.yml", "clock_sync:\n  adjust_clock: true\n  primary_clocks:\n    - protocol: ntp\n      ip: " +
                                peer.PeerAddress() + "\n      interface: " + peer.OurInterface() +
                                "\n      pollinterval: 1s\n      serve_unicast: true\n"
                                "output.console:\n  enabled: true\n");
  // Locked first, so B meets a server with time. Steering in from 50 ms is
  // the test above; from 10 ms the clock locks without overshooting the
  // 1 ms and this test is done in a quarter of the time.
  Process agent = StartDriftingAgent(dir, "10ms");
  ASSERT_TRUE(AwaitLock(dir.File("trace.txt"), 1'000'000, 10s, 250s).has_value())
      << LastOffsets(dir.File("trace.txt"), 60) << agent.Stderr().substr(0, 4000);

  dir.Write("b.conf", "port 0\ncmdport 0\nserver " + peer.OurAddress() + " iburst minpoll -4 maxpoll -4\nlogdir " +
                          dir.path() + "\nlog rawmeasurements\npidfile " + dir.File("b.pid") + "\ndriftfile " +
                          dir.File("b.drift") + "\n");
  Process b(peer.Run("/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("b.conf")}, dir.path()));
  std::vector<Measurement> m;
  for (int i = 0; i < 100 && m.size() < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    m = ReadMeasurements(dir.File("measurements.log"));
  }
  ASSERT_GE(m.size(), 3u) << b.Stderr();
  const auto trace = ReadTrace(dir.File("trace.txt"));
  ASSERT_FALSE(trace.empty());
  for (const auto& x : m) {
    EXPECT_EQ(x.stratum, 2);
    EXPECT_EQ(x.refid, HexOf(peer.PeerAddress()));
    EXPECT_EQ(x.tests1 + x.tests2 + x.tests3, "1111111111");
  }
  // B's first measurements, before its own first update, against the
  // agent's true offset: chronyd logs a server ahead of it as positive.
  std::vector<double> burst = {m[0].offset, m[1].offset, m[2].offset};
  std::sort(burst.begin(), burst.end());
  EXPECT_NEAR(burst[1], static_cast<double>(trace.back().offset_ns) * 1e-9, 2e-3)
      << ReadFile(dir.File("measurements.log"));
}

}  // namespace
}  // namespace velkarin::integration
