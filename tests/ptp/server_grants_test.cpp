#include <gtest/gtest.h>
#include <malloc.h>

#include "ptp/server/server.h"
#include "server_support.h"

// A namespace of its own: the tests of the folder compile together.
namespace velkarin::ptp::server_grants_test {
namespace {

using platform::UdpAddress;
using testing::kClientIP;
using testing::kClientPort;
using testing::kMasterPort;

const std::string kLogger = "PTP/Server/24";
const UdpAddress kFrom{kClientIP, 320, {}};

PortIDField Client(std::uint8_t n) {
  PortIDField p = kClientPort;
  p.ClockIdentity.Id[7] = n;
  return p;
}

core::ClockConfig UnicastConfig(std::int64_t max = 0) {
  auto c = testing::ServingConfig();
  c.serve_multicast = false;
  c.serve_unicast = true;
  c.max_unicast_subscribers = max;
  c.sync_interval = -4;
  c.announce_interval = 1;
  c.delayrequest_interval = -4;
  c.interface = "eth0";
  return c;
}

std::vector<std::uint8_t> RequestBytes(const PortIDField& from, std::uint8_t type, std::int8_t interval,
                                       std::uint32_t duration) {
  RequestUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  tlv.LogMessageInterval = interval;
  tlv.Duration = duration;
  auto bytes = EncodeRequest({kVersion2008, 24, from, 1}, kMasterPort, tlv);
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> CancelBytes(const PortIDField& from, std::uint8_t type) {
  CancelUnicastTransmissionTLV tlv;
  tlv.MessageType = static_cast<std::uint8_t>(type << 4);
  auto bytes = EncodeCancel({kVersion2008, 24, from, 2}, kMasterPort, tlv);
  return {bytes.begin(), bytes.end()};
}

// One Signalling message the master sent, with its single TLV.
struct Answer {
  SignallingMessage msg;
  std::uint16_t tlv_type = 0;
  GrantUnicastTransmissionTLV grant;
  AcknowledgeCancelUnicastTransmissionTLV ack;
  UdpAddress to;
};

class ServerGrantTest : public testing::ServerFixture {
 protected:
  void Send(std::vector<std::uint8_t> bytes, const UdpAddress& from = kFrom) {
    server_->HandleMessage(Inbound(std::move(bytes), testing::kClockStart, 0, from));
    server_->Drain();
  }
  void Request(const PortIDField& from, std::uint8_t type, std::int8_t interval, std::uint32_t duration = 60) {
    Send(RequestBytes(from, type, interval, duration));
  }
  std::vector<Answer> Answers() {
    std::vector<Answer> out;
    for (const auto& d : Sent()) {
      if (d.data.empty() || (d.data[0] & 0x0F) != kSignalling) continue;
      Answer a;
      a.to = d.to;
      EXPECT_TRUE(a.msg.Decode(d.data));
      WalkTLVs(d.data, a.msg.Hdr.MessageLength, [&](const TLVView& tlv) {
        a.tlv_type = tlv.Type;
        if (tlv.Type == kGrantUnicastTransmission) {
          EXPECT_TRUE(a.grant.Decode(tlv.Bytes));
        }
        if (tlv.Type == kAcknowledgeCancelUnicastTransmission) {
          EXPECT_TRUE(a.ack.Decode(tlv.Bytes));
        }
        return false;
      });
      out.push_back(a);
    }
    return out;
  }
  UnicastManager& Manager() { return *server_->GetUnicastManager(); }
  void Serve(const core::ClockConfig& config) { server_ = Make(config); }

  std::unique_ptr<Server> server_;
};

TEST_F(ServerGrantTest, GrantsOrDeniesByTypeAndInterval) {
  struct Case {
    std::uint8_t type;
    std::int8_t interval;
    std::uint32_t duration;
    std::uint32_t want_duration;
    std::uint8_t want_renewal;
  };
  const Case cases[] = {
      {kSync, -5, 60, 0, 0},     {kSync, -4, 60, 60, 1},     {kSync, -3, 60, 60, 1},
      {kSync, -4, 0, 0, 0},      {kAnnounce, 0, 60, 0, 0},   {kAnnounce, 1, 300, 300, 1},
      {kDelayResp, -4, 60, 60, 1}, {kDelayResp, -5, 60, 0, 0}, {1, 0, 60, 0, 0},
      {1, 127, 60, 60, 1},       {kSync, 8, 60, 0, 0},
      // At most 1000 s is granted, and the GRANT says so.
      {kSync, 0, 0xFFFFFFFF, 1000, 1}, {kAnnounce, 1, 1001, 1000, 1}, {kDelayResp, -4, 1000, 1000, 1},
      {kSync, -4, 999, 999, 1},
  };
  std::uint8_t n = 0;
  Serve(UnicastConfig());
  for (const Case& c : cases) {
    const std::size_t before = Answers().size();
    Request(Client(++n), c.type, c.interval, c.duration);
    auto answers = Answers();
    ASSERT_EQ(answers.size(), before + 1) << int(c.type) << " " << int(c.interval);
    const Answer& a = answers.back();
    EXPECT_EQ(a.to, (UdpAddress{kClientIP, 320, "eth0"}));
    EXPECT_EQ(a.tlv_type, kGrantUnicastTransmission);
    EXPECT_EQ(a.msg.Hdr.MessageLength, 56);
    EXPECT_EQ(a.msg.Hdr.FlagField, (std::array<std::uint8_t, 2>{0x04, 0x3C}));
    EXPECT_EQ(a.msg.Hdr.Control, 5);
    EXPECT_EQ(a.msg.Hdr.LogMessageInterval, kNoInterval);
    EXPECT_EQ(a.msg.Hdr.SourcePortIdentity, kMasterPort);
    EXPECT_EQ(a.msg.Hdr.SequenceId, before);
    EXPECT_EQ(a.msg.TargetPortIdentity, Client(n));
    EXPECT_EQ(a.grant.MessageType, c.type << 4);
    EXPECT_EQ(a.grant.LogMessageInterval, c.interval);
    EXPECT_EQ(a.grant.Duration, c.want_duration) << int(c.type) << " " << int(c.interval);
    EXPECT_EQ(a.grant.Suffix[1], c.want_renewal);
    const bool recorded = c.want_duration != 0 || (c.duration == 0 && c.interval >= -4);
    EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(n), c.type) != nullptr, recorded)
        << int(c.type) << " " << int(c.interval);
  }
  EXPECT_EQ(logs_.Count(kLogger + " E Unable to determine interval"), 1u);
}

TEST_F(ServerGrantTest, SlotsGoToTheLeastLoadedOffset) {
  Serve(UnicastConfig());
  Request(Client(1), kSync, -1);
  Request(Client(2), kSync, -1);
  Request(Client(3), kSync, -2);
  Request(Client(4), kAnnounce, 2);
  auto slots = [&](std::uint8_t n, std::uint8_t type) {
    std::vector<int> out;
    for (const auto& e : Manager().FindSubscriberByPortIDAndType(Client(n), type)->Timeslots()) {
      out.push_back(e.timeslots * 1000 + e.slot);
    }
    return out;
  };
  EXPECT_EQ(slots(1, kSync), (std::vector<int>{0, 64}));
  EXPECT_EQ(slots(2, kSync), (std::vector<int>{1, 65}));
  EXPECT_EQ(slots(3, kSync), (std::vector<int>{2, 34, 66, 98}));
  std::vector<int> seconds;
  for (int s = 0; s < 128; s += 4) seconds.push_back(1000 + s);
  EXPECT_EQ(slots(4, kAnnounce), seconds);
}

core::ClockConfig FastSyncConfig() {
  auto c = UnicastConfig();
  c.sync_interval = -7;
  return c;
}

TEST_F(ServerGrantTest, RenewalWithANewIntervalMovesSlotsAndKeepsTheSequence) {
  Serve(FastSyncConfig());
  Request(Client(1), kSync, -7);
  auto subscriber = Manager().FindSubscriberByPortIDAndType(Client(1), kSync);
  ASSERT_NE(subscriber, nullptr);
  Ticks(*server_, 2000 + 5);
  EXPECT_EQ(subscriber->SequenceNumber.load(), 5);
  Request(Client(1), kSync, -3, 120);
  auto renewed = Manager().FindSubscriberByPortIDAndType(Client(1), kSync);
  EXPECT_EQ(renewed, subscriber);
  EXPECT_EQ(renewed->Timeslots().size(), 8u);
  EXPECT_EQ(renewed->SequenceNumber.load(), 5);
  EXPECT_EQ(renewed->RemoveTime, time_.Monotonic() + std::chrono::seconds(120));
  EXPECT_TRUE(Manager().Slot(kTimeslotsFractional, 1).empty());
  EXPECT_EQ(Answers().back().grant.Duration, 120u);
  EXPECT_EQ(Answers().back().grant.LogMessageInterval, -3);
}

TEST_F(ServerGrantTest, TimeslotsSendUnicastSyncAndAnnounce) {
  Serve(FastSyncConfig());
  Request(Client(1), kSync, -7);
  Send(RequestBytes(Client(2), kAnnounce, 1, 60), {kClientIP, 50320, {}});
  Ticks(*server_, 2000 + 256);
  std::vector<SyncMessage> syncs;
  std::vector<platform::MemoryDatagram> announces;
  for (const auto& d : Sent()) {
    if ((d.data[0] & 0x0F) == kSync) {
      syncs.emplace_back();
      ASSERT_TRUE(syncs.back().Decode(d.data));
      EXPECT_EQ(d.to, (UdpAddress{kClientIP, kEventPort, "eth0"}));
    }
    if ((d.data[0] & 0x0F) == kAnnounce) announces.push_back(d);
  }
  ASSERT_EQ(syncs.size(), 256u);
  EXPECT_EQ(syncs[255].Hdr.SequenceId, 255);
  EXPECT_EQ(syncs[0].Hdr.FlagField[0], kFlagUnicast);
  EXPECT_EQ(syncs[0].Hdr.LogMessageInterval, kNoInterval);
  // Every 2 s, in the seconds slots 0, 2, ...: of the seconds 16 and 17 run here, at 16.
  ASSERT_EQ(announces.size(), 1u);
  EXPECT_EQ(announces[0].to, (UdpAddress{kClientIP, 50320, "eth0"}));
  AnnounceMessage a;
  ASSERT_TRUE(a.Decode(announces[0].data));
  EXPECT_EQ(a.Hdr.FlagField[0], kFlagUnicast);
  EXPECT_EQ(a.Hdr.LogMessageInterval, 1);
  EXPECT_EQ(stats_.Entry().Packets.Sync.Out, 256);
}

TEST_F(ServerGrantTest, CancelIsAcknowledgedOnlyForAGrant) {
  Serve(UnicastConfig());
  Request(Client(1), kAnnounce, 1);
  Send(CancelBytes(Client(1), kSync));  // nothing to cancel
  EXPECT_EQ(Answers().size(), 1u);
  Send(CancelBytes(Client(1), kAnnounce));
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].tlv_type, kAcknowledgeCancelUnicastTransmission);
  EXPECT_EQ(answers[1].ack.MessageType, kAnnounce << 4);
  EXPECT_EQ(answers[1].msg.Hdr.MessageLength, 50);
  EXPECT_EQ(answers[1].msg.TargetPortIdentity, Client(1));
  EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(1), kAnnounce), nullptr);
  EXPECT_TRUE(Manager().Slot(kTimeslotsSeconds, 0).empty());
  Send(CancelBytes(Client(1), kAnnounce));
  EXPECT_EQ(Answers().size(), 2u);
}

