// The port's exchanges against a scripted master: the offset and path
// delay handed to the servo in each delay mode, the Delay_Req as sent, and
// the datagrams that are dropped and how they are counted.
#include <gtest/gtest.h>

#include <functional>

#include "client_support.h"

namespace velkarin::ptp::testing {
namespace {

class ClientExchanges : public ClientFixture {
 protected:
  // The master's clock runs 1 ms ahead; the Sync takes 50 µs, the
  // Delay_Req 30 µs.
  struct Path {
    std::int64_t ahead = 1 * kMs;
    std::int64_t forward = 50 * kUs;
    std::int64_t reverse = 30 * kUs;
  };

  // The Delay_Req the instance sent last, decoded.
  DelayRequestMessage LastDelayRequest() {
    auto sent = SentTo(kEventPort);
    DelayRequestMessage d;
    EXPECT_TRUE(d.Decode(sent.back().data));
    return d;
  }

  // One E2E exchange k (a Sync every second), one-step or two-step, with
  // the Follow_Up before or after its Sync.
  void E2EExchange(Client& c, int k, const Path& p, bool two_step = false, bool early_follow_up = false,
                   bool high_seconds = false) {
    const std::int64_t local = kLocalStart + k * kS;
    const std::int64_t t1 = local + p.ahead;
    const std::int64_t t2 = local + p.forward;
    const auto seq = static_cast<std::uint16_t>(100 + k);
    clock_ = local + 100 * kUs;
    const std::size_t before = SentTo(kEventPort).size();
    if (early_follow_up) c.HandleMessage(master_.FollowUp(seq, t1));
    auto sync = master_.Sync(seq, t1, t2, two_step);
    // The upper 16 bits of the origin's seconds are not read.
    if (high_seconds) sync.Data.DataBuffer.Data[34] = sync.Data.DataBuffer.Data[35] = 0xFF;
    c.HandleMessage(sync);
    if (two_step && !early_follow_up) c.HandleMessage(master_.FollowUp(seq, t1));
    ASSERT_TRUE(WaitSent(kEventPort, before + 1));
    ASSERT_TRUE(WaitRequestsFiled(c, static_cast<std::uint64_t>(k + 1)));
    const auto request = LastDelayRequest();
    const std::int64_t t3 = local + 100 * kUs;
    c.HandleMessage(master_.DelayResp(request.Hdr.SequenceId, t3 + p.ahead + p.reverse, kFixtureLocal));
  }

  // Three peer-delay exchanges k, a Sync every second: each Sync makes the
  // instance send a Pdelay_Req at `local`, and `answer` hands it the
  // responder's datagrams for that request's sequence.
  void PeerDelayExchanges(Client& c,
                          const std::function<void(int k, std::int64_t local, std::uint16_t seq)>& answer) {
    for (int k = 0; k < 3; ++k) {
      const std::int64_t local = kLocalStart + k * kS;
      clock_ = local;
      c.HandleMessage(master_.Sync(static_cast<std::uint16_t>(k), local + kMs, local + 40 * kUs));
      ASSERT_TRUE(WaitSent(kEventPort, static_cast<std::size_t>(k + 1)));
      ASSERT_TRUE(WaitRequestsFiled(c, static_cast<std::uint64_t>(k + 1)));
      answer(k, local, LastDelayRequest().Hdr.SequenceId);
    }
  }

