// The port in unicast mode: it asks its master for Sync and Delay_Resp,
// processes unicast Syncs at the granted interval, sends Delay_Reqs to the
// master and cancels what it asked for at shutdown.
#include <gtest/gtest.h>

#include "client_support.h"

namespace velkarin::ptp::testing {
namespace {

struct Negotiation {
  std::uint8_t messageType = 0;  // the TLV's upper nibble, shifted down
  std::uint16_t tlvType = 0;
  std::int8_t interval = 0;
  PortIDField target{};
};

class ClientUnicast : public ClientFixture {
 protected:
  std::vector<Negotiation> Signalling(std::uint16_t tlv_type) const {
    std::vector<Negotiation> out;
    for (const auto& d : SentTo(kGeneralPort)) {
      SignallingMessage s;
      if (!s.Decode(d.data) || s.Hdr.GetType() != kSignalling || d.to.ip != kFixtureMasterIP) continue;
      WireReader r(std::span(d.data).subspan(SignallingMessage::kSize));
      Negotiation n;
      n.tlvType = r.U16();
      if (n.tlvType != tlv_type) continue;
      r.U16();
      n.messageType = static_cast<std::uint8_t>(r.U8() >> 4);
      n.interval = r.I8();
      n.target = s.TargetPortIdentity;
      out.push_back(n);
    }
    return out;
  }
  bool WaitSignalling(std::uint16_t tlv_type, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Signalling(tlv_type).size() >= n) return true;
      time_.Advance(base::kMillisecond * 10);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }
  Message Grant(std::uint8_t type, std::int8_t interval, std::uint32_t seconds, platform::IPAddress from) {
    GrantUnicastTransmissionTLV tlv;
    tlv.MessageType = static_cast<std::uint8_t>(type << 4);
    tlv.LogMessageInterval = interval;
    tlv.Duration = seconds;
    auto bytes = EncodeGrant({kVersion2008, 0, master_.port, 1}, kFixtureLocal, tlv);
    ScriptedMaster sender = master_;
    sender.ip = from;
    return sender.Wrap({bytes.begin(), bytes.end()}, 0, kGeneralPort);
  }
  std::shared_ptr<Client> Unicast(core::sources::TimeSourceConfiguration source = PtpSource()) {
    source.ExternalClockConfig.sync_interval = -4;
    source.ExternalClockConfig.delayrequest_interval = -4;
    source.ExternalClockConfig.unicast_master_table = {"gm.example"};
    foreign_.CreateForeignClocksContext(MakeContextKey("", 0, kFixtureMasterIP));
    Channels channels;
    auto c = Client::NewClient(done_.get_token(), channels, {general_.get(), event_.get()},
                               std::make_shared<CommonOrigin>(), source, kFixtureLocal, kFixtureMasterIP, Env());
    c->Start();
    return c;
  }
};

TEST_F(ClientUnicast, RequestsGrantsExchangesAndCancels) {
  auto c = Unicast();
  // The table's host name was resolved by the controller: its Announce
  // subscription asks that address at once, with no look-up of its own.
  ASSERT_TRUE(WaitSignalling(kRequestUnicastTransmission, 1));
  EXPECT_EQ(Signalling(kRequestUnicastTransmission)[0].messageType, kAnnounce);
  EXPECT_EQ(Signalling(kRequestUnicastTransmission)[0].target, kAllPorts);

  c->DoBMCReset(master_.Best(kFlagUnicast));
  EXPECT_EQ(c->Mode(), kModeUnicast);
  EXPECT_TRUE(c->DelayRequestsAreUnicast());
  EXPECT_FALSE(c->TemperDelayRequests());
  EXPECT_EQ(resets_.load(), 1);
  // Sync and Delay_Resp a second after the reset, at the desired -4.
  // (The unanswered Announce subscription keeps asking meanwhile.)
  std::set<std::uint8_t> types;
  for (int i = 0; i < 400 && types.size() < 2; ++i) {
    ASSERT_TRUE(WaitSignalling(kRequestUnicastTransmission, Signalling(kRequestUnicastTransmission).size() + 1));
    for (const auto& request : Signalling(kRequestUnicastTransmission)) {
      if (request.messageType == kAnnounce) continue;
      types.insert(request.messageType);
      EXPECT_EQ(request.interval, -4);
      EXPECT_EQ(request.target, master_.port);
    }
  }
  EXPECT_EQ(types, (std::set<std::uint8_t>{kSync, kDelayResp}));

  // A GRANT from an address never asked is ignored.
  c->HandleMessage(Grant(kSync, -3, 600, platform::IPAddress::V4(10, 0, 0, 66)));
  EXPECT_EQ(c->GrantedInterval(kSync), kUnknownInterval);
  c->HandleMessage(Grant(kSync, -4, 600, kFixtureMasterIP));
  c->HandleMessage(Grant(kDelayResp, -4, 600, kFixtureMasterIP));
  EXPECT_EQ(c->GrantedInterval(kSync), -4);
  EXPECT_EQ(c->GrantedInterval(kDelayResp), -4);

  // Unicast Syncs at the granted -4: a Delay_Req to the master with the
  // unicast flag, sent without the tempered wait.
  const std::size_t before = SentTo(kEventPort).size();
  clock_ = kLocalStart + 100 * kUs;
  c->HandleMessage(master_.Sync(1, kLocalStart + kMs, kLocalStart + 50 * kUs, false, 0, kNoInterval, kFlagUnicast));
  for (int i = 0; i < 2000 && SentTo(kEventPort).size() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ASSERT_EQ(SentTo(kEventPort).size(), before + 1);
  const auto sent = SentTo(kEventPort).back();
  EXPECT_EQ(sent.to.ip, kFixtureMasterIP);
  EXPECT_EQ(sent.data[6] & kFlagUnicast, kFlagUnicast);

  // Shutdown: a CANCEL for each subscription, Announce to every port.
  done_.request_stop();
  ASSERT_TRUE(logs_.WaitFor("PTP/Client/0 I Client exiting: 999"));
  const auto cancels = Signalling(kCancelUnicastTransmission);
  ASSERT_EQ(cancels.size(), 3u);
  for (const auto& cancel : cancels) {
    EXPECT_EQ(cancel.target, cancel.messageType == kAnnounce ? kAllPorts : master_.port);
  }
  const std::size_t after = SentTo(kGeneralPort).size();
  time_.Advance(base::kSecond * 700);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SentTo(kGeneralPort).size(), after);
}

TEST_F(ClientUnicast, ResetToAnotherMasterMovesTheSubscriptions) {
  auto c = Unicast();
  c->DoBMCReset(master_.Best(kFlagUnicast));
  ASSERT_TRUE(WaitSignalling(kRequestUnicastTransmission, 3));
  ScriptedMaster second = master_;
  second.port.ClockIdentity.Id[7] = 0x57;
  second.ip = platform::IPAddress::V4(10, 0, 0, 3);
  c->DoBMCReset(second.Best(kFlagUnicast));
  // The first master's Sync and Delay_Resp are cancelled at once.
  const auto cancels = Signalling(kCancelUnicastTransmission);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(c->RemoteIP(), "10.0.0.3");
  bool asked_second = false;
  for (int i = 0; i < 400 && !asked_second; ++i) {
    time_.Advance(base::kMillisecond * 10);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    for (const auto& d : SentTo(kGeneralPort)) asked_second |= d.to.ip == second.ip;
  }
  EXPECT_TRUE(asked_second);
}

TEST_F(ClientUnicast, ARequestBehindAGrantReachesTheMasterSideOnce) {
  // A peer that is master and client at once: its GRANT is the client
  // side's, its REQUEST the master side's, which answers with a GRANT.
  auto source = PtpSource();
  source.ExternalClockConfig.serve_unicast = true;
  auto c = Make(source);
  ASSERT_NE(c->GetServer(), nullptr);
  RequestUnicastTransmissionTLV request;
  request.MessageType = static_cast<std::uint8_t>(kSync << 4);
  request.LogMessageInterval = 0;
  request.Duration = 60;
  GrantUnicastTransmissionTLV grant;
  grant.MessageType = static_cast<std::uint8_t>(kAnnounce << 4);
  grant.Duration = 60;
  SignallingMessage header = MakeSignalling({kVersion2008, 0, master_.port, 1}, kFixtureLocal,
                                            GrantUnicastTransmissionTLV::kSize + RequestUnicastTransmissionTLV::kSize);
  std::vector<std::uint8_t> bytes = ScriptedMaster::Bytes(header);
  for (auto b : grant.Encode()) bytes.push_back(b);
  for (auto b : request.Encode()) bytes.push_back(b);
  c->HandleMessage(master_.Wrap(bytes, kLocalStart, kGeneralPort));
  std::vector<platform::MemoryDatagram> grants;
  for (int i = 0; i < 2000 && grants.empty(); ++i) {
    time_.Advance(base::kMillisecond);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    for (const auto& d : SentTo(kGeneralPort)) {
      if (d.to.ip == kFixtureMasterIP && d.data.size() >= 46 && d.data[44] == 0 && d.data[45] == 5) grants.push_back(d);
    }
  }
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(Packets(*c).Signalling.In, 1);
}

TEST_F(ClientUnicast, ServerOnlySourceNeverMeasuresAndLogsNothingAtShutdown) {
  auto source = PtpSource();
  source.ExternalClockConfig.server_only = true;
  auto c = Make(source);
  c->DoBMCReset(master_.Best());
  EXPECT_FALSE(c->FirstBmcResetDone());
  c->HandleMessage(master_.Sync(1, kLocalStart, kLocalStart));
  EXPECT_EQ(Packets(*c).DelayRequest.Out, 0);
  done_.request_stop();
  c.reset();
  EXPECT_EQ(logs_.Count("PTP/Client/0 I Client exiting: 999"), 0u);
}

}  // namespace
}  // namespace velkarin::ptp::testing
