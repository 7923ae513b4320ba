// Mesh feeds over real sockets in network namespaces, started and stopped
// through the controller's mesh hooks by a stand-in for the mesh run in
// the agent's node: a serving feed that a ptp4l slave follows over
// negotiated unicast, a following feed of a ptp4l master as the wire shows
// it, and two nodes feeding each other, measuring and then steering the
// follower's simulated clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <numeric>
#include <regex>
#include <thread>

#include "fixtures/ptp_netns.h"
#include "support/process.h"
#include "support/ptp_client_harness.h"
#include "support/ptp_master_harness.h"

namespace velkarin::integration::ptp_mesh_feeds {

using namespace std::chrono_literals;
// The mesh's default domain.
constexpr int kMeshFeedDomain = 115;
constexpr std::uint16_t kMeshFeedLocalPort = 1001;

// The clock identity ptp4l takes from its MAC 02:00:00:00:05:02.
constexpr const char* kMeshPtp4lClock = "020000fffe000502";

// The mesh stand-in in the node with the feeds, as "--feed" values, and
// further flags.
Process& StartMeshDriver(PtpNetwork& net, const std::string& ns, const std::vector<std::string>& feeds,
                         const std::vector<std::string>& flags = {}) {
  std::vector<std::string> command = {VELKARIN_PTP_MESH_DRIVER, "--domain", std::to_string(kMeshFeedDomain)};
  for (const auto& f : feeds) command.insert(command.end(), {"--feed", f});
  command.insert(command.end(), flags.begin(), flags.end());
  return net.Start(ns, command);
}

// The "clock <identity>" line of the driver.
std::string MeshDriverClock(Process& driver) {
  if (!driver.WaitForOutput("\n", 10s, false)) return {};
  const auto out = driver.Stdout();
  const auto line = out.substr(0, out.find('\n'));
  return line.rfind("clock ", 0) == 0 ? line.substr(6) : std::string();
}

// The offsets (ns) of the driver's "observation" lines of one protocol and
// monitor-only flag.
std::vector<double> ObservedOffsets(const std::string& out, int protocol, bool monitor_only = false) {
  static const std::regex line("observation protocol=(-?[0-9]+) source=\\S+ offset=(-?[0-9]+) monitor_only=([01])");
  std::vector<double> offsets;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    if (std::stoi((*it)[1]) == protocol && ((*it)[3] == "1") == monitor_only) offsets.push_back(std::stod((*it)[2]));
  }
  return offsets;
}

double Mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double NowEpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A Sync or Signalling datagram of a capture as tshark reads it. Signalling
// with several TLVs shows each TLV field comma-separated; the mesh's
// negotiation sends one TLV per datagram.
struct Wire {
  double time = 0;
  std::string src, dst, type, tlv, of, interval;
};

// tshark capturing the PTP ports on the node's eth0 into the file; running
// once this returns (a loaded machine can take longer than seconds to
// start it, so it is waited for).
Process& StartCapture(PtpNetwork& net, const std::string& ns, const std::string& pcap) {
  Process& capture =
      net.Start(ns, {"/usr/bin/tshark", "-q", "-i", "eth0", "-w", pcap, "-f", "udp port 319 or udp port 320"});
  EXPECT_TRUE(capture.WaitForOutput("Capturing on", 30s)) << capture.Stderr();
  return capture;
}

