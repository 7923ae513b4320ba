// The Signalling handler of the client side: GRANTs renew or halve what
// was asked for, only from the masters asked; the TLV walk keeps inside
// the message, survives unknown and cut TLVs, and hands master-side
// requests over once; ACKNOWLEDGE CANCEL is logged.
#include "ptp/client/signalling.h"

#include <gtest/gtest.h>

#include "ptp/client/subscriptions.h"
#include "ptp_test_support.h"
#include "signalling_port_fake.h"

namespace velkarin::ptp {
namespace {

using base::kMillisecond;
using base::kSecond;
using testing::FakeSignallingPort;
using testing::GrantBytes;
using testing::kSubscriberPort;
using testing::kGrantingMaster;
using testing::MasterAt;
using testing::Received;

// A TLV of any type with that many value bytes.
std::vector<std::uint8_t> Tlv(std::uint16_t type, std::vector<std::uint8_t> value) {
  // Type and length go out high byte first, and the length counts the value without these four
  // bytes: type 0x8001 with five bytes starts 80 01 00 05. The value is not checked against the
  // type, so a TLV too short for its type can be built as well.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A Signalling header (MessageLength set to the whole datagram unless
// given) followed by the TLVs.
std::vector<std::uint8_t> SignallingDatagram(const std::vector<std::vector<std::uint8_t>>& tlvs,
                                     std::optional<std::uint16_t> length = std::nullopt) {
  // Room for the header is left at the front and the TLVs are appended behind it, so that the
  // total size is known when the header is made.
  std::vector<std::uint8_t> out(SignallingMessage::kSize);
  for (const auto& t : tlvs) out.insert(out.end(), t.begin(), t.end());
  auto header =
      MakeSignalling({kVersion2008, 4, kGrantingMaster, 9}, kSubscriberPort, out.size() - SignallingMessage::kSize);
  if (length) header.Hdr.MessageLength = *length;
  // Has to come after the override above, as the length is written into the datagram here.
  header.EncodeInto(out);
  return out;
}

// The TLV of a GRANT to the local port.
std::vector<std::uint8_t> GrantTlv(std::uint8_t type, std::int8_t interval, std::uint32_t duration) {
  // Drops the header and keeps the 12 bytes of the TLV, so that a GRANT can be placed among other
  // TLVs.
  auto full = GrantBytes(type, interval, duration);
  return {full.begin() + SignallingMessage::kSize, full.end()};
}

class SignallingTest : public ::testing::Test {
 protected:
  void Subscribe(std::uint8_t type, std::uint8_t last = 10) {
    // Creating a subscription sends nothing yet: the first REQUEST leaves when the 10 s timer runs
    // out. A grant time still at 10 s therefore means that no grant was applied.
    subs_.RenewOrCreate(MasterAt(last), type, 10 * kSecond, kGrantingMaster, kSubscriberPort);
  }
  // The default sender is the same master that Subscribe uses, so a grant matches unless a test
  // names another.
  void Receive(std::vector<std::uint8_t> bytes, std::uint8_t last = 10) {
    ReceiveSignallingMessage(port_, subs_, Received(std::move(bytes), MasterAt(last)));
  }
  std::vector<std::string> Lines() const { return log_.Of("PTP/Client/4"); }
  std::int64_t SignallingIn() { return port_.Stats().Entry().Packets.Signalling.In; }

  testing::LogCapture log_;
  // The order of these members matters: the port uses the clock and the subscriptions use the
  // port, so each is built after what it needs and destroyed before it.
  base::VirtualTimeBase time_;
  FakeSignallingPort port_{time_};
  UnicastSubscriptions subs_{port_};
};

TEST_F(SignallingTest, GrantOfSixHundredSecondsRenewsAfter597) {
  Subscribe(kSync);
  Receive(GrantBytes(kSync, -4, 600));
  EXPECT_EQ(SignallingIn(), 1);
  EXPECT_EQ(port_.Granted(), (std::map<std::uint8_t, std::int8_t>{{kSync, -4}}));
  const auto state = subs_.States().at(0);
  // Renewal is due 3 s before the grant ends. The margin is fixed, not a share of the duration:
  // 3600 s gives 3597 s further down.
  EXPECT_EQ(state.unicastGrantTime, 597 * kSecond);
  EXPECT_EQ(state.backoffIteration, 0);
  // The new timer must be waiting on the virtual clock before time moves, or the step below could
  // pass it by.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // One millisecond short of the renewal, to show that the REQUEST does not leave early.
  time_.Advance(597 * kSecond - kMillisecond);
  EXPECT_EQ(port_.SentCount(), 0u);
  time_.Advance(kMillisecond);
  ASSERT_TRUE(port_.WaitSent(1));
  EXPECT_EQ(port_.Sent()[0].Request().LogMessageInterval, -4);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SignallingTest, GrantedIntervalsAreRecordedPerType) {
  Subscribe(kSync);
  Subscribe(kDelayResp);
  Subscribe(kAnnounce);
  // The granted values differ from those asked for (-5 against -4, -2 against -3, 0 against 1), so
  // the map shows what the master granted and not what was wanted. The three subscriptions share
  // one address and are told apart by type.
  Receive(GrantBytes(kSync, -5, 600));
  Receive(GrantBytes(kDelayResp, -2, 600));
  Receive(GrantBytes(kAnnounce, 0, 600));
  EXPECT_EQ(port_.Granted(), (std::map<std::uint8_t, std::int8_t>{{kSync, -5}, {kDelayResp, -2}, {kAnnounce, 0}}));
}

TEST_F(SignallingTest, RefusalWarnsAndAsksAgainAtHalfTheRate) {
  Subscribe(kSync);
  Receive(GrantBytes(kSync, -4, 0));
  EXPECT_EQ(Lines(), std::vector<std::string>{"W Unicast grant offer rate for Sync not agreed to at rate: -4"});
  // A refusal must not be recorded as a granted interval.
  EXPECT_TRUE(port_.Granted().empty());
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(2 * kSecond);
  ASSERT_TRUE(port_.WaitSent(1));
  // One step up in the logarithm halves the rate: -4 is 16 a second, -3 is 8. The second refusal
  // takes it on to -2, which is 4 a second.
  EXPECT_EQ(port_.Sent()[0].Request().LogMessageInterval, -3);
  // The timer thread has to be asleep again after its REQUEST before the next refusal and the next
  // step of the clock.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  Receive(GrantBytes(kSync, -3, 0));
  time_.Advance(2 * kSecond);
  ASSERT_TRUE(port_.WaitSent(2));
  EXPECT_EQ(port_.Sent()[1].Request().LogMessageInterval, -2);
}

// Grants that match no subscription change nothing and send nothing: one
// spoofed datagram must not aim REQUESTs at an address.
TEST_F(SignallingTest, GrantsNobodyAskedForAreIgnored) {
  Subscribe(kSync, 10);
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint8_t from;
    std::uint32_t duration;
  } cases[] = {
      {"another address", kSync, 99, 600},
      {"another type", kDelayResp, 10, 600},
      {"a refusal from another address", kSync, 99, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receive(GrantBytes(c.type, -4, c.duration), c.from);
  }
  // An unmatched grant must not create a subscription either.
  ASSERT_EQ(subs_.States().size(), 1u);
  EXPECT_EQ(subs_.States()[0].interval, -4);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 10 * kSecond);
  EXPECT_TRUE(port_.Granted().empty());
  EXPECT_TRUE(Lines().empty());
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // Lets the original timer run out, so that whatever the stray grants might have set off would be
  // among the recorded sends.
  time_.Advance(10 * kSecond);
  ASSERT_TRUE(port_.WaitSent(1));
  for (const auto& s : port_.Sent()) EXPECT_EQ(s.to, MasterAt(10));
}

TEST_F(SignallingTest, GrantRelayedThroughLoopbackCountsForTheMasterInItsIPHeader) {
  Subscribe(kSync);
  // The datagram seems to come from loopback, where no subscription exists, so matching by the
  // socket's sender alone would drop the grant.
  auto message = Received(GrantBytes(kSync, -4, 600), {platform::IPAddress::V4(127, 0, 0, 1), 320, {}});
  // The first address is the original sender, and that is the one the grant must be matched by.
  message.Data.IPv4Header = IPHeader{MasterAt(10).ip, platform::IPAddress::V4(192, 0, 2, 1)};
  ReceiveSignallingMessage(port_, subs_, message);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
}

TEST_F(SignallingTest, UnknownTlvBeforeGrantIsLoggedAndTheGrantStillCounts) {
  Subscribe(kSync);
  // The unknown TLV takes 4 + 5 bytes, so the GRANT is found only if the walk steps by the length
  // field. 0x8001 is the 32769 in the log line.
  Receive(SignallingDatagram({Tlv(0x8001, {1, 2, 3, 4, 5}), GrantTlv(kSync, -4, 600)}));
  EXPECT_EQ(Lines(), std::vector<std::string>{"E TLV type in signalling message is not supported: 32769"});
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
}

// How the walk ends on bytes that do not form a whole TLV, and whether a
// GRANT before them still counts.
TEST_F(SignallingTest, WalkStopsAtTheEndOfTheMessage) {
  const auto grant = GrantTlv(kSync, -4, 600);
  auto cut_grant = grant;
  // Two bytes short of the 12 a GRANT needs, while its length field still announces the full
  // value.
  cut_grant.resize(10);
  // A GRANT read whole before the walk stops keeps its effect; one that is cut, too short or
  // outside the message has none. The walk ends at the smaller of MessageLength and the bytes
  // received: a claimed 60 over a datagram of 54 does not help the cut GRANT. An unknown TLV that
  // claims 0x40 bytes but has two ends the walk without a log line.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    std::vector<std::string> lines;
    bool granted;
  } cases[] = {
      {"one byte left", SignallingDatagram({grant, {0}}),
       {"W Unable to determine TLV type in signalling message: unexpected EOF"}, true},
      {"three bytes left", SignallingDatagram({grant, {0, 5, 0}}),
       {"W Unable to determine TLV length in signalling message: unexpected EOF"}, true},
      {"GRANT cut short", SignallingDatagram({cut_grant}),
       {"W Unable to decode incoming TLV in signalling message: unexpected EOF"}, false},
      {"GRANT whose length says 2", SignallingDatagram({Tlv(kGrantUnicastTransmission, {0x00, 0xFC})}),
       {"W Unable to decode incoming TLV in signalling message: TLV too short"}, false},
      {"MessageLength past the datagram",
       SignallingDatagram({cut_grant}, SignallingMessage::kSize + 16),
       {"W Unable to decode incoming TLV in signalling message: unexpected EOF"}, false},
      // The bytes behind MessageLength are not part of the message.
      {"GRANT behind MessageLength", SignallingDatagram({grant}, SignallingMessage::kSize), {}, false},
      {"unknown TLV running past the end", SignallingDatagram({grant, {0x80, 0x01, 0x00, 0x40, 1, 2}}), {}, true},
      {"header only", SignallingDatagram({}), {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    // Each case needs its own subscription, because a grant accepted in one case would leave 597 s
    // behind for the next.
    UnicastSubscriptions subs(port_);
    subs.RenewOrCreate(MasterAt(10), kSync, 10 * kSecond, kGrantingMaster, kSubscriberPort);
    ReceiveSignallingMessage(port_, subs, Received(c.datagram, MasterAt(10)));
    EXPECT_EQ(log.Of("PTP/Client/4"), c.lines);
    EXPECT_EQ(subs.States()[0].unicastGrantTime, c.granted ? 597 * kSecond : 10 * kSecond);
  }
}

TEST_F(SignallingTest, RecordShorterThanSignallingIsDropped) {
  auto bytes = GrantBytes(kSync, -4, 600);
  // One byte less than the 44-byte header.
  bytes.resize(43);
  Subscribe(kSync);
  Receive(bytes);
  EXPECT_EQ(Lines(), std::vector<std::string>{"W Unable to decode incoming signalling message: message too short"});
  // Counted although dropped: the counter is raised before the message is decoded.
  EXPECT_EQ(SignallingIn(), 1);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 10 * kSecond);
}

TEST_F(SignallingTest, ErrorQueueEchoIsDroppedUncounted) {
  Subscribe(kSync);
  auto message = Received(GrantBytes(kSync, -4, 600), MasterAt(10));
  // A nonzero value marks the record as coming from the socket's error queue, where the kernel
  // returns our own transmissions; it is not received traffic and so is not counted.
  message.Data.MsgQueue = 1;
  ReceiveSignallingMessage(port_, subs_, message);
  EXPECT_EQ(SignallingIn(), 0);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 10 * kSecond);
}

TEST_F(SignallingTest, MasterSideTakesRequestsOnceAndTheWalkEndsThere) {
  RequestUnicastTransmissionTLV request;
  request.MessageType = kSync << 4;
  request.Duration = 60;
  const auto request_tlv = request.Encode();
  const std::vector<std::uint8_t> req(request_tlv.begin(), request_tlv.end());
  CancelUnicastTransmissionTLV cancel;
  const auto cancel_tlv = cancel.Encode();
  const std::vector<std::uint8_t> can(cancel_tlv.begin(), cancel_tlv.end());
  Subscribe(kSync);

  port_.SetMasterSide(true);
  Receive(SignallingDatagram({req, can, GrantTlv(kSync, -4, 600)}));
  // There are two TLVs for the master side but one hand-over, because the first already passes on
  // the complete message.
  ASSERT_EQ(port_.ToMasterSide().size(), 1u);
  // The header, REQUEST, CANCEL and GRANT together: the master side gets the whole datagram and
  // walks it itself.
  EXPECT_EQ(port_.ToMasterSide()[0].Data.DataBuffer.Data.size(), 44u + 10 + 6 + 12);
  // The walk ended at the hand-over, so the GRANT behind was not read on the client side.
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 10 * kSecond);

