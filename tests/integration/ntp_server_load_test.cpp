// The agent's NTP server at the ceiling of the NTP load generator while a
// chronyd client (-x, only measuring) polls it 16 times a second over a
// veth pair: what chronyd measures of the agent's clock under the load
// stays where it was idle. Every request is timed by its kernel receive
// stamp and every reply's transmit time is read just before its group of
// replies goes, so queueing behind the load moves neither. The agent
// measures a chronyd server beside the client without adjusting its clock
// (a server answers as unsynchronised until its servo has a source), so
// its simulated clock keeps its set offset and no drift; chronyd never
// moves any clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "../bench/ntp_load/load_generator.h"
#include "fixtures/netns_thread.h"
#include "support/ntp_rig.h"

namespace velkarin::integration::ntp_server_load_test {

using namespace std::chrono_literals;

// Samples per window: one second of chronyd's polls.
constexpr std::size_t kWindow = 16;
// What the code promises: the kernel stamps both ends, and a reply's
// transmit time precedes its departure only by the replies of its group
// sent ahead of it (a few microseconds each, tens under the sanitizers).
constexpr double kBoundNs = 50'000;

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// chronyd's measured offsets (ns) from line `from` on.
std::vector<double> OffsetsSince(const std::string& log, std::size_t from) {
  const auto all = MeasuredOffsets(log);
  std::vector<double> out;
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].value * 1e9);
  return out;
}

// Waits until the log holds `n` measurements past `from`; false by the deadline.
bool AwaitOffsets(const std::string& log, std::size_t from, std::size_t n, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (MeasuredOffsets(log).size() >= from + n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Waits until chronyd's last measurement is of a synchronised server.
bool AwaitSynchronised(const std::string& log, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    const auto all = ReadMeasurements(log);
    if (!all.empty() && all.back().stratum == 2) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The generator's run from inside the named namespace: its sockets are
// made by threads that inherit the namespace of the one that starts them.
bench::LoadResult LoadFrom(const std::string& ns, const bench::LoadOptions& options) {
  bench::LoadResult result;
  EXPECT_TRUE(fixtures::RunInNamespace(ns, [&] { result = bench::RunLoad(options, 1.0); })) << "cannot enter " << ns;
  return result;
}

TEST(NtpServerLoad, ChronydMeasuresTheAgentUnderLoadAsIdle) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  PtpNetwork net;
  NtpNodes nodes(net, "l");
  const TempDir& dir = net.Dir();
  dir.Write("reference.conf", ChronydServerConfig(dir, kNtpClientAddress, "reference"));
  net.Start(nodes.client, Chronyd(dir, "reference.conf"));
  net.AgentWith(nodes.server, "agent",
                fmt::format("clock_sync:\n  adjust_clock: false\n  primary_clocks:\n    - protocol: ntp\n      ip: {}\n"
                            "      interface: eth0\n      pollinterval: 1s\n      serve_unicast: true\n",
                            kNtpClientAddress),
                {"--clock.offset=200us"});
  dir.Write("client.conf", ChronydClientConfig(dir, "client", kNtpServerAddress, -4, ChronydRole::kMeasures));
  Process& chronyd = net.Start(nodes.client, Chronyd(dir, "client.conf"));
  const std::string log = dir.File("client/measurements.log");

  // The agent answers 15 s after its start, as stratum 2 once its servo
  // has used the reference; then 4 s of idle polls.
  ASSERT_TRUE(AwaitSynchronised(log, 60s)) << chronyd.Stderr() << ReadFile(log);
  const std::size_t idle_from = MeasuredOffsets(log).size();
  ASSERT_TRUE(AwaitOffsets(log, idle_from, 4 * kWindow, 30s)) << ReadFile(log);
  const double idle = MedianOf(OffsetsSince(log, idle_from));

  const std::size_t load_from = MeasuredOffsets(log).size();
  bench::LoadOptions load;
  load.host = kNtpServerAddress;
  load.threads = 2;
  load.seconds = 8;
  const bench::LoadResult r = LoadFrom(nodes.client, load);
  const auto loaded = OffsetsSince(log, load_from);
  std::string windows;
  std::size_t outside = 0;
  for (std::size_t from = 0; from + kWindow <= loaded.size(); from += kWindow) {
    const double m = MedianOf(std::vector<double>(loaded.begin() + static_cast<std::ptrdiff_t>(from),
                                                  loaded.begin() + static_cast<std::ptrdiff_t>(from + kWindow)));
    windows += fmt::format(" {:.1f}", (m - idle) / 1e3);
    if (std::abs(m - idle) > kBoundNs) ++outside;
  }
  const std::string figures =
      fmt::format("load {:.0f} replies/s (bad {}, lost {}); idle offset {:.1f} us; each second's median under load "
                  "less the idle one (us):{}",
                  r.Rate(), r.bad, r.lost, idle / 1e3, windows);
  std::printf("%s\n", figures.c_str());
  EXPECT_GT(r.good, 0u) << figures;
  // 9 s of load at 16 polls a second; a poll lost now and then is chronyd's.
  EXPECT_GE(loaded.size(), 6 * kWindow) << figures;
  EXPECT_EQ(outside, 0u) << figures;
}

}  // namespace velkarin::integration::ntp_server_load_test
