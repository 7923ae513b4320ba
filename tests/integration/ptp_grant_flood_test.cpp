// A flood of unicast REQUESTs against a whole agent serving unicast with
// the defaults: many port identities from one address, each asking for
// Sync, Announce and Delay_Resp at interval 0 for 0xFFFFFFFF s. The agent
// holds a bounded number of port identities, so its memory stays bounded,
// and the ptp4l unicast client it already served goes on being served.
//
// The agent holds kHeldIdentities here, not its default bound: how many
// clients a master side can serve at once is a matter of its speed, which
// bench_ptp_master_capacity shows. (A sanitized agent serving the default
// 16384 identities three datagrams a second takes two whole cores, so on a
// shared machine the test would measure the machine.) The flood names
// eight times as many identities as are held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ptp_bad_peer.h"
#include "fixtures/ptp_netns.h"
#include "support/process.h"
#include "support/ptp_master_harness.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFloodAgentIP = "192.0.2.1";
constexpr const char* kFlooderIP = "192.0.2.3";
// 5000 REQUESTs a second for 20 s name 33333 port identities.
constexpr int kFloodRate = 5000;
constexpr auto kFloodTime = 20s;
// An idle agent holds about 20 MB; the flood may leave it no more than
// 64 MB. (The sanitizer build idles far higher, at about 190 MB, so the
// bound is on what the flood adds.)
constexpr std::int64_t kGrowthBoundKiB = (64 - 20) * 1024;
constexpr int kHeldIdentities = 4096;

// The agent's resident set, in KiB; 0 when it cannot be read.
std::int64_t RssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// REQUEST_UNICAST_TRANSMISSION at interval 0 for 0xFFFFFFFF s from new
// port identities, for Sync, Announce and Delay_Resp in turn: as many as
// the flood sends.
std::vector<ScriptedDatagram> FloodScript(int count) {
  static constexpr std::uint8_t kTypes[] = {0, 11, 9};
  std::vector<ScriptedDatagram> script;
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i / 3);
    WireHeader h;
    h.source = {{0x0A, 0xF1, 0x00, 0xFF, 0xFE, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n)},
                1};
    h.sequence = static_cast<std::uint16_t>(i);
    h.flags0 = 0x04;
    WireWriter body;
    body.U8(static_cast<std::uint8_t>(kTypes[i % 3] << 4)).U8(0).U32(0xFFFFFFFF);
    script.push_back({"", 320, WireSignalling(h, AllPortsWire(), {{0x0004, 6, body.Take()}})});
  }
  return script;
}

// The monotonic stamps (s) of ptp4l's "master offset" lines: one for each
// Sync it took from its master.
std::vector<double> OffsetStamps(const std::string& out) {
  static const std::regex line(R"(^ptp4l\[([0-9]+\.[0-9]+)\]: master offset)");
  std::vector<double> stamps;
  for (const auto& l : Lines(out)) {
    std::smatch m;
    if (std::regex_search(l, m, line)) stamps.push_back(std::stod(m[1]));
  }
  return stamps;
}

std::size_t CountFrom(const std::vector<double>& stamps, double from, double to) {
  std::size_t n = 0;
  for (double s : stamps) n += s >= from && s < to;
  return n;
}