  // Without a master side they are skipped and the GRANT behind counts.
  port_.SetMasterSide(false);
  Receive(SignallingDatagram({req, can, GrantTlv(kSync, -4, 600)}));
  EXPECT_EQ(port_.ToMasterSide().size(), 1u);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SignallingTest, AcknowledgeCancelIsLoggedOnly) {
  Subscribe(kSync);
  AcknowledgeCancelUnicastTransmissionTLV ack;
  ack.MessageType = kDelayResp << 4;
  const auto tlv = ack.Encode();
  Receive(SignallingDatagram({{tlv.begin(), tlv.end()}, GrantTlv(kSync, -4, 600)}));
  // The subscription here is for Sync, yet the line appears: it takes its type from the TLV and
  // needs no matching subscription.
  EXPECT_EQ(Lines(), std::vector<std::string>{"W Unicast subscription cancelled for type Delay Response"});
  // The GRANT behind it is read where the walk meets it.
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
  // The acknowledgement itself is not answered.
  EXPECT_EQ(port_.SentCount(), 0u);
}

TEST_F(SignallingTest, GrantsForOtherTargetsGoToARunningSimulator) {
  const PortIDField simulated{{{0xFF, 0x01, 0x69, 0xFE, 0xE8, 0x03, 0x00, 0x00}}, 1};
  Subscribe(kSync);
  port_.SetSimulatorRunning(true);
  // Address and type fit the port's own subscription, so the target identity alone decides where
  // this grant goes.
  Receive(GrantBytes(kSync, -4, 600, simulated));
  ASSERT_EQ(port_.ToSimulator().size(), 1u);
  EXPECT_EQ(port_.ToSimulator()[0].first, simulated);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 10 * kSecond);
  // The port's own grants stay the port's.
  Receive(GrantBytes(kSync, -4, 600));
  EXPECT_EQ(port_.ToSimulator().size(), 1u);
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
}

