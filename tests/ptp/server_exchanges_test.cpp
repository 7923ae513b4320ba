#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/events/recording_sink.h"
#include "ptp/server/server.h"
#include "ptp/server/tx_queue.h"
#include "server_support.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::ptp::server_exchanges_test {
namespace {

using platform::UdpAddress;
using testing::kClientIP;
using testing::kClientPort;
using testing::kClockStart;
using testing::kMasterPort;
using testing::ServingConfig;

const std::string kLogger = "PTP/Server/24";
constexpr std::int64_t kRequestAt = kClockStart - 5'000;  // the request came in 5 µs before the answer

std::vector<std::uint8_t> DelayRequest(bool unicast, std::uint16_t sequence, std::int64_t correction = 0) {
  MessageOrigin origin{kVersion2008, 24, kClientPort, sequence};
  auto request = MakeDelayRequest(origin, unicast);
  request.Hdr.Correction = correction;
  auto bytes = request.Encode();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> PDelayRequest(std::uint16_t sequence) {
  MessageOrigin origin{kVersion2008, 24, kClientPort, sequence};
  auto bytes = MakePDelayRequest(origin, false).Encode();
  return {bytes.begin(), bytes.end()};
}

class ServerExchangeTest : public testing::ServerFixture {
 protected:
  DelayResponseMessage OnlyAnswer(const UdpAddress& to) {
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    DelayResponseMessage r;
    if (sent.size() != 1) return r;
    EXPECT_EQ(sent[0].to, to);
    EXPECT_EQ(sent[0].data.size(), 54u);
    EXPECT_TRUE(r.Decode(sent[0].data));
    return r;
  }
};

TEST_F(ServerExchangeTest, DelayRequestAnsweredOnlyAsBestMaster) {
  auto server = Make(ServingConfig());
  server->HandleMessage(Inbound(DelayRequest(false, 7), kRequestAt));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(stats_.Entry().Packets.DelayRequest.In, 0);

  server->InitialiseTessarin(true);
  server->HandleMessage(Inbound(DelayRequest(false, 7, 0x1234), kRequestAt));
  auto r = OnlyAnswer({kPTPMulticastGroup, kGeneralPort, {}});
  EXPECT_EQ(r.Hdr.MessageType, kDelayResp);
  EXPECT_EQ(r.Hdr.SequenceId, 7);
  EXPECT_EQ(r.Hdr.Correction, 0x1234);
  EXPECT_EQ(r.Hdr.FlagField, (std::array<std::uint8_t, 2>{0x00, 0x04}));
  EXPECT_EQ(r.Hdr.LogMessageInterval, 0);
  EXPECT_EQ(r.Hdr.SourcePortIdentity, kMasterPort);
  EXPECT_EQ(r.Timestamp.Time().UnixNanos(), kRequestAt);
  EXPECT_EQ(r.RequestingPortIdentity, kClientPort);
  EXPECT_EQ(stats_.Entry().Packets.DelayRequest.In, 1);
  EXPECT_EQ(stats_.Entry().Packets.DelayResponse.Out, 1);
}

TEST_F(ServerExchangeTest, UnicastDelayRequestNeedsHybridWithoutGrants) {
  struct Case {
    bool hybrid;
    bool answered;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    auto config = ServingConfig();
    config.hybrid_e2e = c.hybrid;
    auto server = Make(config);
    server->InitialiseTessarin(true);
    const std::size_t before = Sent().size();
    server->HandleMessage(Inbound(DelayRequest(true, 9), kRequestAt, 0, {kClientIP, 50319, {}}));
    auto sent = Sent();
    ASSERT_EQ(sent.size() - before, c.answered ? 1u : 0u);
    if (!c.answered) continue;
    DelayResponseMessage r;
    ASSERT_TRUE(r.Decode(sent.back().data));
    EXPECT_EQ(sent.back().to, (UdpAddress{kClientIP, kGeneralPort, {}}));
    EXPECT_EQ(r.Hdr.FlagField[0], kFlagUnicast);
    EXPECT_EQ(r.Hdr.LogMessageInterval, kNoInterval);
    EXPECT_EQ(r.Hdr.SequenceId, 9);
  }
}

TEST_F(ServerExchangeTest, PeerDelayRequestAnsweredOnThePeerDelayGroupWithTheTurnaround) {
  auto server = Make(ServingConfig());
  server->HandleMessage(Inbound(PDelayRequest(3), kRequestAt));
  EXPECT_TRUE(Sent().empty());
  server->InitialiseTessarin(true);
  server->HandleMessage(Inbound(PDelayRequest(3), kRequestAt));
  auto r = OnlyAnswer({kPTPPeerDelayGroup, kEventPort, {}});
  EXPECT_EQ(r.Hdr.MessageType, kPDelayResp);
  EXPECT_EQ(r.Hdr.SequenceId, 3);
  EXPECT_EQ(r.Hdr.FlagField[0] & kFlagTwoStep, 0);
  EXPECT_EQ(r.Timestamp.Time().UnixNanos(), kRequestAt);
  // Answered at the clock's first reading, 5 µs after the request came in.
  EXPECT_EQ(r.Hdr.Correction, 5'000LL * 65536);
  EXPECT_EQ(stats_.Entry().Packets.DelayRequest.In, 1);
}

TEST_F(ServerExchangeTest, BadRequestsGetAWarningAndNoAnswer) {
  auto server = Make(ServingConfig());
  server->InitialiseTessarin(true);
  auto request = DelayRequest(false, 1);
  request.resize(40);
  server->HandleMessage(Inbound(request, kRequestAt));
  server->HandleMessage(Inbound({0x01}, kRequestAt));
  // From the error queue: not a request.
  server->HandleMessage(Inbound(DelayRequest(false, 1), kRequestAt, 1));
  EXPECT_TRUE(Sent().empty());
  EXPECT_GE(logs_.Count(kLogger + " W In sendDelayResponse - read failed"), 1u);
}

// A Sync as it comes back on the error queue with its transmit time.
Message ReturnedSync(std::uint16_t sequence, bool unicast, std::int64_t sent_at) {
  SyncMessage sync;
  sync.Hdr.MessageType = kSync;
  sync.Hdr.Ver = kVersion2008;
  sync.Hdr.MessageLength = 44;
  sync.Hdr.DomainNumber = 24;
  sync.Hdr.SequenceId = sequence;
  if (unicast) sync.Hdr.FlagField[0] = kFlagUnicast;
  auto bytes = sync.Encode();
  auto m = testing::ServerFixture::Inbound({bytes.begin(), bytes.end()}, sent_at, 1);
  m.Data.IPv4Header = IPHeader{testing::kMasterIP, kClientIP};
  return m;
}

TEST_F(ServerExchangeTest, FirstReturnedSyncStampMakesTwoStepWithoutFollowUp) {
  auto config = ServingConfig();
  config.asymmetry_compensation = 250;
  auto server = Make(config);
  server->InitialiseTessarin(true);
  // A Sync from the normal queue is not a transmit stamp.
  server->HandleMessage(Inbound(ReturnedSync(1, false, kClockStart).Data.DataBuffer.Data, kClockStart, 0));
  EXPECT_TRUE(server->OneStep());

  server->HandleMessage(ReturnedSync(1, false, kClockStart));
  EXPECT_FALSE(server->OneStep());
  EXPECT_TRUE(Sent().empty());

  server->HandleMessage(ReturnedSync(2, false, kClockStart + 100));
  server->HandleMessage(ReturnedSync(3, true, kClockStart + 200));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  FollowUpMessage multicast, unicast;
  ASSERT_TRUE(multicast.Decode(sent[0].data));
  ASSERT_TRUE(unicast.Decode(sent[1].data));
  EXPECT_EQ(sent[0].to, (UdpAddress{kPTPMulticastGroup, kGeneralPort, {}}));
  EXPECT_EQ(multicast.Hdr.MessageType, kFollowUp);
  EXPECT_EQ(multicast.Hdr.SequenceId, 2);
  EXPECT_EQ(multicast.Timestamp.Time().UnixNanos(), kClockStart + 100 + 250);
  EXPECT_EQ(sent[1].to, (UdpAddress{kClientIP, kGeneralPort, {}}));
  EXPECT_EQ(unicast.Hdr.SequenceId, 3);
  EXPECT_EQ(unicast.Hdr.FlagField[0], kFlagUnicast);
  EXPECT_EQ(unicast.Hdr.LogMessageInterval, kNoInterval);
  EXPECT_EQ(stats_.Entry().Packets.FollowUp.Out, 2);

  // Syncs now carry the two-step bit, and Pdelay_Resp too.
  Ticks(*server, 2048 + 1);
  auto syncs = SentTo(kEventPort);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].data[6] & kFlagTwoStep, kFlagTwoStep);
  server->HandleMessage(Inbound(PDelayRequest(4), kRequestAt));
  DelayResponseMessage r;
  ASSERT_TRUE(r.Decode(Sent().back().data));
  EXPECT_EQ(r.Hdr.FlagField[0] & kFlagTwoStep, kFlagTwoStep);
  EXPECT_EQ(r.Hdr.Correction, 0);
}

// The Sync leaves marked for its stamp; the in-memory network never
// stamps, so once the socket forgets it the port's statistics (and the
// event they publish) count it, and the next period starts from 0.
TEST_F(ServerExchangeTest, ASyncWhoseStampNeverComesIsCountedInThePortsStatistics) {
  auto server = Make(ServingConfig());
  server->DoBMCReset(Best(kMasterPort));
  const auto sent_at = std::chrono::steady_clock::now();
  Ticks(*server, 2048 + 1);
  ASSERT_EQ(SentTo(kEventPort).size(), 1u);
  event_->RunSocket();
  const auto deadline = sent_at + 10 * TransmitRecords::kForgetAfter;
  while (stats_.Entry().LostTransmitStamps == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(stats_.Entry().LostTransmitStamps, 1);
  EXPECT_EQ(stats_.Entry().Packets.FollowUp.Out, 0);
  core::RecordingEventSink sink;
  stats_.Log(sink);
  const auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields.value("/clock_sync/host/ptpstats/lost_transmit_stamps"_json_pointer, -1), 1)
      << events[0].fields.dump();
  EXPECT_EQ(stats_.Entry().LostTransmitStamps, 0);
}

TEST_F(ServerExchangeTest, ReturnedPeerDelayResponseBecomesItsFollowUp) {
  auto server = Make(ServingConfig());
  PDelayResponseMessage resp;
  resp.Hdr.MessageType = kPDelayResp;
  resp.Hdr.MessageLength = 54;
  resp.Hdr.SequenceId = 11;
  resp.Hdr.FlagField[0] = kFlagTwoStep;
  resp.RequestingPortIdentity = kClientPort;
  // A one-step answer carried its turnaround: its stamp asks for nothing.
  resp.Hdr.FlagField[0] = 0;
  auto one_step = resp.Encode();
  server->HandleMessage(Inbound({one_step.begin(), one_step.end()}, kClockStart + 42, 1));
  EXPECT_TRUE(Sent().empty());
  resp.Hdr.FlagField[0] = kFlagTwoStep;
  auto bytes = resp.Encode();
  server->HandleMessage(Inbound({bytes.begin(), bytes.end()}, kClockStart + 42, 1));
  auto r = OnlyAnswer({kPTPPeerDelayGroup, kGeneralPort, {}});
  EXPECT_EQ(r.Hdr.MessageType, kPDelayRespFollowUp);
  EXPECT_EQ(r.Hdr.SequenceId, 11);
  EXPECT_EQ(r.Timestamp.Time().UnixNanos(), kClockStart + 42);
  EXPECT_EQ(r.RequestingPortIdentity, kClientPort);

  server->HandleMessage(Inbound({bytes.begin(), bytes.begin() + 40}, kClockStart, 1));
  EXPECT_EQ(logs_.Count(kLogger + " W In receivePeerDelayResponseMessage - read failed"), 1u);
}

TEST(TxQueueTest, HoldsFiveHundredAndOneInOrder) {
  TxQueue queue;
  for (int i = 0; i < 502; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    queue.Enqueue(nullptr, std::span<const std::uint8_t>(&byte, 1), {testing::kClientIP, 320, {}}, 3);
  }
  EXPECT_EQ(queue.Size(), 501u);
  for (int i = 0; i < 501; ++i) {
    auto item = queue.Dequeue();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->buffer, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
    EXPECT_EQ(item->iface, 3);
  }
  EXPECT_FALSE(queue.Dequeue().has_value());
  queue.EnqueueRaw(nullptr, std::vector<std::uint8_t>{1, 2});
  auto raw = queue.Dequeue();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->ptpSocket, nullptr);
  EXPECT_EQ(raw->buffer.size(), 2u);
}

TEST(TxQueueTest, AddsFromAShortTask) {
  base::SerialExecutor adder;
  TxQueue queue(&adder);
  const std::vector<std::uint8_t> bytes{9};
  for (int i = 0; i < 3; ++i) queue.Enqueue(nullptr, bytes, {}, 0);
  for (int i = 0; i < 500 && queue.Size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(queue.Size(), 3u);
  adder.Stop();
}

}  // namespace
}  // namespace velkarin::ptp::server_exchanges_test