// The sanitizer build keeps freed memory in quarantine (256 MB by default),
// which a flood of datagrams fills whatever the agent holds; the agent gets
// a small one, so its resident set shows what it keeps.
class SmallQuarantine {
 public:
  SmallQuarantine() {
    const char* old = std::getenv("ASAN_OPTIONS");
    if (old != nullptr) old_ = old;
    const std::string small = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    setenv("ASAN_OPTIONS", (old_.empty() ? small : old_ + ":" + small).c_str(), 1);
  }
  ~SmallQuarantine() {
    if (old_.empty()) {
      unsetenv("ASAN_OPTIONS");
    } else {
      setenv("ASAN_OPTIONS", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(PtpGrantFlood, BoundedMemoryAndTheUnicastClientStillServed) {
  PtpNetwork net;
  const std::string agent_ns = net.AddNode("gfa", 1);
  const std::string client_ns = net.AddNode("gfc", 2);
  const std::string flood_ns = net.AddNode("gff", 3);
  Process* agent = nullptr;
  {
    SmallQuarantine quarantine;
    agent = &net.Agent(agent_ns, "agent",
                       fmt::format("clock_sync:\n"
                                   "  primary_clocks:\n"
                                   "    - protocol: ptp\n"
                                   "      domain: 0\n"
                                   "      server_only: true\n"
                                   "      serve_unicast: true\n"
                                   "      max_unicast_subscribers: {}\n",
                                   kHeldIdentities));
  }
  Process& client = net.Ptp4l(client_ns, "client",
                              fmt::format("slaveOnly 1\n[unicast_master_table]\ntable_id 1\nlogQueryInterval 2\n"
                                          "UDPv4 {}\n[eth0]\nunicast_master_table 1\n",
                                          kFloodAgentIP));
  // Served: ptp4l takes Syncs from the agent, at the pace it then keeps.
  const auto served_deadline = std::chrono::steady_clock::now() + 60s;
  while (OffsetStamps(client.Stdout()).size() < 4 && std::chrono::steady_clock::now() < served_deadline) {
    std::this_thread::sleep_for(200ms);
  }
  const auto served = OffsetStamps(client.Stdout());
  ASSERT_GE(served.size(), 4u) << client.Stdout() << agent->Stderr();
  const double period = (served.back() - served.front()) / static_cast<double>(served.size() - 1);

  const auto script = FloodScript(kFloodRate * static_cast<int>(kFloodTime.count()));
  PtpBadPeer flooder(flood_ns, kFlooderIP, false);
  const std::int64_t rss_before = RssKiB(agent->pid());
  std::vector<std::pair<double, std::int64_t>> rss;  // (s since the flood began, KiB)
  std::atomic<bool> sampling{true};
  const double flood_start = master::MonotonicSeconds();
  std::thread sampler([&] {
    while (sampling) {
      rss.emplace_back(master::MonotonicSeconds() - flood_start, RssKiB(agent->pid()));
      std::this_thread::sleep_for(500ms);
    }
  });
  int sent = 0;
  for (int n : flooder.Run(kFloodAgentIP, script, kFloodRate, kFloodTime)) sent += n;
  const double flood_end = master::MonotonicSeconds();
  // The agent takes in what is queued, then serves what it granted.
  std::this_thread::sleep_for(5s);
  const std::int64_t heard = flooder.HeardCount();
  const double window_start = master::MonotonicSeconds();
  std::this_thread::sleep_for(5s);
  const double end = master::MonotonicSeconds();
  const auto back_per_second = static_cast<std::int64_t>(static_cast<double>(flooder.HeardCount() - heard) /
                                                         (end - window_start));
  sampling = false;
  sampler.join();
  const std::int64_t rss_after = RssKiB(agent->pid());
  std::int64_t rss_peak = rss_after;
  std::string timeline;
  for (const auto& [t, kib] : rss) {
    rss_peak = std::max(rss_peak, kib);
    timeline += fmt::format(" {:.0f}s:{}", t, kib / 1024);
  }
  const auto stamps = OffsetStamps(client.Stdout());
  const std::size_t during = CountFrom(stamps, flood_start, flood_end);
  const std::size_t after = CountFrom(stamps, flood_end, end);
  std::cout << fmt::format(
      "grant flood: {} REQUESTs in {:.1f} s; agent RSS {} KiB before, {} KiB peak, {} KiB after (MiB:{}); "
      "{} datagrams/s back to the flooder after it; ptp4l Syncs every {:.2f} s before, {} in {:.1f} s during, "
      "{} in {:.1f} s after\n",
      sent, flood_end - flood_start, rss_before, rss_peak, rss_after, timeline, back_per_second, period, during,
      flood_end - flood_start, after, end - flood_end);

  EXPECT_GT(sent, kFloodRate * 15);
  ASSERT_GT(rss_before, 0);
  EXPECT_LT(rss_peak - rss_before, kGrowthBoundKiB);
  EXPECT_LT(rss_after - rss_before, kGrowthBoundKiB);
  // An eighth of the way through, the flood has named more identities than
  // are held: from three quarters on it adds next to nothing.
  const double late = 0.75 * (flood_end - flood_start);
  const auto late_sample = std::find_if(rss.begin(), rss.end(), [&](const auto& r) { return r.first >= late; });
  ASSERT_NE(late_sample, rss.end());
  EXPECT_LT(rss_peak - late_sample->second, 8 * 1024);
  // What a held identity is sent: its Sync, the Sync's Follow_Up and its
  // Announce once a second.
  EXPECT_LE(back_per_second, 3 * kHeldIdentities);
  // ptp4l keeps its pace through the flood and after it.
  EXPECT_GE(during, static_cast<std::size_t>(0.7 * (flood_end - flood_start) / period)) << client.Stdout();
  EXPECT_GE(after, static_cast<std::size_t>(0.7 * (end - flood_end) / period)) << client.Stdout();
  EXPECT_FALSE(agent->Wait(0ms).has_value()) << agent->Stderr();
}

}  // namespace
}  // namespace velkarin::integration