TEST_F(SignallingTest, SimulatedClientsApplyGrantsToTheirOwnSubscriptions) {
  const PortIDField simulated{{{0xFF, 0x01, 0x69, 0xFE, 0xE8, 0x03, 0x00, 0x00}}, 1};
  UnicastSubscriptions client(port_);
  // The last argument is the identity the REQUESTs are sent under, which sets this client apart
  // from the port it shares.
  client.RenewOrCreate(MasterAt(10), kSync, kSecond, kGrantingMaster, simulated);
  GrantUnicastTransmissionTLV refusal;
  refusal.MessageType = kSync << 4;
  // The duration is left at its default, which counts as a refusal.
  EXPECT_EQ(client.ApplyGrant(MasterAt(10), refusal), UnicastSubscriptions::GrantOutcome::kRefused);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(2 * kSecond);
  ASSERT_TRUE(port_.WaitSent(1));
  const auto sent = port_.Sent()[0];
  EXPECT_EQ(sent.Header().Hdr.SourcePortIdentity, simulated);
  EXPECT_EQ(sent.Request().LogMessageInterval, -3);
  EXPECT_TRUE(port_.Granted().empty());
  // A refusal that comes through the handler logs a warning; applied directly to a subscription
  // set, it is silent.
  EXPECT_TRUE(Lines().empty());
  client.Stop();
  // Whatever is sent last, up to and including Stop, must carry the simulated identity and not the
  // port's own.
  EXPECT_EQ(port_.Sent().back().Header().Hdr.SourcePortIdentity, simulated);
}

