// The agent following a ptp4l master in each mode (multicast E2E, hybrid,
// P2P, G.8265.1 unicast with the master named in the hosts file), beside a
// ptp4l slave of the same master: the agent's clock locks, stays locked,
// reports no TAI offset and never steps. The comparison with ptp4l is
// printed; on a loaded machine only a generous bound is asserted. The
// unicast row also checks on the wire what the agent negotiates and that it
// cancels every subscription when it stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fmt/ranges.h>
#include <iostream>
#include <thread>

#include "support/ptp_client_harness.h"

namespace velkarin::integration {
namespace ptp_client_modes {

using namespace std::chrono_literals;

// Locked: the true offset within 100 µs for 5 s running; then it stays
// within 250 µs for the measured minute.
constexpr double kLockBound = 100'000;
constexpr double kHoldBound = 250'000;
constexpr auto kLockTimeout = 150s;
constexpr auto kMeasured = 60s;

// One Signalling or Sync datagram as tshark shows it.
struct Seen {
  double time = 0;
  std::string src, dst, type, tlv, of, interval, duration;
};

std::vector<Seen> Dissect(const TempDir& dir, const std::string& pcap) {
  auto shown = RunToEnd({"/usr/bin/tshark",
                         {"-r", pcap, "-Y", "ptp.v2.messagetype == 0x00 || ptp.v2.messagetype == 0x0c", "-T",
                          "fields", "-E", "separator=;", "-e", "frame.time_epoch", "-e", "ip.src", "-e", "ip.dst", "-e",
                          "ptp.v2.messagetype", "-e", "ptp.v2.sig.tlv.tlvType", "-e", "ptp.v2.sig.tlv.messageType",
                          "-e", "ptp.v2.sig.tlv.logInterMessagePeriod", "-e", "ptp.v2.sig.tlv.durationField"},
                         dir.path(),
                         {{"HOME", dir.path()}},
                         {}},
                        60s);
  EXPECT_EQ(shown.status, 0) << shown.err;
  std::vector<Seen> seen;
  for (const auto& line : Lines(shown.out)) {
    std::vector<std::string> f;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find(';', from)) != std::string::npos; from = at + 1) f.push_back(line.substr(from, at - from));
    f.push_back(line.substr(from));
    if (f.size() < 8) continue;
    seen.push_back({std::stod(f[0]), f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
  }
  return seen;
}

class PtpClientModes : public ::testing::TestWithParam<std::string> {};

TEST_P(PtpClientModes, LocksBesidePtp4lWithoutStepsOrTaiOffsets) {
  const ClientMode& mode = ModeNamed(GetParam());
  const bool unicast = mode.name == "G.8265.1";
  PtpNetwork net;
  ClientRig rig(net, mode, "c");
  const std::string pcap = net.Dir().File("agent.pcap");
  Process* capture = nullptr;
  if (unicast) {
    capture = &net.Start(rig.AgentNs(), {"/usr/bin/tshark", "-q", "-i", "eth0", "-w", pcap, "-f", "udp port 319 or udp port 320"});
    // The capture is running before the agent sends.
    ASSERT_TRUE(capture->WaitForOutput("Capturing on", 30s)) << capture->Stderr();
  }
  rig.StartAgent();

  ASSERT_TRUE(rig.WaitForLock(kLockBound, 5, kLockTimeout))
      << "last true offsets: " << fmt::format("{}", fmt::join(rig.AgentOffsets(), " ")) << "\n"
      << rig.Agent().Stderr();
  // The stretch measured: a true offset a second for kMeasured, waited for
  // by count (a loaded machine writes them late, never faster).
  const auto mark = rig.Now();
  const auto measured_until = std::chrono::steady_clock::now() + 2 * kMeasured;
  const auto wanted = static_cast<std::size_t>(std::chrono::seconds(kMeasured).count());
  while (rig.Since(mark).agent.count < wanted && std::chrono::steady_clock::now() < measured_until) {
    std::this_thread::sleep_for(1s);
  }
  const auto c = rig.Since(mark);
  std::cout << ComparisonLine(mode.name, c) << std::endl;
  EXPECT_GE(c.agent.count, 50u);
  const auto offsets = rig.AgentOffsets();
  EXPECT_LE(c.agent.max_abs, kHoldBound)
      << "true offsets (ns) from lock, one a second: "
      << fmt::format("{}", fmt::join(offsets.begin() + static_cast<std::ptrdiff_t>(std::min(mark.agent, offsets.size())),
                                     offsets.end(), " "));
  EXPECT_GE(c.slave.count, 20u) << rig.Slave().Stdout();

  const std::string log = rig.Agent().Stderr();
  // The choice of best master is an annotation event, on standard output.
  EXPECT_NE(rig.Agent().Stdout().find("First BMC for domain " + std::to_string(mode.domain) +
                                      " now: {020000FFFE000101}:1"),
            std::string::npos);
  EXPECT_EQ(log.find("TAI set from"), std::string::npos);
  EXPECT_EQ(log.find("Stepping to: "), std::string::npos);
  EXPECT_EQ(log.find("Critical"), std::string::npos);

  const double stopping_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto stopped = rig.Agent().SignalAndWait(SIGTERM, 15s);
  ASSERT_TRUE(stopped.status) << rig.Agent().Stderr();
  EXPECT_EQ(*stopped.status, 0);
  if (!unicast) return;

  // Whatever the master still sends comes in while the capture runs on.
  std::this_thread::sleep_for(3s);
  capture->SignalAndWait(SIGINT, 10s);
  const auto seen = Dissect(net.Dir(), pcap);
  const std::string agent = "10.0.1.2", master = kMasterAddress;
  auto count = [&](const std::string& src, const std::string& tlv, const std::string& of, double after = 0) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.src == src && s.tlv == tlv && s.of == of && s.time >= after;
    });
  };
  // Sync asked for at -4 for 600 s, and granted.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.src == agent && s.dst == master && s.tlv == "4" && s.of == "0x00" && s.interval == "-4" &&
           s.duration == "600";
  }));
  EXPECT_GE(count(master, "5", "0x00"), 1);
  EXPECT_GE(count(master, "5", "0x09"), 1);
  EXPECT_GE(count(master, "5", "0x0b"), 1);
  // Stopping sends one CANCEL each for Announce, Sync and Delay_Resp, and
  // the Syncs end.
  EXPECT_EQ(count(agent, "6", "0x0b", stopping_at), 1);
  EXPECT_EQ(count(agent, "6", "0x00", stopping_at), 1);
  EXPECT_EQ(count(agent, "6", "0x09", stopping_at), 1);
  double cancelled = 0;
  for (const auto& s : seen) {
    if (s.src == agent && s.tlv == "6" && s.of == "0x00") cancelled = s.time;
  }
  ASSERT_GT(cancelled, 0);
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.type == "0x00" && s.src == master && s.dst == agent && s.time > cancelled + 1;
  }));
}

INSTANTIATE_TEST_SUITE_P(Modes, PtpClientModes, ::testing::Values("multicast E2E", "hybrid", "P2P", "G.8265.1"),
                         [](const auto& info) { return ModeTestName(info.param); });

}  // namespace ptp_client_modes
}  // namespace velkarin::integration