  std::shared_ptr<Client> Following(core::sources::TimeSourceConfiguration source = PtpSource(),
                                    std::uint8_t announce_flags0 = 0) {
    auto c = Make(source);
    c->DoBMCReset(master_.Best(announce_flags0));
    return c;
  }
};

TEST_F(ClientExchanges, GoldenRowGivesOffsetAndDelayAfterWarmUp) {
  struct Row {
    std::int64_t asymmetry_ns;
    bool two_step;
    bool early_follow_up;
    bool high_seconds;
    std::int64_t offset_ns;
    std::int64_t delay_ns;
  };
  const Row rows[] = {
      {0, false, false, false, 990 * kUs, 40 * kUs},
      {0, false, false, true, 990 * kUs, 40 * kUs},
      {0, true, false, false, 990 * kUs, 40 * kUs},
      {0, true, true, false, 990 * kUs, 40 * kUs},
      {20 * kUs, false, false, false, 1000 * kUs, 30 * kUs},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "asymmetry " << row.asymmetry_ns << " two-step " << row.two_step << " early "
                                    << row.early_follow_up);
    {
      std::lock_guard lock(mu_);
      observations_.clear();
    }
    auto source = PtpSource();
    source.ExternalClockConfig.asymmetry_compensation = row.asymmetry_ns;
    auto c = Following(source);
    for (int k = 0; k < 8; ++k) E2EExchange(*c, k, {}, row.two_step, row.early_follow_up, row.high_seconds);
    ASSERT_TRUE(WaitObservations(7));
    const auto obs = Observations();
    // The first exchange has no path delay yet; the next five are the
    // warm-up, reported as 0 with no delay.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(obs[i].Offset.count(), 0) << i;
      EXPECT_EQ(obs[i].Oneway.count(), 0) << i;
    }
    EXPECT_EQ(obs[6].Offset.count(), row.offset_ns);
    EXPECT_EQ(obs[6].Oneway.count(), row.delay_ns);
    EXPECT_EQ(obs[6].Source, "10.0.0.1:0:001b21fffe123456");
    EXPECT_EQ(obs[6].LogSource,
              "10.0.0.1 (Clock id: 001b21fffe123456 - Port id: 1 - Transmission type: Multicast)");
    EXPECT_EQ(obs[6].Protocol, 1);
    EXPECT_EQ(obs[6].Role, 1);
    EXPECT_EQ(obs[6].LocalTS.UnixNanos(), kLocalStart + 7 * kS + 50 * kUs);
    EXPECT_EQ(Packets(*c).DelayRequest.Out, 8);
    EXPECT_EQ(Packets(*c).DelayResponse.In, 8);
    EXPECT_EQ(Packets(*c).Sync.In, 8);
  }
}

TEST_F(ClientExchanges, ANewerEarlyFollowUpReplacesTheOlder) {
  auto c = Following();
  for (int k = 0; k < 8; ++k) E2EExchange(*c, k, {});
  ASSERT_TRUE(WaitObservations(7));
  const std::int64_t local = kLocalStart + 8 * kS;
  const std::uint16_t seq = 108;
  clock_ = local + 100 * kUs;
  c->HandleMessage(master_.FollowUp(seq, local + kMs + 100 * kUs));  // replaced before its Sync comes
  c->HandleMessage(master_.FollowUp(seq, local + kMs));
  c->HandleMessage(master_.Sync(seq, 0, local + 50 * kUs, true));
  ASSERT_TRUE(WaitObservations(8));
  EXPECT_EQ(Observations()[7].Offset.count(), 990 * kUs);
}

TEST_F(ClientExchanges, UtcOffsetCorrectsTheReportedOffset) {
  // A master on the PTP timescale runs 37 s ahead of UTC; the announced
  // offset takes that out. On an arbitrary timescale nothing is taken out.
  struct Row {
    std::uint8_t flags1;
    std::int64_t ahead;
    std::int64_t want;
  };
  for (const Row& row : {Row{kFlagPTPTimescale, 37 * kS + kMs, 990 * kUs}, Row{0, kMs, 990 * kUs}}) {
    {
      std::lock_guard lock(mu_);
      observations_.clear();
    }
    auto c = Following();
    c->HandleMessage(master_.Announce(1, 37, 0, row.flags1));
    Path path;
    path.ahead = row.ahead;
    for (int k = 0; k < 8; ++k) E2EExchange(*c, k, path);
    ASSERT_TRUE(WaitObservations(7));
    // Warm-up offsets are zero before the correction.
    EXPECT_EQ(Observations()[0].Offset, row.flags1 != 0 ? -37 * base::kSecond : base::Duration{});
    EXPECT_EQ(Observations()[6].Offset.count(), row.want);
  }
}