TEST_F(ServerGrantTest, RequestBehindAnUnknownTLVIsHandledAndTheWalkIsBounded) {
  Serve(UnicastConfig());
  auto request = RequestBytes(Client(1), kSync, -4, 60);
  // An unknown TLV of 2 bytes in front of the REQUEST.
  std::vector<std::uint8_t> bytes(request.begin(), request.begin() + 44);
  for (std::uint8_t b : {0x80, 0x01, 0x00, 0x02, 0xAA, 0xBB}) bytes.push_back(b);
  bytes.insert(bytes.end(), request.begin() + 44, request.end());
  bytes[2] = 0;
  bytes[3] = static_cast<std::uint8_t>(bytes.size());
  Send(bytes);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].grant.Duration, 60u);

  // A length that runs past the datagram, a MessageLength that cuts the
  // REQUEST, and a truncated header: no answer, no crash.
  auto past = RequestBytes(Client(2), kSync, -4, 60);
  past[47] = 0xFF;
  Send(past);
  auto cut = RequestBytes(Client(3), kSync, -4, 60);
  cut[3] = 50;
  Send(cut);
  Send(std::vector<std::uint8_t>(request.begin(), request.begin() + 40));
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(logs_.Count(kLogger + " W Unable to decode incoming signalling message: message too short"), 1u);
  // One or three bytes behind the header: the type or the length is missing.
  for (std::size_t extra : {1u, 3u}) {
    std::vector<std::uint8_t> stub(request.begin(), request.begin() + 44 + extra);
    stub[3] = static_cast<std::uint8_t>(stub.size());
    Send(stub);
  }
  EXPECT_EQ(logs_.Count(kLogger + " W Unable to determine TLV type in signalling message: unexpected EOF"), 1u);
  EXPECT_EQ(logs_.Count(kLogger + " W Unable to determine TLV length in signalling message: unexpected EOF"), 1u);
  // From the error queue: ignored.
  server_->HandleMessage(Inbound(RequestBytes(Client(4), kSync, -4, 60), testing::kClockStart, 1));
  server_->Drain();
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(ServerGrantTest, LimitRefusesOnlyNewPortIdentities) {
  Serve(UnicastConfig(2));
  Request(Client(1), kSync, -4);
  Request(Client(2), kSync, -4);
  Request(Client(3), kSync, -4);
  EXPECT_EQ(Answers().size(), 2u);
  // The two renew and add a type; the third is still ignored.
  Request(Client(1), kSync, -4, 120);
  Request(Client(2), kAnnounce, 1);
  Request(Client(3), kAnnounce, 1);
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2].msg.TargetPortIdentity, Client(1));
  EXPECT_EQ(answers[2].grant.Duration, 120u);
  EXPECT_EQ(answers[3].msg.TargetPortIdentity, Client(2));
  EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(3), kSync), nullptr);
}

