// Real NTP peers against our NTP units: chronyd and ntpdig as clients of
// our server, chronyd as the server of our client. Each test moves its
// process into a network namespace of its own (the peers it starts inherit
// it), so the NTP port is free and traffic stays on that loopback. chronyd
// runs with -x: it never touches this host's clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "base/virtual_time_base.h"
#include "ntp/client.h"
#include "ntp/server.h"
#include "support/chronyd.h"
#include "support/process.h"
#include "fixtures/ntp_netns.h"

namespace velkarin::integration {
namespace {

using ntp::testing::EnterOwnNetworkNamespace;
using ntp::testing::HostNow;

using namespace std::chrono_literals;

// Our server on the loopback, answering from the host clock plus an
// offset, with the 15-s start wait passed in virtual time.
struct OurServer {
  base::VirtualTimeBase time;
  base::Channel<ntp::QualityNotice> qualities{0};
  std::stop_source done;
  std::unique_ptr<ntp::NTPServer> server;

  explicit OurServer(std::int64_t ahead_ns) {
    ntp::ServerEnvironment env = ntp::DefaultServerEnvironment();
    env.clock = [ahead_ns] { return base::WallTime::FromUnixNanos(HostNow().UnixNanos() + ahead_ns); };
    env.time = &time;
    env.next_quality = [this](std::stop_token stop) { return qualities.Receive(stop); };
    core::sources::TimeSourceConfiguration cfg;
    cfg.ExternalClockConfig.protocol = "ntp";
    cfg.ExternalClockConfig.interface = "lo";
    cfg.ExternalClockConfig.serve_unicast = true;
    cfg.ExternalClockConfig.server_only = true;
    auto made = ntp::NewServer(done.get_token(), cfg, env);
    if (!made) throw std::runtime_error(made.error());
    server = std::move(*made);
    server->RunServer();
    time.WaitForSleepers(2);
  }
  void Deliver(ntp::QualityNotice q) {
    for (int i = 0; i < 1000 && !qualities.TrySend(q); ++i) std::this_thread::sleep_for(2ms);
  }
  void Open() { time.Advance(ntp::NTPServer::kStartDelay); }
  ~OurServer() { done.request_stop(); }
};

std::string ChronydClientConf(const TempDir& dir) {
  return "port 0\ncmdport 0\nserver 127.0.0.1 iburst minpoll -4 maxpoll -4\n"
         "logdir " + dir.path() + "\nlog rawmeasurements\n"
         "pidfile " + dir.File("chronyd.pid") + "\ndriftfile " + dir.File("drift") + "\n";
}

// Waits until chronyd has logged `n` measurements of our server.
std::vector<Measurement> AwaitMeasurements(const TempDir& dir, std::size_t n) {
  std::vector<Measurement> m;
  for (int i = 0; i < 200; ++i) {
    m = ReadMeasurements(dir.File("measurements.log"));
    if (m.size() >= n) break;
    std::this_thread::sleep_for(100ms);
  }
  return m;
}

TEST(NtpChronyd, ChronydAsClientSeesAnUnsynchronisedServerAsStratum16NeverAKissCode) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  OurServer ours(0);
  ours.Open();
  TempDir dir;
  dir.Write("chrony.conf", ChronydClientConf(dir));
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  const auto m = AwaitMeasurements(dir, 3);
  ASSERT_GE(m.size(), 3u) << chronyd.Stderr();
  for (const auto& x : m) {
    EXPECT_EQ(x.ip, "127.0.0.1");
    EXPECT_EQ(x.stratum, 16);
    EXPECT_EQ(x.refid, "00000000");
    EXPECT_EQ(x.tests1, "111") << "packet tests 1-3 must pass";
  }
}

TEST(NtpChronyd, ChronydAndNtpdigSeeAStratum1ServerOnceGpsQualityArrives) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  OurServer ours(20'000'000);  // 20 ms ahead of the host
  ours.Deliver({0x20, {}});
  ours.Open();
  TempDir dir;
  dir.Write("chrony.conf", ChronydClientConf(dir));
  {
    Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
    const auto m = AwaitMeasurements(dir, 4);
    ASSERT_GE(m.size(), 4u) << chronyd.Stderr();
    for (const auto& x : m) {
      EXPECT_EQ(x.stratum, 1);
      EXPECT_EQ(x.refid, "47505300");
      EXPECT_EQ(x.tests1 + x.tests2 + x.tests3, "1111111111");
    }
    // chronyd logs a server ahead of it as a positive offset, until its
    // first update (after the initial burst) takes that offset in as its
    // own clock's error. The median of the burst's first three stands
    // against one sample delayed on a loaded machine.
    std::vector<double> burst = {m[0].offset, m[1].offset, m[2].offset};
    std::sort(burst.begin(), burst.end());
    EXPECT_NEAR(burst[1], 20e-3, 2e-3) << ReadFile(dir.File("measurements.log"));
  }
  if (Have("/usr/bin/ntpdig")) {
    const RunResult r = RunToEnd({"/usr/bin/ntpdig", {"-t", "2", "127.0.0.1"}, "", {}, {}}, 20s);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" s1 "), std::string::npos) << r.out;
  }
}

TEST(NtpChronyd, OurClientReadsChronydAsAServer) {
  if (!Have("/usr/sbin/chronyd")) GTEST_SKIP() << "chronyd not installed";
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  TempDir dir;
  dir.Write("chrony.conf", "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                           "pidfile " + dir.File("chronyd.pid") + "\ndriftfile " + dir.File("drift") + "\n");
  Process chronyd({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")}, dir.path(), {}, {}});
  // Our clock 50 ms behind the host's, which chronyd serves.
  const ntp::PreciseClock behind = [] { return base::WallTime::FromUnixNanos(HostNow().UnixNanos() - 50'000'000); };
  // The exchange with the shortest round trip, as NTP itself picks.
  std::optional<ntp::Response> best;
  std::string last_error;
  for (int i = 0; i < 100 && !(best && i >= 8); ++i) {
    auto r = ntp::QueryWithOptions("127.0.0.1", 300ms, 0, "", 0, 64, behind);
    if (!r.ok()) {
      last_error = r.error();
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (!best || r->RTT < best->RTT) best = *r;
  }
  ASSERT_TRUE(best.has_value()) << last_error << chronyd.Stderr();
  EXPECT_EQ(best->Stratum, 8);
  EXPECT_NEAR(static_cast<double>(best->ClockOffset.count()), 50e6, 2e6);
}

}  // namespace
}  // namespace velkarin::integration