TEST_F(ClientExchanges, CorrectionsEnterTheForwardAndReversePaths) {
  // A Sync correction of 500 ns and a Delay_Resp correction of 300 ns are
  // taken off their parts: the delay stays what the wire took.
  auto c = Following();
  for (int k = 0; k < 8; ++k) {
    const std::int64_t local = kLocalStart + k * kS;
    const auto seq = static_cast<std::uint16_t>(k);
    clock_ = local + 100 * kUs;
    c->HandleMessage(master_.Sync(seq, local + kMs, local + 50 * kUs + 500, false, 500 * 65536));
    ASSERT_TRUE(WaitSent(kEventPort, static_cast<std::size_t>(k + 1)));
    ASSERT_TRUE(WaitRequestsFiled(*c, static_cast<std::uint64_t>(k + 1)));
    auto r = master_.DelayResp(LastDelayRequest().Hdr.SequenceId, local + 100 * kUs + kMs + 30 * kUs + 300,
                               kFixtureLocal);
    r.Header.Correction = 300 * 65536;
    auto bytes = r.Header.Encode();
    std::copy(bytes.begin(), bytes.end(), r.Data.DataBuffer.Data.begin());
    c->HandleMessage(r);
  }
  ASSERT_TRUE(WaitObservations(7));
  EXPECT_EQ(Observations()[6].Offset.count(), 990 * kUs);
  EXPECT_EQ(Observations()[6].Oneway.count(), 40 * kUs);
}

