#include "ptp/foreignclocks/foreign_clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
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

TEST_F(ForeignClocksTest, ReceiptTimeoutTakesTheConfiguredIntervalForOneOutOfRange) {
  struct Case {
    std::int8_t interval;
    std::int8_t configured;
    base::Duration want;
  };
  const Case cases[] = {
      {1, 0, base::kSecond * 6},          {0, 3, base::kSecond * 3},
      {-3, 0, base::kMillisecond * 375},  {7, 0, base::kSecond * 384},
      {-7, 0, base::Duration{23'437'500}}, {127, 1, base::kSecond * 6},
      {8, 0, base::kSecond * 3},          {-128, -3, base::kMillisecond * 375},
      {127, 100, base::kSecond * 384},    {-8, -100, base::Duration{23'437'500}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForeignClocksUnit::ReceiptTimeout(c.interval, c.configured), c.want)
        << int(c.interval) << " " << int(c.configured);
  }
}

// One forged Announce (priority1 0, a new identity, interval 127) wins at
// once; once it is not repeated, the real master is back within the
// timeout of the port's own announce interval.
TEST_F(ForeignClocksTest, ForgedAnnounceLosesTheElectionAfterTheNormalTimeout) {
  auto* context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt), 1);
  FakeEntity entity;
  context->RegisterPTPEntity(&entity, 0);
  const Message real = Announce(1, 128, 1);
  context->ParseAnnounceMessage("", real);
  context->ParseAnnounceMessage("", Announce(66, 0, 127));
  ASSERT_EQ(entity.Resets(), (std::vector<std::string>{"{020000FFFE000001}:1", "{020000FFFE000042}:1"}));
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // The real master goes on every 2 s; 3 x 2 s after the forgery it is gone.
  for (int i = 0; i < 4; ++i) {
    Pass(base::kSecond * 2, 1);
    context->ParseAnnounceMessage("", real);
  }
  EXPECT_EQ(entity.Resets().size(), 3u);
  EXPECT_EQ(entity.Resets().back(), "{020000FFFE000001}:1");
  EXPECT_EQ(Annotations().back(), "BMC for domain 0 changed to: {020000FFFE000001}:1");
}

// A port whose reset blocks, told on the timer task.
class BlockingEntity : public FakeEntity {
 public:
  void DoBMCReset(const ForeignClock& best) override {
    std::unique_lock lock(mu_);
    if (armed_) {
      armed_ = false;
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !blocked_; });
    }
    lock.unlock();
    FakeEntity::DoBMCReset(best);
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool blocked_ = false;
};

TEST_F(ForeignClocksTest, APortWhoseResetBlocksHoldsUpNoOtherElectionOrLookup) {
  auto* slow_context = unit_->CreateForeignClocksContext(MakeContextKey("", 0, std::nullopt));
  auto* other_context = unit_->CreateForeignClocksContext(MakeContextKey("", 1, std::nullopt));
  BlockingEntity slow;
  FakeEntity other;
  slow_context->RegisterPTPEntity(&slow, 0);
  other_context->RegisterPTPEntity(&other, 1);
  slow_context->ParseAnnounceMessage("", Announce(1, 100, 1));  // best, gone after 6 s
  slow_context->ParseAnnounceMessage("", Announce(2, 110, 3));
  ASSERT_TRUE(time_.WaitForSleepers(1));
  slow.Arm();
  time_.Advance(base::kSecond * 7);  // the expiry's election resets the slow port
  ASSERT_TRUE(slow.WaitBlocked());

  auto others = std::async(std::launch::async, [&] {
    other_context->ParseAnnounceMessage("", Announce(3, 128, 1, 1));
    return unit_->GetForeignClocksContext("", 1, std::nullopt) == other_context && !unit_->GetPTPForeignClocks().empty();
  });
  // A later election of the slow port's own domain waits behind its reset.
  auto later = std::async(std::launch::async, [&] { slow_context->ParseAnnounceMessage("", Announce(4, 50, 1)); });
  const bool went_on = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  slow.Release();
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(others.get());
  later.get();
  EXPECT_EQ(other.Resets(), std::vector<std::string>{"{020000FFFE000003}:1"});
  EXPECT_EQ(slow.Resets(),
            (std::vector<std::string>{"{020000FFFE000001}:1", "{020000FFFE000002}:1", "{020000FFFE000004}:1"}));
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
