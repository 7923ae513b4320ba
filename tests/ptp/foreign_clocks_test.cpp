#include "ptp/foreignclocks/foreign_clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/virtual_time_base.h"
#include "core/events/recording_sink.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

using platform::IPAddress;

// A port instance that records what the unit tells it.
class FakeEntity : public PTPEntity {
 public:
  explicit FakeEntity(std::vector<std::string> candidates = {}) : candidates_(std::move(candidates)) {}
  void DoBMCReset(const ForeignClock& best) override {
    std::lock_guard lock(mu_);
    resets_.push_back(best.PortID.String());
  }
  std::vector<std::string> GetUnicastMasterTableCandidates() override { return candidates_; }
  void ReRequestFromUnicastAnnounceMessages() override {
    std::lock_guard lock(mu_);
    ++rerequests_;
  }
  void SetUnicastMasterTable(std::vector<std::string> masters) override {
    std::lock_guard lock(mu_);
    table_ = std::move(masters);
  }
  std::vector<std::string> Resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  int ReRequests() const {
    std::lock_guard lock(mu_);
    return rerequests_;
  }
  std::vector<std::string> Table() const {
    std::lock_guard lock(mu_);
    return table_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> candidates_;
  std::vector<std::string> resets_;
  int rerequests_ = 0;
  std::vector<std::string> table_;
};

PortIDField Port(std::uint8_t last) { return {{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, last}}, 1}; }

Message Announce(std::uint8_t sender, std::uint8_t priority1, std::int8_t interval = 1, std::uint8_t domain = 0,
                 std::uint8_t clock_class = 248) {
  AnnounceMessage a;
  a.Hdr.MessageType = kAnnounce;
  a.Hdr.Ver = 2;
  a.Hdr.MessageLength = 64;
  a.Hdr.DomainNumber = domain;
  a.Hdr.SourcePortIdentity = Port(sender);
  a.Hdr.LogMessageInterval = interval;
  a.GrandmasterPriority1 = priority1;
  a.GrandmasterPriority2 = 128;
  a.GrandmasterClockQuality = {clock_class, 0xFE, 0xFFFF};
  Message m;
  const auto bytes = a.Encode();
  m.Data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
  m.Data.SourceIPAddr = platform::UdpAddress{IPAddress::V4(192, 0, 2, sender), 320, {}};
  m.Header = a.Hdr;
  return m;
}

class ForeignClocksTest : public ::testing::Test {
 protected:
  ForeignClocksTest() {
    env_.timers = &timers_;
    env_.sink = &sink_;
    env_.set_umt = [this](std::vector<core::UnicastMaster> rows) {
      std::lock_guard lock(mu_);
      umt_ = std::move(rows);
    };
    unit_ = std::make_unique<ForeignClocksUnit>(env_);
  }
  ~ForeignClocksTest() override { unit_.reset(); }

  std::vector<std::string> Annotations() const {
    std::vector<std::string> out;
    for (const auto& e : sink_.Events()) {
      const auto& a = e.fields["clock_sync"]["host"]["annotation"];
      EXPECT_EQ(a["tags"], "bestmasterclock");
      out.push_back(a["text"]);
    }
    return out;
  }
  // Lets virtual time pass and waits for the expiries it makes due.
  void Pass(base::Duration d, std::size_t sleepers_after) {
    time_.Advance(d);
    ASSERT_TRUE(time_.WaitForSleepers(sleepers_after));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<core::UnicastMaster> Umt() {
    std::lock_guard lock(mu_);
    return umt_;
  }

  base::VirtualTimeBase time_;
  base::TimerService timers_{time_};
  core::RecordingEventSink sink_;
  ForeignClocksEnvironment env_;
  std::unique_ptr<ForeignClocksUnit> unit_;
  std::mutex mu_;
  std::vector<core::UnicastMaster> umt_;
  testing::LogCapture logs_;
};

TEST_F(ForeignClocksTest, BetterMasterWinsWhicheverIsHeardFirst) {
  for (bool better_first : {false, true}) {
    // Each order in a context of its own, domain 0 and 1.
    const std::uint8_t domain = better_first ? 1 : 0;
    auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", domain, std::nullopt));
    FakeEntity entity;
    context->RegisterPTPEntity(&entity, domain);
    const Message worse = Announce(1, 128, 1, domain), better = Announce(2, 127, 1, domain);
    for (const Message* m : better_first ? std::vector{&better, &worse} : std::vector{&worse, &better}) {
      context->ParseAnnounceMessage("", *m);
    }
    EXPECT_EQ(entity.Resets().back(), "{020000FFFE000002}:1");
    EXPECT_EQ(entity.Resets().size(), better_first ? 1u : 2u);
  }
  EXPECT_EQ(Annotations(), (std::vector<std::string>{"First BMC for domain 0 now: {020000FFFE000001}:1",
                                                     "BMC for domain 0 changed to: {020000FFFE000002}:1",
                                                     "First BMC for domain 1 now: {020000FFFE000002}:1"}));
}

TEST_F(ForeignClocksTest, ElectionRunsOnlyWhenTheDataSetChanges) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  FakeEntity entity;
  context->RegisterPTPEntity(&entity, 0);
  context->ParseAnnounceMessage("", Announce(1, 128));
  context->ParseAnnounceMessage("", Announce(1, 128));
  context->ParseAnnounceMessage("", Announce(2, 130));
  EXPECT_EQ(entity.Resets().size(), 1u);
  // The second master improves its class and takes over.
  context->ParseAnnounceMessage("", Announce(2, 128, 1, 0, 6));
  EXPECT_EQ(entity.Resets(), (std::vector<std::string>{"{020000FFFE000001}:1", "{020000FFFE000002}:1"}));
  // Priority1 of the first changes, it stays worse: no new reset.
  context->ParseAnnounceMessage("", Announce(1, 129));
  EXPECT_EQ(entity.Resets().size(), 2u);
}