TEST_F(ClientExchanges, DelayRequestByModeAndStrategy) {
  struct Row {
    const char* name;
    std::uint8_t announce_flags0;
    bool hybrid;
    std::string strategy;
    bool relax;
    platform::UdpAddress to;
    std::uint8_t type;
    std::size_t size;
    std::uint8_t flags0;
    bool tempered;
  };
  const platform::UdpAddress multicast{kPTPMulticastGroup, kEventPort, {}};
  const platform::UdpAddress peer{kPTPPeerDelayGroup, kEventPort, {}};
  const platform::UdpAddress master{kFixtureMasterIP, kEventPort, {}};
  const Row rows[] = {
      {"multicast", 0, false, "", false, multicast, kDelayReq, 44, 0x00, true},
      {"hybrid", 0, true, "", false, master, kDelayReq, 44, 0x04, false},
      {"hybrid relaxed", 0, true, "", true, master, kDelayReq, 44, 0x04, true},
      {"unicast", kFlagUnicast, false, "", false, master, kDelayReq, 44, 0x04, false},
      {"peer delay", 0, false, "p2p", false, peer, kPDelayReq, 54, 0x00, true},
      {"peer delay, unicast master", kFlagUnicast, false, "p2p", false, peer, kPDelayReq, 54, 0x04, false},
      {"upper-case P2P is end to end", 0, false, "P2P", false, multicast, kDelayReq, 44, 0x00, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = SentTo(kEventPort).size();
    auto source = PtpSource();
    source.ExternalClockConfig.hybrid_e2e = row.hybrid;
    source.ExternalClockConfig.delay_strategy = row.strategy;
    config_.clock_sync.advanced.ptp_tuning.relax_delay_requests = row.relax;
    auto c = Following(source, row.announce_flags0);
    EXPECT_EQ(c->TemperDelayRequests(), row.tempered);
    EXPECT_GE(c->WaitTime().count(), 2 * kMs);
    EXPECT_LT(c->WaitTime().count(), 10 * kMs);
    clock_ = kLocalStart + 123 * kUs;
    c->HandleMessage(master_.Sync(7, kLocalStart, kLocalStart, false, 0, 0,
                                  row.announce_flags0 & kFlagUnicast));
    ASSERT_TRUE(WaitSent(kEventPort, before + 1));
    const auto sent = SentTo(kEventPort).back();
    EXPECT_EQ(sent.to.ip, row.to.ip);
    EXPECT_EQ(sent.to.port, row.to.port);
    ASSERT_EQ(sent.data.size(), row.size);
    HeaderField h;
    ASSERT_TRUE(h.Decode(sent.data));
    EXPECT_EQ(h.GetType(), row.type);
    EXPECT_EQ(h.MessageLength, row.size);
    EXPECT_EQ(h.FlagField[0], row.flags0);
    EXPECT_EQ(h.FlagField[1], 0x3C);
    EXPECT_EQ(h.Control, 1);
    EXPECT_EQ(h.LogMessageInterval, kNoInterval);
    EXPECT_EQ(h.Correction, 0);
    EXPECT_EQ(h.SourcePortIdentity, kFixtureLocal);
    EXPECT_EQ(h.SequenceId, 0);
    DelayRequestMessage d;
    ASSERT_TRUE(d.Decode(sent.data));
    EXPECT_EQ(d.Timestamp.Time().UnixNanos(), kLocalStart + 123 * kUs);
    EXPECT_EQ(c->NextDelayRequestSequence(), 1);
  }
}

TEST_F(ClientExchanges, OneStepPeerDelayTurnaroundComesFromTheCorrection) {
  // Pdelay_Req sent at P; the answer arrives 80 µs plus a 1000 ns
  // turnaround later: the path delay is 40 µs whenever it is handled.
  auto source = PtpSource();
  source.ExternalClockConfig.delay_strategy = "p2p";
  auto c = Following(source);
  ASSERT_NO_FATAL_FAILURE(PeerDelayExchanges(*c, [&](int, std::int64_t local, std::uint16_t seq) {
    clock_ = local + 500 * kUs;  // handled well after it arrived
    c->HandleMessage(master_.PDelayResp(seq, 0, local + 80 * kUs + 1000, kFixtureLocal, false, 1000 * 65536));
  }));
  ASSERT_TRUE(WaitObservations(2));
  EXPECT_EQ(c->CurrentOffsets()->LastUniDelay().count(), 40 * kUs);
}

TEST_F(ClientExchanges, TwoStepPeerDelayWithEarlyFollowUp) {
  auto source = PtpSource();
  source.ExternalClockConfig.delay_strategy = "p2p";
  auto c = Following(source);
  ASSERT_NO_FATAL_FAILURE(PeerDelayExchanges(*c, [&](int k, std::int64_t local, std::uint16_t seq) {
    // Responder's clock 1 ms ahead: receipt at +40 µs, answer 2 µs later;
    // the last Follow_Up comes before its response.
    const std::int64_t t2p2p = local + kMs + 40 * kUs;
    if (k == 2) c->HandleMessage(master_.PDelayRespFollowUp(seq, t2p2p + 2 * kUs, kFixtureLocal));
    c->HandleMessage(master_.PDelayResp(seq, t2p2p, local + 82 * kUs, kFixtureLocal, true));
    if (k != 2) c->HandleMessage(master_.PDelayRespFollowUp(seq, t2p2p + 2 * kUs, kFixtureLocal));
  }));
  ASSERT_TRUE(WaitObservations(2));
  EXPECT_EQ(c->CurrentOffsets()->LastUniDelay().count(), 40 * kUs);
}

// Each row: a datagram and what it must leave behind. Nothing it does may
// send a Delay_Req, reach the servo or change the followed master.
TEST_F(ClientExchanges, DropRules) {
  struct Row {
    const char* name;
    std::function<Message(const ScriptedMaster&)> make;
    std::int64_t sync_in, follow_up_in, delay_resp_in, announce_in, irrelevant_in;
    std::string warning;
  };
  ScriptedMaster other = master_;
  other.port.PortNumber = 2;
  ScriptedMaster own = master_;
  own.port = kFixtureLocal;
  own.port.PortNumber = 5;
  const PortIDField someone{{{9, 9, 9, 9, 9, 9, 9, 9}}, 1};
  auto cut = [](Message m, std::size_t n) {
    m.Data.DataBuffer.Data.resize(n);
    return m;
  };
  const Row rows[] = {
      {"own Sync", [&](auto&) { return own.Sync(1, kLocalStart, kLocalStart); }, 0, 0, 0, 0, 0, ""},
      {"Sync of another port", [&](auto&) { return other.Sync(1, kLocalStart, kLocalStart); }, 1, 0, 0, 0, 0, ""},
      {"Sync cut to 43 bytes", [&](auto& m) { return cut(m.Sync(1, kLocalStart, kLocalStart), 43); }, 1, 0, 0, 0,
       0, "unable to decode incoming sync message: message too short"},
      {"Follow_Up of another port", [&](auto&) { return other.FollowUp(1, kLocalStart); }, 0, 0, 0, 0, 1, ""},
      {"Follow_Up from the error queue",
       [&](auto& m) {
         auto f = m.FollowUp(1, kLocalStart);
         f.Data.MsgQueue = 1;
         return f;
       },
       0, 0, 0, 0, 0, ""},
      {"Follow_Up cut to 43 bytes", [&](auto& m) { return cut(m.FollowUp(1, kLocalStart), 43); }, 0, 1, 0, 0, 0,
       "unable to decode incoming follow-up message: message too short"},
      {"Delay_Resp for another requester", [&](auto& m) { return m.DelayResp(0, kLocalStart, someone); }, 0, 0, 0,
       0, 1, ""},
      {"Delay_Resp of another port", [&](auto&) { return other.DelayResp(0, kLocalStart, kFixtureLocal); }, 0, 0, 0,
       0, 1, ""},
      {"Delay_Resp cut to 53 bytes", [&](auto& m) { return cut(m.DelayResp(0, kLocalStart, kFixtureLocal), 53); },
       0, 0, 0, 0, 0, "unable to decode incoming delay response message: message too short"},
      {"Pdelay_Resp cut to 53 bytes",
       [&](auto& m) { return cut(m.PDelayResp(0, kLocalStart, kLocalStart, kFixtureLocal, true), 53); }, 0, 0, 0,
       0, 0, "unable to decode incoming delay response message: message too short"},
      {"Pdelay_Resp for another requester",
       [&](auto& m) { return m.PDelayResp(0, kLocalStart, kLocalStart, someone, true); }, 0, 0, 0, 0, 1, ""},
      {"Pdelay_Resp_Follow_Up cut to 53 bytes",
       [&](auto& m) { return cut(m.PDelayRespFollowUp(0, kLocalStart, kFixtureLocal), 53); }, 0, 0, 0, 0, 0,
       "unable to decode incoming peer delay follow-up message: message too short"},
      {"Announce of another port", [&](auto&) { return other.Announce(1, 37, 0, kFlagPTPTimescale); }, 0, 0, 0, 0,
       0, ""},
      {"Announce cut to 63 bytes", [&](auto& m) { return cut(m.Announce(1, 37), 63); }, 0, 0, 0, 1, 0,
       "Unable to decode announce message"},
      {"Delay_Req of another client", [&](auto&) {
         ScriptedMaster peer = master_;
         peer.port = someone;
         DelayRequestMessage d = MakeDelayRequest({kVersion2008, 0, someone, 3}, false);
         return peer.Wrap(ScriptedMaster::Bytes(d), kLocalStart, kEventPort);
       },
       0, 0, 0, 0, 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::SharedWarningLimiter().Clear();  // each row's warning is a first occurrence
    auto c = Following();
    const std::size_t warnings = logs_.Of("PTP/Client/0").size();
    c->HandleMessage(row.make(master_));
    const auto p = Packets(*c);
    EXPECT_EQ(p.Sync.In, row.sync_in);
    EXPECT_EQ(p.FollowUp.In, row.follow_up_in);
    EXPECT_EQ(p.DelayResponse.In, row.delay_resp_in);
    EXPECT_EQ(p.Announce.In, row.announce_in);
    EXPECT_EQ(p.IrrelevantMulticast.In, row.irrelevant_in);
    EXPECT_EQ(p.DelayRequest.Out, 0);
    EXPECT_EQ(c->RemotePortId(), master_.port);
    EXPECT_EQ(c->PtpNotifiedCurrentUTCOffset().count(), 0);
    const auto lines = logs_.Of("PTP/Client/0");
    if (row.warning.empty()) {
      EXPECT_EQ(lines.size(), warnings);
    } else {
      ASSERT_EQ(lines.size(), warnings + 1);
      EXPECT_EQ(lines.back(), "W " + row.warning);
    }
  }
  EXPECT_TRUE(Observations().empty());
}

// A new master between a Delay_Req and its answer: the answer belongs to
// the store of the Sync that caused it. The new store has bound no
// Delay_Req, so it files nothing (unchecked, the answer would land in its
// slot 0, where the bindings of a fresh store point).
TEST_F(ClientExchanges, AResetBetweenSyncAndDelayRespFilesNothingIntoTheNewStore) {
  auto c = Following();  // multicast: the request waits its tempered wait, in virtual time
  const auto before = c->CurrentOffsets();
  clock_ = kLocalStart + 100 * kUs;
  c->HandleMessage(master_.Sync(100, kLocalStart + kMs, kLocalStart + 50 * kUs));
  ASSERT_EQ(Packets(*c).DelayRequest.Out, 1);
  c->DoBMCReset(master_.Best());  // while the request waits to be sent
  const auto after = c->CurrentOffsets();
  ASSERT_NE(after, before);
  ASSERT_TRUE(WaitSent(kEventPort, 1));
  ASSERT_TRUE(WaitRequestsFiled(*c, 1));
  const std::uint16_t request = LastDelayRequest().Hdr.SequenceId;
  c->HandleMessage(master_.DelayResp(request, kLocalStart + kMs + 130 * kUs, kFixtureLocal));
  EXPECT_EQ(Packets(*c).DelayResponse.In, 1);
  EXPECT_FALSE(after->isT4ForSeqNumberSet(request));
}

// The send task holds one request and its queue 16 more; the Delay_Req of
// a Sync past that is dropped: counted as a drop, logged once, neither
// sent nor counted out.
TEST_F(ClientExchanges, AFullSendQueueCountsADropNotASend) {
  auto c = Following();  // multicast: each request waits its tempered wait, and virtual time stands
  constexpr int kSyncs = 20;
  for (int k = 0; k < kSyncs; ++k) {
    const std::int64_t local = kLocalStart + k * kS;
    clock_ = local + 100 * kUs;
    c->HandleMessage(master_.Sync(static_cast<std::uint16_t>(100 + k), local + kMs, local + 50 * kUs));
  }
  ASSERT_EQ(Packets(*c).Sync.In, kSyncs);
  // 16 or 17: whether the send task took the first before the queue filled.
  const auto out = static_cast<std::uint64_t>(Packets(*c).DelayRequest.Out);
  EXPECT_GE(out, 16u);
  EXPECT_LE(out, 17u);
  EXPECT_EQ(c->DelayRequestsDropped(), kSyncs - out);
  EXPECT_EQ(c->NextDelayRequestSequence(), out);
  EXPECT_EQ(logs_.Count("PTP/Client/0 W Unable to send delay request: 16 requests are waiting to be sent"), 1u)
      << ::testing::PrintToString(logs_.Lines());
  ASSERT_TRUE(WaitSent(kEventPort, out));
  ASSERT_TRUE(WaitRequestsFiled(*c, out));
  EXPECT_EQ(SentTo(kEventPort).size(), out);
}

TEST_F(ClientExchanges, SyncBeforeTheFirstResetIsCountedOnly) {
  auto c = Make(PtpSource());
  c->HandleMessage(master_.Sync(1, kLocalStart, kLocalStart));
  EXPECT_EQ(Packets(*c).Sync.In, 1);
  EXPECT_EQ(Packets(*c).DelayRequest.Out, 0);
  EXPECT_FALSE(c->FirstBmcResetDone());
}

TEST_F(ClientExchanges, RepeatedSyncSequenceStartsNoSecondExchange) {
  auto c = Following();
  c->HandleMessage(master_.Sync(5000, kLocalStart, kLocalStart));
  c->HandleMessage(master_.Sync(5000, kLocalStart, kLocalStart + kS));
  EXPECT_EQ(Packets(*c).Sync.In, 2);
  EXPECT_EQ(Packets(*c).DelayRequest.Out, 1);
}

TEST_F(ClientExchanges, SourceTexts) {
  auto c = Following();
  const auto m = master_.Sync(1, 0, 0);
  const auto plain = c->GetLogSourceAndURI(m, "");
  EXPECT_EQ(plain.URI, "10.0.0.1:0:001b21fffe123456");
  EXPECT_EQ(plain.LogSource, "10.0.0.1 (Clock id: 001b21fffe123456 - Port id: 1 - Transmission type: Multicast)");
  const auto named = c->GetLogSourceAndURI(master_.Sync(1, 0, 0, false, 0, 0, kFlagUnicast), "eth0");
  EXPECT_EQ(named.LogSource,
            "10.0.0.1:0 (Clock id: 001b21fffe123456 - Port id: 1 - Transmission type: Unicast - Source interface: "
            "eth0)");
  auto hybrid = PtpSource();
  hybrid.ExternalClockConfig.hybrid_e2e = true;
  auto h = Following(hybrid);
  EXPECT_EQ(h->GetLogSourceAndURI(m, "").LogSource,
            "10.0.0.1 (Clock id: 001b21fffe123456 - Port id: 1 - Transmission type: Hybrid)");
}

}  // namespace
}  // namespace velkarin::ptp::testing