std::vector<Wire> ReadCapture(const TempDir& dir, const std::string& pcap) {
  auto shown = RunToEnd({"/usr/bin/tshark",
                         {"-r", pcap, "-Y", "ptp.v2.messagetype == 0x00 || ptp.v2.messagetype == 0x0c", "-T", "fields",
                          "-E", "separator=;", "-e", "frame.time_epoch", "-e", "ip.src", "-e", "ip.dst", "-e",
                          "ptp.v2.messagetype", "-e", "ptp.v2.sig.tlv.tlvType", "-e", "ptp.v2.sig.tlv.messageType",
                          "-e", "ptp.v2.sig.tlv.logInterMessagePeriod"},
                         dir.path(),
                         {{"HOME", dir.path()}},
                         {}},
                        60s);
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<Wire> seen;
  for (const auto& line : Lines(shown.out)) {
    std::vector<std::string> f;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find(';', from)) != std::string::npos; from = at + 1) f.push_back(line.substr(from, at - from));
    f.push_back(line.substr(from));
    if (f.size() < 7) continue;
    seen.push_back({std::stod(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return seen;
}

TEST(PtpMeshFeedsNetns, Ptp4lSlaveFollowsAServingFeed) {
  PtpNetwork net;
  const auto agent_ns = net.AddBareNode("meshsa");
  const auto slave_ns = net.AddBareNode("meshss");
  net.Link({agent_ns, "eth0", "10.0.5.1/24", "02:00:00:00:05:01"}, {slave_ns, "eth0", "10.0.5.2/24", "02:00:00:00:05:02"},
           true, true);
  // A feed announces every 2 s (log interval 1) and refuses a faster
  // Announce service, so the slave asks for that rate.
  Process& slave = net.Ptp4l(slave_ns, "meshslave",
                             fmt::format("slaveOnly 1\ndomainNumber {}\nlogAnnounceInterval 1\n"
                                         "[unicast_master_table]\ntable_id 1\nlogQueryInterval 0\nUDPv4 10.0.5.1\n"
                                         "[eth0]\nunicast_master_table 1\n",
                                         kMeshFeedDomain));

  // A serving feed: its master side serves the slave under the agent's
  // clock identity and the feed's local port number.
  Process& driver = StartMeshDriver(
      net, agent_ns, {fmt::format("1,{},{},1,{},10.0.5.1,10.0.5.2,0,0", kMeshFeedDomain, kMeshPtp4lClock, kMeshFeedLocalPort)});
  const std::string agent_clock = MeshDriverClock(driver);
  // The node's clock identity comes from its own interface.
  ASSERT_EQ(agent_clock, "020000.fffe.000501") << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(driver.WaitForOutput(fmt::format("started {}", kMeshFeedLocalPort), 10s, false)) << driver.Stdout();
  // The master side is silent for its first 2000 ticks (about 16 s).
  ASSERT_TRUE(slave.WaitForOutput("selected best master clock " + agent_clock, 60s)) << slave.Stdout();

  std::map<std::string, std::string> parent;
  for (int i = 0; i < 20; ++i) {
    parent = master::PmcFields(Pmc(net.Dir(), "meshslave", kMeshFeedDomain, "GET PARENT_DATA_SET").out);
    if (parent["grandmasterIdentity"] == agent_clock) break;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(parent["grandmasterIdentity"], agent_clock) << slave.Stdout();
  EXPECT_EQ(parent["parentPortIdentity"], fmt::format("{}-{}", agent_clock, kMeshFeedLocalPort)) << slave.Stdout();

  // On SIGTERM the driver stops the feed (twice: the second does
  // nothing) and ends cleanly.
  auto ended = driver.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0) << driver.Stderr();
  EXPECT_NE(driver.Stdout().find(fmt::format("stopped {}", kMeshFeedLocalPort)), std::string::npos) << driver.Stdout();
}

// The signalling TLV types and message types as tshark prints them.
constexpr const char* kRequestTlv = "4";
constexpr const char* kGrantTlv = "5";
constexpr const char* kCancelTlv = "6";
constexpr const char* kOfSync = "0x00";
constexpr const char* kOfDelayResp = "0x09";

TEST(PtpMeshFeedsNetns, AFollowingFeedOfPtp4lAsksForSyncAndDelayRespAndCancelsOnStop) {
  PtpNetwork net;
  const auto agent_ns = net.AddBareNode("meshca");
  const auto master_ns = net.AddBareNode("meshcm");
  const std::string agent = "10.0.6.2", master = "10.0.6.1";
  net.Link({master_ns, "eth0", master + "/24", "02:00:00:00:06:01"}, {agent_ns, "eth0", agent + "/24", "02:00:00:00:06:02"},
           true, true);
  net.Ptp4l(master_ns, "meshmaster",
            fmt::format("masterOnly 1\nunicast_listen 1\ninhibit_multicast_service 1\ndomainNumber {}\n"
                        "logSyncInterval -4\nlogMinDelayReqInterval 0\nlogAnnounceInterval 0\n",
                        kMeshFeedDomain));
  const std::string pcap = net.Dir().File("meshfeed.pcap");
  Process& capture = StartCapture(net, agent_ns, pcap);  // running before the feed sends

  // Sync asked for at -4, Delay_Req every second; at 7 s the mesh asks
  // for Sync at -3 with Delay_Req unchanged; at 13 s it stops the feed.
  Process& driver = StartMeshDriver(
      net, agent_ns, {fmt::format("0,{},020000fffe000601,1,{},{},{},-4,0", kMeshFeedDomain, kMeshFeedLocalPort, agent, master)},
      {"--set-interval-after", "7", "--set-interval", "-3,0", "--stop-after", "13"});
  ASSERT_TRUE(driver.WaitForOutput(fmt::format("started {}", kMeshFeedLocalPort), 10s, false))
      << driver.Stdout() << driver.Stderr();
  ASSERT_TRUE(driver.WaitForOutput(fmt::format("interval {} -3 0", kMeshFeedLocalPort), 15s, false)) << driver.Stdout();
  const double interval_set = NowEpochSeconds();
  ASSERT_TRUE(driver.WaitForOutput(fmt::format("stopped {}", kMeshFeedLocalPort), 15s, false)) << driver.Stdout();
  // Whatever the master still sends comes in while the capture runs on.
  std::this_thread::sleep_for(2500ms);
  capture.SignalAndWait(SIGINT, 10s);
  auto ended = driver.SignalAndWait(SIGTERM, 10s);
  ASSERT_TRUE(ended.status);
  EXPECT_EQ(*ended.status, 0) << driver.Stderr();

  // The feed measured its peer: observations of the mesh's protocol,
  // within a millisecond on a direct link of one host's clock.
  const auto offsets = ObservedOffsets(driver.Stdout(), 5);
  ASSERT_GE(offsets.size(), 20u) << driver.Stdout() << driver.Stderr();
  EXPECT_LT(std::fabs(Mean(offsets)), 1e6) << driver.Stdout();
  EXPECT_TRUE(ObservedOffsets(driver.Stdout(), 1).empty()) << driver.Stdout();

  const auto seen = ReadCapture(net.Dir(), pcap);
  const auto count = [&](const std::string& src, const std::string& tlv, const std::string& of,
                         const std::string& interval = "", double after = 0) {
    return std::count_if(seen.begin(), seen.end(), [&](const Wire& w) {
      return w.src == src && w.tlv == tlv && w.of == of && (interval.empty() || w.interval == interval) &&
             w.time >= after;
    });
  };
  // REQUESTs for Sync and Delay_Resp only: a feed never asks for Announce.
  for (const auto& w : seen) {
    if (w.src == agent && w.tlv == kRequestTlv) {
      EXPECT_TRUE(w.of == kOfSync || w.of == kOfDelayResp) << "REQUEST of " << w.of;
    }
  }
  EXPECT_GE(count(agent, kRequestTlv, kOfSync, "-4"), 1);
  EXPECT_GE(count(master, kGrantTlv, kOfSync, "-4"), 1);
  EXPECT_GE(count(master, kGrantTlv, kOfDelayResp, "0"), 1);
  // The new interval: one Sync REQUEST at -3, granted; Delay_Resp is left
  // alone.
  EXPECT_EQ(count(agent, kRequestTlv, kOfSync, "-3"), 1);
  EXPECT_EQ(count(master, kGrantTlv, kOfSync, "-3"), 1);
  EXPECT_EQ(count(agent, kRequestTlv, kOfDelayResp, "", interval_set - 0.5), 0);

  // The stop cancels each granted type once, and unicast Sync ends.
  EXPECT_EQ(count(agent, kCancelTlv, kOfSync), 1);
  EXPECT_EQ(count(agent, kCancelTlv, kOfDelayResp), 1);
  double cancelled = 0;
  for (const auto& w : seen) {
    if (w.src == agent && w.tlv == kCancelTlv && w.of == kOfSync) cancelled = w.time;
  }
  ASSERT_GT(cancelled, 0);
  const auto syncs_between = [&](double from, double to) {
    return std::count_if(seen.begin(), seen.end(),
                         [&](const Wire& w) { return w.type == kOfSync && w.src == master && w.time >= from && w.time < to; });
  };
  EXPECT_EQ(syncs_between(cancelled + 1, cancelled + 100), 0);
  // Sync came at 8 a second between the new grant and the stop.
  EXPECT_NEAR(static_cast<double>(syncs_between(interval_set + 1, cancelled - 1)) / (cancelled - 2 - interval_set), 8, 2);
}

// Two nodes of the mesh: one serves its peer, the other follows it with a
// clock 2 ms ahead of true time, with further driver flags.
class FeedPair {
 public:
  static constexpr const char* kServer = "10.0.7.1";
  static constexpr const char* kClient = "10.0.7.2";

  // With a capture file, the serving node's traffic is captured from
  // before its feed starts.
  FeedPair(PtpNetwork& net, const std::string& tag, const std::vector<std::string>& following_flags,
           const std::string& pcap = "") {
    const auto server_ns = net.AddBareNode(tag + "a");
    const auto client_ns = net.AddBareNode(tag + "b");
    const std::string server = kServer, client = kClient;
    net.Link({server_ns, "eth0", server + "/24", "02:00:00:00:07:01"},
             {client_ns, "eth0", client + "/24", "02:00:00:00:07:02"}, true, true);
    if (!pcap.empty()) capture_ = &StartCapture(net, server_ns, pcap);
    // Each node's feed names the other's clock (from its MAC) and port.
    serving_ = &StartMeshDriver(net, server_ns,
                                {fmt::format("1,{},020000fffe000702,{},{},{},{},-4,-4", kMeshFeedDomain, kFollowingPort,
                                             kServingPort, server, client)});
    std::vector<std::string> flags = {"--clock.offset", "2ms"};
    flags.insert(flags.end(), following_flags.begin(), following_flags.end());
    following_ = &StartMeshDriver(net, client_ns,
                                  {fmt::format("0,{},020000fffe000701,{},{},{},{},-4,-4", kMeshFeedDomain,
                                               kServingPort, kFollowingPort, client, server)},
                                  flags);
  }

  Process& Serving() { return *serving_; }
  Process& Following() { return *following_; }
  Process& Capture() { return *capture_; }
  bool Started() {
    return serving_->WaitForOutput(fmt::format("started {}", kServingPort), 10s, false) &&
           following_->WaitForOutput(fmt::format("started {}", kFollowingPort), 10s, false);
  }
  // The following node's measured offsets once at least n have come (or
  // what came within the time-out). The offset store reports 0 while it
  // warms up; the first measured samples carry the path delay before it
  // has settled. The master side is silent for its first 2000 ticks
  // (about 16 s), then sends Sync at -4.
  std::vector<double> Settled(std::size_t n, std::chrono::seconds timeout, bool monitor_only = false) {
    std::vector<double> settled;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto offsets = ObservedOffsets(following_->Stdout(), 5, monitor_only);
      const auto measured = std::find_if(offsets.begin(), offsets.end(), [](double v) { return v != 0; });
      const auto from = std::distance(measured, offsets.end()) > 16 ? measured + 16 : offsets.end();
      settled.assign(from, offsets.end());
      if (settled.size() >= n) break;
      std::this_thread::sleep_for(500ms);
    }
    return settled;
  }
  void End() {
    for (Process* p : {following_, serving_}) {
      auto ended = p->SignalAndWait(SIGTERM, 10s);
      ASSERT_TRUE(ended.status);
      EXPECT_EQ(*ended.status, 0) << p->Stderr();
    }
  }

 private:
  static constexpr std::uint16_t kServingPort = 1001, kFollowingPort = 2001;
  Process* serving_ = nullptr;
  Process* following_ = nullptr;
  Process* capture_ = nullptr;
};

TEST(PtpMeshFeedsNetns, AFeedPairMeasuresTheClientsClockTwoMillisecondsAhead) {
  PtpNetwork net;
  const std::string pcap = net.Dir().File("meshpair.pcap");
  FeedPair pair(net, "meshp", {"--stop-after", "30"}, pcap);
  ASSERT_TRUE(pair.Started()) << pair.Serving().Stdout() << pair.Following().Stdout();
  const auto settled = pair.Settled(80, 45s);
  ASSERT_GE(settled.size(), 80u) << pair.Following().Stdout() << pair.Following().Stderr() << pair.Serving().Stderr();
  // An observation's offset is the step that would put the clock right:
  // a clock 2 ms ahead reads -2 ms.
  EXPECT_NEAR(Mean(settled), -2e6, 100e3) << pair.Following().Stdout();
  const auto [low, high] = std::minmax_element(settled.begin(), settled.end());
  EXPECT_NEAR(*low, -2e6, 500e3);
  EXPECT_NEAR(*high, -2e6, 500e3);

  // The follower's stop reaches the serving feed: its CANCELs end the
  // unicast Syncs.
  ASSERT_TRUE(pair.Following().WaitForOutput("stopped 2001", 15s, false)) << pair.Following().Stdout();
  std::this_thread::sleep_for(2500ms);
  pair.Capture().SignalAndWait(SIGINT, 10s);
  const auto seen = ReadCapture(net.Dir(), pcap);
  double cancelled = 0;
  for (const auto& w : seen) {
    if (w.src == FeedPair::kClient && w.tlv == kCancelTlv && w.of == kOfSync) cancelled = w.time;
  }
  ASSERT_GT(cancelled, 0);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Wire& w) {
    return w.src == FeedPair::kClient && w.tlv == kCancelTlv && w.of == kOfDelayResp;
  }));
  const auto syncs_from_server = [&](double from, double to) {
    return std::count_if(seen.begin(), seen.end(), [&](const Wire& w) {
      return w.type == kOfSync && w.src == FeedPair::kServer && w.time >= from && w.time < to;
    });
  };
  EXPECT_GE(syncs_from_server(0, cancelled), 80);
  EXPECT_EQ(syncs_from_server(cancelled + 1, cancelled + 100), 0);
  pair.End();
}

