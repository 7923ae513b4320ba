/*
 * Plays the client's part of an SPTP exchange against a server: a flagged Delay_Req goes in, and a
 * Sync with the time of its receipt and an Announce with the origin time come back. The tests call
 * HandleMessage directly and read Sent() right after it, without waiting. A second path starts
 * from a Sync that comes back on the error queue with its send stamp, which makes the server send
 * the Announce.
 */
#include <gtest/gtest.h>

#include "ptp/server/server.h"
#include "server_support.h"

namespace velkarin::ptp {
namespace {

using platform::UdpAddress;
using testing::kClientIP;
using testing::kClientPort;
using testing::ServingConfig;

constexpr std::int64_t kClientOffset = -2'000'000;  // the client's clock runs 2 ms behind
// Taken as equal in both directions, which the offset formula in the first test relies on.
constexpr std::int64_t kOneWay = 10'000;

class ServerSPTPTest : public testing::ServerFixture {
 protected:
  // The client's request, sent at its own time `sent_at`, as the master
  // receives it.
  Message Request(std::uint16_t sequence, std::int64_t sent_at) {
    MessageOrigin origin{kVersion2008, 24, kClientPort, sequence};
    auto request = MakeDelayRequest(origin, true);
    // Marks the Delay_Req as an SPTP request; without this flag it is an ordinary one, answered
    // with a Delay_Resp.
    request.Hdr.FlagField[0] |= kFlagProfileSpecific1;
    auto bytes = request.Encode();
    // On the master's clock the request arrives at sent_at + 2,000,000 + 10,000 ns. The source
    // port 50319 is neither PTP port, so replies sent back to it would fail the address checks.
    return Inbound({bytes.begin(), bytes.end()}, sent_at - kClientOffset + kOneWay, 0, {kClientIP, 50319, {}});
  }
};

TEST_F(ServerSPTPTest, AnswersWithSyncThenAnnounceEvenWhenNotBestMaster) {
  auto config = ServingConfig();
  config.serve_sptp = true;
  config.asymmetry_compensation = 999;  // not applied here
  auto server = Make(config);
  ASSERT_EQ(server->GetState(), State::kNotBMC);
  const std::int64_t t3 = testing::kClockStart - 1'000'000;
  server->HandleMessage(Request(77, t3));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  SyncMessage sync;
  AnnounceMessage announce;
  ASSERT_TRUE(sync.Decode(sent[0].data));
  ASSERT_TRUE(announce.Decode(sent[1].data));
  EXPECT_EQ(sent[0].to, (UdpAddress{kClientIP, kEventPort, {}}));
  // The Announce below has 0x24: the Sync adds 0x02, PTP's two-step bit, as its own send time
  // follows separately.
  EXPECT_EQ(sync.Hdr.FlagField[0], 0x26);
  EXPECT_EQ(sync.Hdr.LogMessageInterval, kNoInterval);
  EXPECT_EQ(sync.Hdr.SequenceId, 77);
  const std::int64_t t4 = sync.Timestamp.Time().UnixNanos();
  // The Sync carries the receipt of the request, not its own departure. The match is exact, so the
  // 999 set above would show if it were applied.
  EXPECT_EQ(t4, t3 - kClientOffset + kOneWay);

  EXPECT_EQ(sent[1].to, (UdpAddress{kClientIP, kGeneralPort, {}}));
  EXPECT_EQ(announce.Hdr.FlagField[0], 0x24);
  EXPECT_EQ(announce.Hdr.SequenceId, 77);
  EXPECT_EQ(announce.Hdr.LogMessageInterval, 1);
  EXPECT_EQ(announce.GrandmasterClockQuality.ClockClass, 58);
  // The client's view: t1 from the Announce, t2 its own receipt of the
  // Sync. The offset comes out as its clock's.
  const std::int64_t t1 = announce.OriginTimestamp.Time().UnixNanos();
  const std::int64_t t2 = t1 + kClientOffset + kOneWay;
  // With the numbers here: (-1,990,000 - 2,010,000) / 2 = -2,000,000.
  EXPECT_EQ(((t2 - t1) - (t4 - t3)) / 2, kClientOffset);
  // Not counted.
  EXPECT_EQ(stats_.Entry().Packets.Sync.Out, 0);
  EXPECT_EQ(stats_.Entry().Packets.DelayRequest.In, 0);
}

TEST_F(ServerSPTPTest, ClassFiftyEightWhateverTheAnnouncedQuality) {
  auto config = ServingConfig();
  config.serve_sptp = true;
  auto server = Make(config);
  AnnounceMesageUpdate u;
  // The mask names class and accuracy; of these the reply takes over the accuracy, while its class
  // stays 58.
  u.ChangeMask = AnnounceMesageUpdate::kClockClass | AnnounceMesageUpdate::kClockAccuracy;
  u.ClockQuality = {6, 0x21, 0};
  ASSERT_TRUE(server->UpdateAnnounceMessage(u).ok());
  server->HandleMessage(Request(1, testing::kClockStart));
  AnnounceMessage announce;
  ASSERT_EQ(Sent().size(), 2u);
  ASSERT_TRUE(announce.Decode(Sent()[1].data));
  EXPECT_EQ(announce.GrandmasterClockQuality.ClockClass, 58);
  EXPECT_EQ(announce.GrandmasterClockQuality.ClockAccuracy, 0x21);
}

TEST_F(ServerSPTPTest, WithoutTheServiceNothingAnswers) {
  // Multicast is still served here, yet the flagged request doesn't fall back to a Delay_Resp
  // either.
  auto server = Make(ServingConfig());
  server->InitialiseTessarin(true);
  server->HandleMessage(Request(1, testing::kClockStart));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ServerSPTPTest, ReturnedSyncStampSendsTheAnnounceToItsDestination) {
  auto config = ServingConfig();
  config.serve_sptp = true;
  auto server = Make(config);
  SyncMessage sync;
  sync.Hdr.MessageType = kSync;
  sync.Hdr.FlagField[0] = 0x26;
  sync.Hdr.SequenceId = 5;
  auto bytes = sync.Encode();
  // Queue 1 is the error queue, where a sent datagram returns with its send stamp; that stamp, 7
  // ns past the start, becomes the Announce's origin time.
  auto returned = Inbound({bytes.begin(), bytes.end()}, testing::kClockStart + 7, 1);
  server->HandleMessage(returned);  // no IP header: nowhere to send
  EXPECT_TRUE(Sent().empty());
  // Source, then destination: the Announce goes to the second address, not to the one the message
  // came from.
  returned.Data.IPv4Header = IPHeader{testing::kMasterIP, kClientIP};
  server->HandleMessage(returned);
  ASSERT_EQ(Sent().size(), 1u);
  AnnounceMessage announce;
  ASSERT_TRUE(announce.Decode(Sent()[0].data));
  EXPECT_EQ(Sent()[0].to, (UdpAddress{kClientIP, kGeneralPort, {}}));
  EXPECT_EQ(announce.OriginTimestamp.Time().UnixNanos(), testing::kClockStart + 7);
  EXPECT_EQ(announce.Hdr.SequenceId, 5);
  EXPECT_TRUE(server->OneStep());  // not an own Sync's stamp
}

}  // namespace
}  // namespace velkarin::ptp