TEST_F(ServerGrantTest, SweepRemovesExpiredGrantsWhereverTheirSlotsLie) {
  Serve(UnicastConfig());
  Request(Client(1), kSync, -1, 10);   // fractional slots 0 and 64
  Request(Client(2), kSync, -1, 10);   // offset 1: slots the Part's sweep never visits
  Request(Client(3), kAnnounce, 7, 10);  // seconds slot 0 only
  Request(Client(4), kDelayResp, -4, 10);
  Request(Client(5), kSync, -1, 100);
  Ticks(*server_, 2000);
  time_.Advance(std::chrono::seconds(11));
  // Run ticks to the next multiple of 5 s.
  Ticks(*server_, 5 * 128 - (2000 % (5 * 128)) + 1);
  server_->Drain();
  for (std::uint8_t n = 1; n <= 4; ++n) {
    EXPECT_TRUE(Manager().FindSubscriberByPortIDAndType(Client(n), n == 3 ? kAnnounce : n == 4 ? kDelayResp : kSync) ==
                nullptr)
        << int(n);
  }
  EXPECT_NE(Manager().FindSubscriberByPortIDAndType(Client(5), kSync), nullptr);
  // The load event's counts at each step.
  Ticks(*server_, 128);
  server_->Drain();
  EXPECT_EQ(stats_.Entry().Subscriptions.SyncSubscriptions, 1);
  EXPECT_EQ(stats_.Entry().Subscriptions.AnnounceSubscriptions, 0);
  Request(Client(6), kAnnounce, 1);
  Request(Client(6), kDelayResp, -4);
  Ticks(*server_, 128);
  server_->Drain();
  EXPECT_EQ(stats_.Entry().Subscriptions.SyncSubscriptions, 1);
  EXPECT_EQ(stats_.Entry().Subscriptions.AnnounceSubscriptions, 1);
  EXPECT_EQ(stats_.Entry().Subscriptions.DelayRequestSubscriptions, 1);
}