// ptp4l as a unicast master: its GRANT of Announce (interval 0, 3600 s)
// renews our subscription; its slave's REQUEST of Sync and Delay_Resp in
// one message reaches our master side once.
TEST_F(SignallingTest, Ptp4lGrantAndTwoRequestMessage) {
  // The capture is picked by size: 44 header bytes and a 12-byte GRANT make 56. The message
  // further down has two REQUESTs of 10 bytes each, which makes 64.
  const auto grant = testing::FindCapture("unicast", kSignalling, 56);
  // An empty result would mean that the capture was not found, and the checks below would then say
  // nothing about the handler.
  ASSERT_FALSE(grant.bytes.empty());
  Subscribe(kAnnounce);
  Receive(grant.bytes);
  // The master granted 0 where the port asks for 1, and the granted value is the one recorded.
  EXPECT_EQ(port_.Granted(), (std::map<std::uint8_t, std::int8_t>{{kAnnounce, 0}}));
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 3597 * kSecond);
  EXPECT_TRUE(Lines().empty());

  const auto requests = testing::FindCapture("unicast", kSignalling, 64);
  ASSERT_FALSE(requests.bytes.empty());
  port_.SetMasterSide(true);
  Receive(requests.bytes);
  EXPECT_EQ(port_.ToMasterSide().size(), 1u);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(SignallingTest, CancelOfAnnounceGoesToEveryPort) {
  CancelUnicast(port_, kAnnounce, MasterAt(10), kGrantingMaster, kSubscriberPort);
  CancelUnicast(port_, kSync, MasterAt(10), kGrantingMaster, kSubscriberPort);
  const auto sent = port_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // For Announce the target identity is all ones, meaning every port, although a master was passed
  // in. The length 0x0032 is 50: 44 for the header and 6 for the CANCEL, whose 0xb0 holds the
  // Announce type in its upper half.
  EXPECT_EQ(testing::ToHex(sent[0].bytes),
            "0c02" "0032" "04" "00" "043c" "0000000000000000" "00000000"
            "001b21fffe000001" "0001" "0000" "05" "7f"
            "ffffffffffffffff" "ffff"
            "0006" "0002" "b0" "00");
  // For other types, here Sync, the target stays the master that was given.
  EXPECT_EQ(sent[1].Header().TargetPortIdentity, kGrantingMaster);
  EXPECT_EQ(sent[1].Header().Hdr.SequenceId, 1);
  // The fake port counts nothing when it sends, so this total comes from CancelUnicast itself.
  EXPECT_EQ(port_.Stats().Entry().Packets.Signalling.Out, 2);
}

}  // namespace
}  // namespace velkarin::ptp