TEST_F(ForeignClocksTest, SilentMasterExpiresWithFallBackThenReRequest) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  FakeEntity entity;
  context->RegisterPTPEntity(&entity, 0);
  context->ParseAnnounceMessage("", Announce(2, 100, 1));  // best, every 2 s: gone after 6 s
  context->ParseAnnounceMessage("", Announce(1, 110, 2));  // every 4 s: gone after 12 s
  ASSERT_TRUE(time_.WaitForSleepers(1));
  Pass(base::kSecond * 5, 1);
  EXPECT_EQ(entity.Resets().size(), 1u);
  Pass(base::kSecond * 2, 1);
  EXPECT_EQ(entity.Resets().back(), "{020000FFFE000001}:1");
  EXPECT_EQ(Annotations().back(), "BMC for domain 0 changed to: {020000FFFE000001}:1");
  EXPECT_EQ(entity.ReRequests(), 0);
  time_.Advance(base::kSecond * 6);
  for (int i = 0; i < 200 && entity.ReRequests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(entity.ReRequests(), 1);
  EXPECT_TRUE(unit_->GetPTPForeignClocks().empty());
}

TEST_F(ForeignClocksTest, EachAnnounceRestartsTheReceiptTimer) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  FakeEntity entity;
  context->RegisterPTPEntity(&entity, 0);
  context->ParseAnnounceMessage("", Announce(1, 128, 0));  // 3 s
  ASSERT_TRUE(time_.WaitForSleepers(1));
  for (int i = 0; i < 5; ++i) {
    Pass(base::kSecond * 2, 1);
    context->ParseAnnounceMessage("", Announce(1, 128, 0));
  }
  EXPECT_EQ(entity.ReRequests(), 0);
  EXPECT_FALSE(unit_->GetPTPForeignClocks().empty());
}

TEST_F(ForeignClocksTest, ReceiptTimeoutClampsTheInterval) {
  EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(1), base::kSecond * 6);
  EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(0), base::kSecond * 3);
  EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(-3), base::kMillisecond * 375);
  EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(127), base::kSecond * 384);
  EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(-128), base::Duration{23'437'500});
}

TEST_F(ForeignClocksTest, UnicastMastersAreSharedOutOnce) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  FakeEntity first({"10.0.0.1", "10.0.0.2"}), second({"10.0.0.1", "10.0.0.3"});
  context->RegisterPTPEntity(&first, 0);
  context->RegisterPTPEntity(&second, 4);  // any domain counts
  EXPECT_EQ(first.Table(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(second.Table(), (std::vector<std::string>{"10.0.0.3"}));
  FakeEntity third({"10.0.0.1"});
  context->RegisterPTPEntity(&third, 0);
  EXPECT_TRUE(third.Table().empty());
}

TEST_F(ForeignClocksTest, ShortAnnounceIsWarnedAndIgnored) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  Message m = Announce(1, 128);
  m.Data.DataBuffer.Data.resize(63);
  context->ParseAnnounceMessage("", m);
  EXPECT_EQ(logs_.Count("PTP/ForeignClocks W Unable to decode announce Message from 192.0.2.1:320:0 "
                        "({020000FFFE000001}:1)"),
            1u);
  m.Data.SourceIPAddr.reset();
  context->ParseAnnounceMessage("", m);
  EXPECT_EQ(logs_.Lines().size(), 1u);  // without an address nothing is logged
  EXPECT_TRUE(unit_->GetPTPForeignClocks().empty());
}