TEST_F(ServerGrantTest, UnicastDelayRequestNeedsAnUnexpiredGrantInAnyState) {
  Serve(UnicastConfig());
  ASSERT_EQ(server_->GetState(), State::kNotBMC);
  MessageOrigin origin{kVersion2008, 24, Client(1), 5};
  auto req = MakeDelayRequest(origin, true).Encode();
  const std::vector<std::uint8_t> request(req.begin(), req.end());
  auto delay_responses = [&] {
    std::size_t n = 0;
    for (const auto& d : Sent()) n += (d.data[0] & 0x0F) == kDelayResp;
    return n;
  };
  Send(request);
  EXPECT_EQ(delay_responses(), 0u);  // no grant
  Request(Client(1), kDelayResp, -4, 10);
  time_.Advance(std::chrono::seconds(5));
  Send(request);
  ASSERT_EQ(delay_responses(), 1u);
  EXPECT_EQ(Sent().back().to, (UdpAddress{kClientIP, kGeneralPort, "eth0"}));
  time_.Advance(std::chrono::seconds(6));
  Send(request);
  EXPECT_EQ(delay_responses(), 1u);
  EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(1), kDelayResp), nullptr);
  // A multicast Delay_Req keeps the best-master gate.
  auto multicast = MakeDelayRequest(origin, false).Encode();
  Send({multicast.begin(), multicast.end()});
  EXPECT_EQ(delay_responses(), 1u);
}

