#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "ptp/server/server.h"
#include "server_support.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::ptp::server_batch_test {
namespace {

using platform::IPAddress;
using platform::UdpAddress;

// Client n: its own port identity and its own address, so that one of
// them can be made unreachable.
PortIDField BatchClient(int n) { return testing::NumberedClientPort(n); }
IPAddress BatchClientIP(int n) { return testing::NumberedClientIP(n); }

// What the tick sent of one kind: destination address and sequence id,
// in sending order, with the origin times of Syncs.
struct SentOfKind {
  std::vector<std::pair<IPAddress, std::uint16_t>> order;
  std::vector<std::int64_t> origins;
};

class ServerBatchTest : public testing::ServerFixture {
 protected:
  // Grants `clients` subscribers Sync at -4 and Announce at 1, then runs
  // the silent ticks.
  void Serve(int clients) {
    auto config = testing::ServingConfig();
    config.serve_multicast = false;
    config.serve_unicast = true;
    config.sync_interval = -4;
    config.delayrequest_interval = -4;
    server_ = Make(config);
    for (int n = 0; n < clients; ++n) {
      for (auto [type, interval] : {std::pair<std::uint8_t, std::int8_t>{kSync, -4}, {kAnnounce, 1}}) {
        RequestUnicastTransmissionTLV tlv;
        tlv.MessageType = static_cast<std::uint8_t>(type << 4);
        tlv.LogMessageInterval = interval;
        tlv.Duration = 600;
        auto bytes = EncodeRequest({kVersion2008, 24, BatchClient(n), 1}, testing::kMasterPort, tlv);
        server_->HandleMessage(
            Inbound({bytes.begin(), bytes.end()}, testing::kClockStart, 0, {BatchClientIP(n), 320, {}}));
      }
      if (n % 100 == 99) server_->Drain();
    }
    server_->Drain();
    Ticks(*server_, static_cast<int>(kSilentTicks));
  }
  SentOfKind Kind(std::uint8_t type, std::size_t from = 0) const {
    SentOfKind out;
    const auto sent = Sent();
    for (std::size_t i = from; i < sent.size(); ++i) {
      const auto& d = sent[i];
      if (d.data.empty() || (d.data[0] & 0x0F) != type) continue;
      HeaderField h;
      EXPECT_TRUE(h.Decode(d.data));
      out.order.emplace_back(d.to.ip, h.SequenceId);
      if (type == kSync) {
        SyncMessage s;
        EXPECT_TRUE(s.Decode(d.data));
        out.origins.push_back(s.Timestamp.Time().UnixNanos());
      }
    }
    return out;
  }
  // The slot's subscribers of a type, in serving order, with the sequence
  // ids they are to be sent next.
  std::vector<std::pair<IPAddress, std::uint16_t>> Expected(int table, std::size_t slot, std::uint8_t type) {
    std::vector<std::pair<IPAddress, std::uint16_t>> out;
    for (const auto& s : server_->GetUnicastManager()->Slot(table, slot)) {
      if (s.Type == type) out.emplace_back(s.IP.ip, s.SequenceNumber.load());
    }
    return out;
  }

  std::unique_ptr<Server> server_;
};

// 600 Sync subscribers at -4 share 8 offsets: each slot holds more than a
// batch, so the order and ids must survive the batch boundaries.
TEST_F(ServerBatchTest, FullSlotsGoOutInSlotOrderWithOwnSequenceIdsAndFreshOrigins) {
  Serve(600);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t slot = 0; slot < 8; ++slot) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " slot " << slot);
      const std::size_t tick = static_cast<std::size_t>(kSilentTicks) + round * kTicksPerSecond + slot;
      const auto fraction = tick % kTicksPerSecond;
      auto want = Expected(kTimeslotsFractional, fraction, kSync);
      ASSERT_GT(want.size(), SendBatch::kCapacity);
      const std::size_t before = Sent().size();
      server_->DoPeriodicTasks();
      const SentOfKind got = Kind(kSync, before);
      EXPECT_EQ(got.order, want);
      // Each Sync carries its own reading of the clock, taken in order.
      for (std::size_t i = 1; i < got.origins.size(); ++i) EXPECT_GT(got.origins[i], got.origins[i - 1]);
    }
    for (int i = 8; i < kTicksPerSecond; ++i) server_->DoPeriodicTasks();
  }
}

TEST_F(ServerBatchTest, AnnouncesOfASecondSlotGoOutInOrder) {
  Serve(150);
  // The seconds table's slot of the first tick after the silent ones.
  const std::size_t second = (kSilentTicks / kTicksPerSecond + 1) % kSlotsPerTable;
  const std::size_t to_next_second = kTicksPerSecond - kSilentTicks % kTicksPerSecond;
  Ticks(*server_, static_cast<int>(to_next_second));
  auto want = Expected(kTimeslotsSeconds, second, kAnnounce);
  ASSERT_GT(want.size(), SendBatch::kCapacity);
  const std::size_t before = Sent().size();
  server_->DoPeriodicTasks();
  EXPECT_EQ(Kind(kAnnounce, before).order, want);
}

// A client the network refuses loses its own Sync only: the others of its
// batch and the batches after it go out, and its id still advances, as it
// did when each Sync was a call of its own.
TEST_F(ServerBatchTest, RefusedDatagramInTheMiddleCostsOnlyItsOwnSync) {
  Serve(600);
  const std::size_t fraction = kSilentTicks % kTicksPerSecond;
  auto want = Expected(kTimeslotsFractional, fraction, kSync);
  ASSERT_GT(want.size(), SendBatch::kCapacity + 2);
  const std::vector<std::size_t> refused = {0, 5, SendBatch::kCapacity - 1, SendBatch::kCapacity, want.size() - 1};
  for (std::size_t i : refused) fabric_.FailSendsTo(want[i].first, "sendto: network is unreachable");
  std::vector<std::pair<IPAddress, std::uint16_t>> reachable;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::find(refused.begin(), refused.end(), i) == refused.end()) reachable.push_back(want[i]);
  }
  const std::size_t before = Sent().size();
  server_->DoPeriodicTasks();
  EXPECT_EQ(Kind(kSync, before).order, reachable);
  auto after = Expected(kTimeslotsFractional, fraction, kSync);
  ASSERT_EQ(after.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(after[i].second, want[i].second + 1);
}

}  // namespace
}  // namespace velkarin::ptp::server_batch_test