TEST_F(ForeignClocksTest, ContextLookupOrderAndKeys) {
  EXPECT_EQ(MakeContextFromIfaceAndDomain("eth1", 24, IPAddress::V4(192, 168, 1, 5)), "eth124192.168.1.5");
  EXPECT_EQ(MakeContextFromIfaceAndDomain("", 0, std::nullopt), "0<nil>");
  EXPECT_EQ(MakeContextFromIfaceAndDomain("", 0, IPAddress::V4(0, 0, 0, 0)), "0");
  EXPECT_EQ(MakeContextFromIfaceAndDomain("", 0, IPAddress::V4(10, 0, 0, 1)), "010.0.0.1");
  // Joined texts meet; the keys do not.
  EXPECT_EQ(MakeContextKey("eth1", 24, std::nullopt).Text(), MakeContextKey("eth12", 4, std::nullopt).Text());
  EXPECT_NE(MakeContextKey("eth1", 24, std::nullopt), MakeContextKey("eth12", 4, std::nullopt));

  auto* any = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  auto* single = unit_->CreateForeignClocksContext(MakeContextKey("", 0, IPAddress::V4(10, 0, 0, 1)));
  auto* eth = unit_->CreateForeignClocksContext(MakeContextKey("eth0", 0, std::nullopt));
  EXPECT_EQ(unit_->GetForeignClocksContext("", 0, IPAddress::V4(10, 0, 0, 1)), single);
  EXPECT_EQ(unit_->GetForeignClocksContext("", 0, IPAddress::V4(10, 0, 0, 2)), any);
  EXPECT_EQ(unit_->GetForeignClocksContext("eth0", 0, IPAddress::V4(10, 0, 0, 1)), eth);
  EXPECT_EQ(unit_->GetForeignClocksContext("eth9", 0, std::nullopt), any);
  EXPECT_EQ(unit_->GetForeignClocksContext("", 1, std::nullopt), nullptr);
}

TEST_F(ForeignClocksTest, ListingAndUnicastMasterTable) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  context->ParseAnnounceMessage("", Announce(1, 128));
  context->ParseAnnounceMessage("", Announce(2, 127, 1, 0, 6));
  // Cells ended by a tab are padded to their column, as Go's tabwriter
  // pads them.
  EXPECT_EQ(unit_->GetPTPForeignClocks(),
            "Interface Src IP    Domain Port Identify        \n"
            "          192.0.2.1 0      {020000FFFE000001}:1 \n"
            "          |\n"
            "          +---> Accuracy 254   \n"
            "          +---> Class    248   \n"
            "          +---> OSLV     65535 \n"
            "\n"
            "Interface Src IP    Domain Port Identify        \n"
            "          192.0.2.2 0      {020000FFFE000002}:1 \n"
            "          |\n"
            "          +---> Accuracy 254   \n"
            "          +---> Class    6     \n"
            "          +---> OSLV     65535 \n"
            "\n");
  const auto rows = Umt();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SrcIP, "192.0.2.1");
  EXPECT_FALSE(rows[0].BestMaster);
  EXPECT_TRUE(rows[1].BestMaster);
  EXPECT_EQ(rows[1].ClockClass, 6);
  EXPECT_EQ(rows[1].PortID, "{020000FFFE000002}:1");
}

TEST_F(ForeignClocksTest, ModeFromTheAnnounce) {
  ForeignClock clock;
  EXPECT_EQ(clock.DetermineMode(false), 1);
  EXPECT_EQ(clock.DetermineMode(true), 3);
  clock.announceMessage.Hdr.FlagField[0] = kFlagUnicast;
  EXPECT_EQ(clock.DetermineMode(true), 2);
}

TEST_F(ForeignClocksTest, ContextHoldsABoundedNumberOfMasters) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  for (int i = 0; i < 300; ++i) {
    Message m = Announce(1, 128);
    m.Header.SourcePortIdentity.PortNumber = static_cast<std::uint16_t>(i);
    context->ParseAnnounceMessage("", m);
  }
  EXPECT_EQ(Umt().size(), ForeignClocks::kMaxForeignClocks);
}

}  // namespace
}  // namespace velkarin::ptp