// The mesh sets the feed monitor-only at its start and clears the flag
// 26 s later: measured all along, the clock is steered only from then on.
TEST(PtpMeshFeedsNetns, AMonitorOnlyFeedSteersOnlyOnceTheFlagIsCleared) {
  PtpNetwork net;
  FeedPair pair(net, "meshs", {"--adjust-clock", "true", "--monitor-only-for", "26"});
  ASSERT_TRUE(pair.Started()) << pair.Serving().Stdout() << pair.Following().Stdout();
  const auto watched = pair.Settled(48, 30s, true);
  ASSERT_GE(watched.size(), 48u) << pair.Following().Stdout() << pair.Following().Stderr();
  ASSERT_TRUE(pair.Following().WaitForOutput("monitor_only 2001 0", 10s, false));
  // Monitor-only: measured, flagged, and the clock left where it is.
  const auto measured = ObservedOffsets(pair.Following().Stdout(), 5, true);
  const std::vector<double> last_watched(measured.end() - 16, measured.end());
  EXPECT_NEAR(Mean(last_watched), -2e6, 100e3) << pair.Following().Stdout();
  // Cleared: the servo slews from the first sample on, to within half a
  // millisecond in 15 s.
  const auto steered = pair.Settled(224, 25s);
  ASSERT_GE(steered.size(), 224u) << pair.Following().Stdout();
  EXPECT_LT(std::fabs(Mean(std::vector<double>(steered.end() - 16, steered.end()))), 500e3) << pair.Following().Stdout();
  EXPECT_NE(pair.Following().Stdout().find("adj,system,"), std::string::npos);
  pair.End();
}

}  // namespace velkarin::integration::ptp_mesh_feeds
