// Bad input while the agent follows a ptp4l master (multicast E2E): a
// scripted peer on a second link sends 300 malformed or misdirected
// datagrams a second for 20 s. The agent stays locked, warns of what does
// not decode, counts what it receives, and sends nothing to the peer that
// offered a grant nobody asked for.
#include <gtest/gtest.h>
#include <fmt/ranges.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/ptp_bad_peer.h"
#include "support/ptp_client_harness.h"

namespace velkarin::integration {
namespace ptp_client_bad_input {

using namespace std::chrono_literals;

const WirePortId kMaster{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x01, 0x01}, 1};
const WirePortId kSomeoneElse{{0x02, 0x00, 0x00, 0xFF, 0xFE, 0x00, 0x0A, 0x0A}, 7};
const char* kPeerAddress = "10.0.3.1";
const char* kAgentAddress = "10.0.3.2";

// Everything claims to come from the master the agent follows, so that the
// datagrams get as far into the agent as a forger could take them.
WireHeader FromMaster(std::uint16_t sequence) {
  WireHeader h;
  h.source = kMaster;
  h.sequence = sequence;
  h.flags0 = 0x02;
  h.interval = -4;
  return h;
}

std::vector<ScriptedDatagram> Script() {
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  WireHeader other_domain = FromMaster(1);
  other_domain.domain = 7;
  WireHeader v1 = FromMaster(2), v3 = FromMaster(3);
  v1.version = 1;
  v3.version = 3;
  WireHeader too_long = FromMaster(4);
  too_long.length = 300;
  WireTlv past_end = WireGrant(0, -4, 600);
  past_end.length = 0xFFF0;
  return {
      {"header cut to 10", 320, Cut(WireAnnounce(FromMaster(5), 1), 10)},
      {"header cut to 33", 319, Cut(WireSync(FromMaster(6), now), 33)},
      {"Sync cut to 43", 319, Cut(WireSync(FromMaster(7), now), 43)},
      {"Delay_Resp cut to 53", 320, Cut(WireDelayResp(FromMaster(8), now, kSomeoneElse), 53)},
      {"Announce cut to 63", 320, Cut(WireAnnounce(FromMaster(9), 1), 63)},
      {"wrong domain", 320, WireAnnounce(other_domain, 1)},
      {"version 1", 319, WireSync(v1, now)},
      {"version 3", 320, WireAnnounce(v3, 1)},
      {"MessageLength past the datagram", 320, WireSignalling(too_long, AllPortsWire(), {WireGrant(0, -4, 600)})},
      {"unknown TLV before a GRANT", 320,
       WireSignalling(FromMaster(10), AllPortsWire(), {{0x7777, 4, {1, 2, 3, 4}}, WireGrant(0, -4, 600)})},
      {"TLV length past the end", 320, WireSignalling(FromMaster(11), AllPortsWire(), {past_end})},
      {"GRANT from an unasked address", 320, WireSignalling(FromMaster(12), AllPortsWire(), {WireGrant(9, -4, 600)})},
      {"Delay_Resp for another requester", 320, WireDelayResp(FromMaster(13), now, kSomeoneElse)},
  };
}

// The sum of a packet kind's "in" over the agent's load events (each
// counts one second).
std::int64_t SumIn(const std::string& out, const std::string& kind) {
  std::int64_t sum = 0;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats"_json_pointer, nlohmann::json());
    if (!s.is_object() || s.value("domain", -1) != 0) continue;
    sum += s.value(nlohmann::json::json_pointer("/packets/" + kind + "/in"), std::int64_t{0});
  }
  return sum;
}

TEST(PtpClientBadInput, StaysLockedWarnsCountsAndAnswersNoForgedGrant) {
  PtpNetwork net;
  ClientRig rig(net, ModeNamed("multicast E2E"), "b");
  const auto peer_ns = net.AddBareNode("bpeer");
  net.Link({peer_ns, "eth0", std::string(kPeerAddress) + "/24", "02:00:00:00:03:01"},
           {rig.AgentNs(), "eth1", std::string(kAgentAddress) + "/24", "02:00:00:00:03:02"});
  PtpBadPeer peer(peer_ns, kPeerAddress);
  Process& agent = rig.StartAgent();
  // The servo pulls the 2 ms in with an overshoot past 100 us that takes
  // tens of seconds to decay; the bad input starts once that is over, so
  // what the window shows is the input's doing, not the pull-in's.
  ASSERT_TRUE(rig.WaitForLock(50'000, 5, 240s))
      << "true offsets: " << fmt::format("{}", fmt::join(rig.AgentOffsets(), " ")) << "\n"
      << agent.Stderr();

  const auto mark = rig.Now();
  const auto script = Script();
  const auto sent = peer.Run(kAgentAddress, script, 300, 20s);

  std::map<std::string, int> by_name;
  for (std::size_t i = 0; i < script.size(); ++i) by_name[script[i].what] = sent[i];
  ASSERT_GT(by_name["Delay_Resp for another requester"], 400);
  const int signalling = by_name["MessageLength past the datagram"] + by_name["unknown TLV before a GRANT"] +
                         by_name["TLV length past the end"] + by_name["GRANT from an unasked address"];
  // The load events count a second each: wait for those of the peer's
  // last second.
  const auto all_counted = [&] {
    const std::string out = agent.Stdout();
    return SumIn(out, "signalling") >= signalling &&
           SumIn(out, "irrelevant_multicast") >= by_name["Delay_Resp for another requester"];
  };
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!all_counted() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);

  // Still locked: the clock never left the bound while the peer sent.
  const auto c = rig.Since(mark);
  std::cout << ComparisonLine("under bad input", c) << std::endl;
  EXPECT_GE(c.agent.count, 20u);
  EXPECT_LE(c.agent.max_abs, 250'000);
  EXPECT_TRUE(ClientRig::Locked(rig.AgentOffsets(), 100'000, 3));

  const std::string log = agent.Stderr();
  for (const char* warning : {"unable to decode incoming sync message: ",
                              "unable to decode incoming delay response message: ",
                              "TLV type in signalling message is not supported: 30583"}) {
    EXPECT_NE(log.find(warning), std::string::npos) << warning;
  }
  // Every Signalling datagram of the master's domain reached the port, and
  // every answer meant for another requester was counted as irrelevant.
  EXPECT_GE(SumIn(agent.Stdout(), "signalling"), signalling);
  EXPECT_GE(SumIn(agent.Stdout(), "irrelevant_multicast"), by_name["Delay_Resp for another requester"]);
  // The grants were nobody's: no REQUEST or anything else went to the peer.
  EXPECT_TRUE(peer.Heard().empty()) << peer.Heard().size() << " datagrams, first from " << peer.Heard()[0].from;
  EXPECT_EQ(log.find("Critical"), std::string::npos);
}

}  // namespace ptp_client_bad_input
}  // namespace velkarin::integration