TEST_F(ServerGrantTest, StepsOfTheServedClockNeitherExpireNorProlongGrants) {
  struct Case {
    std::int64_t step_ns;
  };
  for (const Case& c : {Case{3'600'000'000'000}, Case{-3'600'000'000'000}}) {
    Serve(UnicastConfig());
    Request(Client(1), kSync, -4, 10);
    Ticks(*server_, 2000);
    clock_ += c.step_ns;
    time_.Advance(std::chrono::seconds(4));
    Ticks(*server_, 5 * 128 - (2000 % (5 * 128)) + 1);  // a sweep
    server_->Drain();
    EXPECT_NE(Manager().FindSubscriberByPortIDAndType(Client(1), kSync), nullptr) << c.step_ns;
    time_.Advance(std::chrono::seconds(7));
    Ticks(*server_, 5 * 128);  // the next sweep, past the grant's end
    server_->Drain();
    EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(1), kSync), nullptr) << c.step_ns;
  }
}

TEST_F(ServerGrantTest, AGrantAskedForeverEndsAfter1000Seconds) {
  Serve(UnicastConfig());
  Request(Client(1), kSync, 0, 0xFFFFFFFF);
  auto subscriber = Manager().FindSubscriberByPortIDAndType(Client(1), kSync);
  ASSERT_NE(subscriber, nullptr);
  EXPECT_EQ(subscriber->RemoveTime, time_.Monotonic() + std::chrono::seconds(kMaxGrantSeconds));
  Ticks(*server_, 2000);
  time_.Advance(std::chrono::seconds(kMaxGrantSeconds + 1));
  Ticks(*server_, 5 * 128 - (2000 % (5 * 128)) + 1);  // to the next sweep
  server_->Drain();
  EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(Client(1), kSync), nullptr);
}

// REQUESTs from many port identities at one address, as a swarm (or a
// flood) sends them: without a limit the manager still stops at its bound;
// a configured limit above the bound is honoured. Past it only the port
// identities already held are answered.
TEST_F(ServerGrantTest, PortIdentitiesAreBoundedWithoutALimitAndAHigherLimitIsHonoured) {
  struct Case {
    std::int64_t configured;
    std::int64_t held;
  };
  for (const Case& c : {Case{0, kMaxUnicastPortIdentities}, Case{kMaxUnicastPortIdentities + 100,
                                                                  kMaxUnicastPortIdentities + 100}}) {
    SCOPED_TRACE(c.configured);
    Serve(UnicastConfig(c.configured));
    const std::size_t before = Answers().size();
    const int asking = static_cast<int>(c.held) + 50;
    for (int n = 0; n < asking; ++n) {
      server_->HandleMessage(Inbound(RequestBytes(testing::NumberedClientPort(n), kSync, 0, 0xFFFFFFFF),
                                     testing::kClockStart, 0, kFrom));
      // Within what the grant task's queue holds: past it a request goes
      // unanswered, which is not what this counts.
      if (n % 256 == 255) server_->Drain();
    }
    server_->Drain();
    EXPECT_EQ(Manager().Counts().SyncSubscriptions, c.held);
    EXPECT_EQ(Answers().size() - before, static_cast<std::size_t>(c.held));
    Request(testing::NumberedClientPort(0), kSync, 0, 60);    // a renewal
    Request(testing::NumberedClientPort(1), kAnnounce, 1);    // a held identity's second type
    Request(testing::NumberedClientPort(asking), kSync, 0);  // a new identity
    auto answers = Answers();
    ASSERT_EQ(answers.size() - before, static_cast<std::size_t>(c.held) + 2);
    EXPECT_EQ(answers[answers.size() - 2].grant.Duration, 60u);
    EXPECT_EQ(answers.back().msg.TargetPortIdentity, testing::NumberedClientPort(1));
    EXPECT_EQ(Manager().FindSubscriberByPortIDAndType(testing::NumberedClientPort(asking), kSync), nullptr);
  }
}

}  // namespace

// The bytes the heap holds for the program: the sanitizer's count when it
// runs under one (it serves the allocations), else the C library's.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace {

std::size_t HeapBytesInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

// What a subscription costs, all its records and places together, with
// the flood's shape: interval 0, so a Sync or Announce subscriber is served
// in every one of the 128 seconds slots.
TEST(UnicastManagerCost, ASubscriptionCostsAtMost256Bytes) {
  static_assert(sizeof(UnicastSubscriber) <= 128);
  struct Case {
    std::vector<std::uint8_t> types;
  };
  for (const Case& c : {Case{{kSync}}, Case{{kSync, kAnnounce, kDelayResp}}}) {
    const std::size_t before = HeapBytesInUse();
    UnicastManager manager(0);
    for (int n = 0; n < kMaxUnicastPortIdentities; ++n) {
      UnicastSubscriber s;
      s.PortID = testing::NumberedClientPort(n);
      s.IP = {testing::NumberedClientIP(n), 320, "eth0"};
      s.RemoveTime = std::chrono::seconds(kMaxGrantSeconds);
      for (std::uint8_t type : c.types) {
        s.Type = type;
        ASSERT_EQ(manager.AddOrUpdateSubscription(s), UnicastManager::Added::kNew);
      }
    }
    const std::size_t subscriptions = kMaxUnicastPortIdentities * c.types.size();
    const std::size_t used = HeapBytesInUse() - before;
    EXPECT_LE(used, 256 * subscriptions) << used / subscriptions << " bytes for each of " << subscriptions
                                         << " subscriptions of " << c.types.size() << " types a port";
  }
}

}  // namespace
}  // namespace velkarin::ptp::server_grants_test
