// The load simulator: its send schedule and Delay_Req bytes, the simulated
// identities, what it takes from the port's receive path, the unicast
// subscriptions of its clients, and its start, stop and statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "ptp/client/client.h"
#include "ptp/client/subscriptions.h"
#include "ptp/simulator/simulator.h"

namespace velkarin::ptp {
namespace {

using base::kMillisecond;
using base::kSecond;

struct Sent {
  std::vector<std::uint8_t> bytes;
  platform::UdpAddress to;
  base::Duration at;
};

// A port in memory: what it sends is recorded with the virtual time.
class FakePort : public SignallingPort, public SimulatorPort {
 public:
  // The mode is fixed for the life of the port. The interval is atomic because a test may change
  // it while the simulator's own task reads it.
  FakePort(int mode, std::int8_t interval) : interval_(interval), mode_(mode) {}

  // SignallingPort
  void SendSignalling(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override {
    Record(signalling_, bytes, to);
  }
  std::uint8_t SignallingDomain() const override { return 24; }
  std::uint8_t SignallingVersion() const override { return kVersion2008; }
  const PortIDField& LocalPortId() const override { return local_; }
  PortIDField RemotePortId() const override { return remote_; }
  std::uint16_t NextSignallingSequence() override { return sequence_++; }
  const core::Logger& GetLogger() const override { return logger_; }
  Statistics& Stats() override { return stats_; }
  base::TimerService& SubscriptionTimers() override { return timers_; }
  std::string SignallingInterface() const override { return ""; }
  std::int8_t DesiredInterval(std::uint8_t) const override { return 0; }
  void SetGrantedInterval(std::uint8_t, std::int8_t) override { ++granted_to_port_; }
  bool HandToMasterSide(const Message&) override { return false; }
  bool HandGrantToSimulator(const platform::UdpAddress& from, const GrantUnicastTransmissionTLV& grant,
                            const PortIDField& source, const PortIDField& target) override {
    return slot.receiveSimulatorGrantUnicastTransmissionTLV(from, grant, source, target);
  }

  // SimulatorPort
  SignallingPort& SimulatorSignalling() override { return *this; }
  // Despite its name this gives the base-2 logarithm of the Sync interval in seconds, not a rate:
  // 0 is one message a second, -4 is sixteen.
  std::int8_t GetActualSyncPPS() const override { return interval_.load(); }
  int Mode() const override { return mode_; }
  bool DelayRequestsAreUnicast() const override { return mode_ != kModeMulticast; }
  // Only the event address depends on the mode: Delay_Reqs go to the multicast group in multicast
  // mode and to the master otherwise. General messages, which carry the unicast negotiation, go to
  // the master in every mode.
  Destinations SimulatorDestinations() const override {
    Destinations d;
    d.Event = {mode_ == kModeMulticast ? kPTPMulticastGroup : kMaster, kEventPort};
    d.General = {kMaster, kGeneralPort};
    return d;
  }
  void SendEvent(std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) override {
    Record(events_, bytes, to);
  }
  base::TimeBase& SimulatorTime() override { return time; }
  std::stop_token SimulatorDone() const override { return done.get_token(); }

  std::vector<Sent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Sent> Signalling() const {
    std::lock_guard lock(mu_);
    return signalling_;
  }

  static inline const platform::IPAddress kMaster = platform::IPAddress::V4(192, 0, 2, 1);
  base::VirtualTimeBase time;
  std::stop_source done;
  std::atomic<std::int8_t> interval_;
  // Goes up only when a grant reaches the port's own SetGrantedInterval, so zero shows that a
  // simulated client's grant left the port alone.
  int granted_to_port_ = 0;

 private:
  // The simulator sends from its own tasks while the test thread reads, so both vectors share one
  // lock. The stamp is the virtual time of the recording, not the time at which the send was due.
  void Record(std::vector<Sent>& into, std::span<const std::uint8_t> bytes, const platform::UdpAddress& to) {
    std::lock_guard lock(mu_);
    into.push_back({{bytes.begin(), bytes.end()}, to, time.Monotonic()});
  }

  const int mode_;
  PortIDField local_{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 7};
  PortIDField remote_{{{0xAA, 0xBB, 0xCC, 0xFF, 0xFE, 0x00, 0x00, 0x01}}, 1};
  std::atomic<std::uint16_t> sequence_{0};
  core::Logger logger_{"PTP/Client/24"};
  Statistics stats_{24, nullptr, false, false, ""};
  // Runs on the same virtual clock as the send task, so one Advance moves both. It has to be
  // declared after time, from which it is built.
  base::TimerService timers_{time};
  mutable std::mutex mu_;
  std::vector<Sent> events_;
  std::vector<Sent> signalling_;

 public:
  // Last: the simulator stops before what it uses goes away.
  SimulatorSlot slot;
};

HeaderField Header(std::uint8_t type, std::uint16_t sequence) {
  HeaderField h;
  h.MessageType = type;
  h.SequenceId = sequence;
  return h;
}

// Moves virtual time in steps, each after the simulator task has parked.
void AdvanceInSteps(base::VirtualTimeBase& time, base::Duration step, int count) {
  // The wait before each Advance makes sure that the task has finished its work and set its next
  // wake-up. If time moved while it was still busy, the recorded send times would depend on thread
  // timing.
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(time.WaitForSleepers(1));
    time.Advance(step);
  }
  // Lets the sends of the final step be recorded before the caller reads them. A failed ASSERT in
  // here leaves only this helper, not the calling test.
  ASSERT_TRUE(time.WaitForSleepers(1));
}

TEST(PtpLoadSimulator, SimulatedIdentities) {
  // The last four bytes hold 1000 + i with the low byte first: client 0 gives 1000 = 0x03E8,
  // stored as E8 03, and client 9999 gives 10999 = 0x2AF7, stored as F7 2A.
  const std::vector<std::pair<int, std::array<std::uint8_t, 8>>> cases = {
      {0, {0xFF, 0x01, 0x69, 0xFE, 0xE8, 0x03, 0x00, 0x00}},
      {999, {0xFF, 0x01, 0x69, 0xFE, 0xCF, 0x07, 0x00, 0x00}},
      {9999, {0xFF, 0x01, 0x69, 0xFE, 0xF7, 0x2A, 0x00, 0x00}},
  };
  for (const auto& [i, bytes] : cases) {
    const PortIDField id = GetPortIDForSimID(i, 7);
    EXPECT_EQ(id.ClockIdentity.Id, bytes) << i;
    EXPECT_EQ(id.PortNumber, 7);
  }
}

TEST(PtpLoadSimulator, FourClientsAtIntervalZeroSendEvery250Ms) {
  // Interval 0 means one Delay_Req a second from each client, so four clients share the second and
  // a send is due every 1000 / 4 = 250 ms.
  FakePort port(kModeMulticast, 0);
  ASSERT_EQ(port.slot.StartSimulator(port, 4), "Simulator started");
  AdvanceInSteps(port.time, 250 * kMillisecond, 8);
  const auto sent = port.Events();
  ASSERT_EQ(sent.size(), 8u);
  // The client is the running number of the send, counted from 1, modulo N. So client 1 goes first
  // and client 0 comes fourth, and the same number serves as the sequence id.
  const std::vector<std::uint16_t> sequences = {1, 2, 3, 0, 1, 2, 3, 0};
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(sent[k].at, static_cast<std::int64_t>(k + 1) * 250 * kMillisecond);
    ASSERT_EQ(sent[k].bytes.size(), 44u);
    DelayRequestMessage m;
    ASSERT_TRUE(m.Decode(sent[k].bytes));
    EXPECT_EQ(m.Hdr.SequenceId, sequences[k]);
    EXPECT_EQ(m.Hdr.SourcePortIdentity, GetPortIDForSimID(sequences[k], 7));
    EXPECT_EQ(m.Hdr.GetType(), kDelayReq);
    EXPECT_EQ(m.Hdr.DomainNumber, 24);
    EXPECT_EQ(m.Hdr.MessageLength, 44);
    EXPECT_EQ(m.Hdr.FlagField[0], 0x00);  // multicast
    EXPECT_EQ(m.Hdr.FlagField[1], 0x3C);
    EXPECT_EQ(m.Hdr.Control, 1);
    EXPECT_EQ(m.Hdr.LogMessageInterval, kNoInterval);
    EXPECT_EQ(sent[k].to, (platform::UdpAddress{kPTPMulticastGroup, kEventPort}));
  }
  EXPECT_EQ(port.slot.Current()->Counter(), 8u);
  EXPECT_EQ(port.slot.StopSimulator(), "Simulator stopped");
}

TEST(PtpLoadSimulator, UnicastDelayRequestsCarryTheUnicastFlagToTheMaster) {
  FakePort port(kModeHybrid, 0);
  ASSERT_EQ(port.slot.StartSimulator(port, 2), "Simulator started");
  AdvanceInSteps(port.time, 500 * kMillisecond, 2);
  const auto sent = port.Events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes[6], kFlagUnicast);
  EXPECT_EQ(sent[0].to, (platform::UdpAddress{FakePort::kMaster, kEventPort}));
  EXPECT_TRUE(port.Signalling().empty());  // hybrid mode negotiates nothing
}

TEST(PtpLoadSimulator, ALateWakeUpSendsAtMostOneThousand) {
  // Interval -7 is 128 requests a second per client, so 10000 clients make 1,280,000 a second, or
  // one about every 781 ns.
  FakePort port(kModeMulticast, -7);
  ASSERT_EQ(port.slot.StartSimulator(port, 10000), "Simulator started");
  ASSERT_TRUE(port.time.WaitForSleepers(1));
  // At that rate ten seconds are worth 12.8 million sends, and the cap keeps a single wake-up from
  // sending them in one burst.
  port.time.Advance(10 * kSecond);
  ASSERT_TRUE(port.time.WaitForSleepers(1));
  EXPECT_EQ(port.Events().size(), kMaxSendsPerWake);
  // The next wake-up is 1 ms later, not a busy loop.
  port.time.Advance(kMillisecond);
  ASSERT_TRUE(port.time.WaitForSleepers(1));
  EXPECT_EQ(port.Events().size(), 2 * kMaxSendsPerWake);
}

TEST(PtpLoadSimulator, OneSyncPerIntervalPassesAndItsFollowUp) {
  FakePort port(kModeMulticast, -4);
  ASSERT_EQ(port.slot.StartSimulator(port, 4), "Simulator started");
  // 4 clients and the port granted Sync at -4: 80 Syncs a second.
  int passed = 0;
  int follow_ups_passed = 0;
  for (int k = 0; k < 80; ++k) {
    // The Sync and its Follow_Up carry the same sequence id, which is what ties the fate of the
    // second to that of the first.
    const auto sequence = static_cast<std::uint16_t>(k);
    if (!port.slot.receiveSimulatorSyncMessage(Header(kSync, sequence))) ++passed;
    if (!port.slot.receiveSimulatorFollowUpMessage(Header(kFollowUp, sequence))) ++follow_ups_passed;
    // 1 s / 80 = 12.5 ms, so the 80 turns cover one second of traffic.
    port.time.Advance(12500 * base::kMicrosecond);
  }
  // One interval at -4 is 62.5 ms, or five steps, so one Sync in five is left to the port: 80 / 5
  // = 16. The statistics below count only the other 64, which the simulator took.
  EXPECT_EQ(passed, 16);
  EXPECT_EQ(follow_ups_passed, 16);
  const auto packets = port.slot.Current()->Stats().Packets();
  EXPECT_EQ(packets.Sync.In, 64);
  EXPECT_EQ(packets.FollowUp.In, 64);
  // An interval outside -7 to 7 lets every Sync through.
  port.interval_ = 127;
  // These two Syncs come at the same virtual time and both pass. The interval is therefore read
  // again while the simulator runs, not fixed at its start.
  EXPECT_FALSE(port.slot.receiveSimulatorSyncMessage(Header(kSync, 500)));
  EXPECT_FALSE(port.slot.receiveSimulatorSyncMessage(Header(kSync, 501)));
}

TEST(PtpLoadSimulator, AnswersToSimulatedClientsAreCountedAndDropped) {
  FakePort port(kModeMulticast, 0);
  ASSERT_EQ(port.slot.StartSimulator(port, 1000), "Simulator started");
  struct Case {
    PortIDField id;
    bool taken;
  };
  // An identity counts as simulated only if its index is below N and its port number is the port's
  // own. With N = 1000 the last such index is 999.
  const std::vector<Case> cases = {
      {GetPortIDForSimID(0, 7), true},     {GetPortIDForSimID(999, 7), true},
      {GetPortIDForSimID(1000, 7), false},  // beyond N
      {GetPortIDForSimID(0, 8), false},    // another port number
      {port.LocalPortId(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port.slot.receiveSimulatorDelayResponse(c.id), c.taken) << c.id.String();
    HeaderField echo = Header(kDelayReq, 1);
    echo.SourcePortIdentity = c.id;
    EXPECT_EQ(port.slot.receiveSimulatorTxTimestamp(echo), c.taken) << c.id.String();
  }
  // Two of the five identities match, so both lines show 2. The returned transmit timestamps count
  // as Delay-request IN, and OUT stays 0 because time has not moved and nothing was sent.
  EXPECT_EQ(port.slot.GetSimulatorStats(),
            "Simulated clients: 1000\n\n"
            "   Packet statistics         IN        OUT\n"
            "       Delay-request          2          0\n"
            "      Delay-response          2          0\n");
}

TEST(PtpLoadSimulator, RefusesWhatHasNoSendPeriod) {
  struct Case {
    int n;
    std::int8_t interval;
  };
  // The client count must be above 0 and at most 10000, and the interval must lie within -7 to 7.
  // Each case breaks just one of these limits.
  for (const Case c : {Case{0, 0}, Case{-1, 0}, Case{10001, 0}, Case{4, 127}, Case{4, 8}, Case{4, -8}}) {
    FakePort port(kModeMulticast, c.interval);
    const std::string answer = port.slot.StartSimulator(port, c.n);
    EXPECT_EQ(answer.rfind("Simulator not started: ", 0), 0u) << c.n << " " << int(c.interval) << ": " << answer;
    EXPECT_FALSE(port.slot.Running());
  }
  FakePort port(kModeMulticast, 0);
  EXPECT_EQ(port.slot.StopSimulator(), "Simulator not running");
  EXPECT_EQ(port.slot.GetSimulatorStats(), "simulator not running");
  // Largest N at the shortest interval still has a send period.
  FakePort fast(kModeMulticast, -7);
  // The period is 1 s / 128 / 10000, about 781 ns, so it is still above zero. The simulator is
  // left running here and ends with the slot when the port is destroyed.
  EXPECT_EQ(fast.slot.StartSimulator(fast, 10000), "Simulator started");
}

TEST(PtpLoadSimulator, RestartStopsTheOldOneAndStopRestoresTheOrigin) {
  FakePort port(kModeMulticast, 0);
  auto normal = std::make_shared<CommonOrigin>();
  normal->OriginName = "normal";
  normal->OriginDescription = "24";
  normal->OriginIface = "eth0";
  normal->OriginIdentifier = "24:eth0:master";
  normal->OriginVlan = 3;
  // The port's own origin has to be set before the start: the simulator takes over its
  // description, interface, identifier and VLAN, and puts the old origin back when it stops.
  port.Stats().SetOrigin(normal);

  ASSERT_EQ(port.slot.StartSimulator(port, 4), "Simulator started");
  const auto first = port.slot.Current();
  const auto entry = port.Stats().Entry();
  EXPECT_EQ(entry.ClientType, "simulator");
  EXPECT_EQ(entry.ClientDescription, "24");
  EXPECT_EQ(entry.ClientIface, "eth0");
  EXPECT_EQ(entry.ClientIdentifier, "24:eth0:master");
  EXPECT_EQ(entry.ClientVlan, 3);
  EXPECT_EQ(port.Stats().GetOrigin()->Type(), 3);

  ASSERT_EQ(port.slot.StartSimulator(port, 2), "Simulator started");
  EXPECT_NE(port.slot.Current(), first);
  // The first one's task has ended: time moves and only the second sends.
  AdvanceInSteps(port.time, 500 * kMillisecond, 2);
  // No time passed before the restart, so the first simulator never reached its 250 ms wake-up. A
  // count still at 0 after time has moved shows that its task is gone.
  EXPECT_EQ(first->Counter(), 0u);
  EXPECT_EQ(port.Events().size(), 2u);
  EXPECT_EQ(port.slot.StopSimulator(), "Simulator stopped");
  // The very same object comes back, not an equal copy. The second start replaced a running
  // simulator, so this also shows that the first simulator's origin was not saved as the one to
  // restore.
  EXPECT_EQ(port.Stats().GetOrigin(), normal);
  EXPECT_EQ(port.Stats().Entry().ClientType, "normal");
}

TEST(PtpLoadSimulator, TheAgentsDoneEndsTheTask) {
  FakePort port(kModeMulticast, 0);
  ASSERT_EQ(port.slot.StartSimulator(port, 4), "Simulator started");
  ASSERT_TRUE(port.time.WaitForSleepers(1));
  port.done.request_stop();
  port.time.Advance(10 * kSecond);
  EXPECT_EQ(port.Events().size(), 0u);
  // The slot still holds the simulator although its task has ended by itself, so the answer is the
  // same as for a running one.
  EXPECT_EQ(port.slot.StopSimulator(), "Simulator stopped");
}

// One negotiation TLV the port sent.
struct Negotiation {
  PortIDField source;
  std::uint16_t tlv = 0;
  std::uint8_t type = 0;
  std::int8_t interval = 0;
  base::Duration at{};
};

std::vector<Negotiation> Negotiations(const FakePort& port) {
  std::vector<Negotiation> out;
  for (const auto& sent : port.Signalling()) {
    SignallingMessage m;
    EXPECT_TRUE(m.Decode(sent.bytes));
    EXPECT_EQ(sent.to, (platform::UdpAddress{FakePort::kMaster, kGeneralPort}));
    Negotiation n;
    n.source = m.Hdr.SourcePortIdentity;
    // The header takes 34 bytes and the target port identity 10, so the TLV begins at byte 44: its
    // type in 44 and 45, its length in 46 and 47, the message type in the upper half of 48 and,
    // for a request, the log interval in 49. Only the first TLV of a message is read.
    n.tlv = static_cast<std::uint16_t>(sent.bytes[44] << 8 | sent.bytes[45]);
    n.type = static_cast<std::uint8_t>(sent.bytes[48] >> 4);
    n.interval = static_cast<std::int8_t>(sent.bytes[49]);
    n.at = sent.at;
    out.push_back(n);
  }
  return out;
}

// Keeps the order of sending, so index 0 is the first request and index 1 the first renewal or
// retry. Without the last argument only requests are returned, not CANCELs.
std::vector<Negotiation> Of(const std::vector<Negotiation>& all, const PortIDField& source, std::uint8_t type,
                            std::uint16_t tlv = kRequestUnicastTransmission) {
  std::vector<Negotiation> out;
  for (const auto& n : all) {
    if (n.source == source && n.type == type && n.tlv == tlv) out.push_back(n);
  }
  return out;
}

GrantUnicastTransmissionTLV Grant(std::uint8_t type, std::int8_t interval, std::uint32_t seconds) {
  GrantUnicastTransmissionTLV g;
  // On the wire the message type sits in the upper four bits, so Delay_Resp, which is 9, becomes
  // 0x90. A grant with a duration of 0 seconds is a refusal.
  g.MessageType = static_cast<std::uint8_t>(type << 4);
  g.LogMessageInterval = interval;
  g.Duration = seconds;
  return g;
}

class PtpLoadSimulatorUnicast : public ::testing::Test {
 protected:
  // Leaves virtual time at 1 s with the first four requests sent, so the times in the tests that
  // follow count from there.
  void SetUp() override {
    ASSERT_EQ(port_.slot.StartSimulator(port_, 2), "Simulator started");
    // The send task and the first waits of 2 x 2 subscriptions.
    ASSERT_TRUE(port_.time.WaitForSleepers(2));
    port_.time.Advance(kSecond);
    ASSERT_TRUE(port_.time.WaitForSleepers(2));
  }
  bool GrantTo(int client, const GrantUnicastTransmissionTLV& grant) {
    return port_.HandGrantToSimulator({FakePort::kMaster, kGeneralPort}, grant, port_.RemotePortId(),
                                      GetPortIDForSimID(client, 7));
  }
  void AdvanceTo(base::Duration t) {
    while (port_.time.Monotonic() < t) {
      ASSERT_TRUE(port_.time.WaitForSleepers(2));
      // Short steps keep the recorded send times exact to 100 ms, where one long jump could pass
      // several due times at once. The last step is cut so that time stops exactly at t.
      port_.time.Advance(std::min(100 * kMillisecond, t - port_.time.Monotonic()));
    }
    ASSERT_TRUE(port_.time.WaitForSleepers(2));
  }
  FakePort port_{kModeUnicast, 0};
};

TEST_F(PtpLoadSimulatorUnicast, EachClientAsksForSyncAndDelayRespAfterOneSecond) {
  const auto all = Negotiations(port_);
  ASSERT_EQ(all.size(), 4u);
  for (int client : {0, 1}) {
    for (std::uint8_t type : {kSync, kDelayResp}) {
      const auto mine = Of(all, GetPortIDForSimID(client, 7), type);
      ASSERT_EQ(mine.size(), 1u) << client << " " << int(type);
      EXPECT_EQ(mine[0].at, kSecond);
    }
  }
  EXPECT_EQ(port_.Events().size(), 2u);  // Delay_Reqs at 0.5 s and 1 s
}

TEST_F(PtpLoadSimulatorUnicast, AGrantRenewsThreeSecondsBeforeItEnds) {
  ASSERT_TRUE(GrantTo(0, Grant(kSync, 0, 60)));
  // The grant arrives at 1 s and ends at 61 s, so the renewal is due at 58 s. The extra 100 ms
  // takes time one step past it.
  AdvanceTo(kSecond + 57 * kSecond + 100 * kMillisecond);
  const auto renewals = Of(Negotiations(port_), GetPortIDForSimID(0, 7), kSync);
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[1].at, kSecond + 57 * kSecond);
  EXPECT_EQ(port_.granted_to_port_, 0);  // the port's own intervals stay
}

TEST_F(PtpLoadSimulatorUnicast, ARefusalAsksAgainAfterTwoSecondsAtHalfTheRateUpToSeven) {
  for (int k = 0; k < 9; ++k) {
    // Each refusal raises the log interval by one, which doubles the time between messages, and
    // puts the next request two seconds later. The loop then moves time on by exactly that much.
    ASSERT_TRUE(GrantTo(1, Grant(kDelayResp, 0, 0)));
    AdvanceTo(port_.time.Monotonic() + 2 * kSecond);
  }
  const auto requests = Of(Negotiations(port_), GetPortIDForSimID(1, 7), kDelayResp);
  // One request from SetUp and one after each of the nine refusals make ten.
  ASSERT_GE(requests.size(), 10u);
  const std::vector<std::int8_t> expected = {0, 1, 2, 3, 4, 5, 6, 7, 7, 7};
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(requests[k].interval, expected[k]) << k;
  EXPECT_EQ(requests[1].at, 3 * kSecond);
  // The other client's subscription is untouched.
  EXPECT_EQ(Of(Negotiations(port_), GetPortIDForSimID(0, 7), kDelayResp)[0].interval, 0);
}

TEST_F(PtpLoadSimulatorUnicast, AGrantForAnUnknownTargetIsTakenAndIgnored) {
  const std::size_t before = Negotiations(port_).size();
  // With two clients there is no number 5, and the second grant names the wrong port number. The
  // simulator takes both all the same, so neither is handed back to the port as its own.
  EXPECT_TRUE(GrantTo(5, Grant(kSync, 0, 0)));
  EXPECT_TRUE(port_.HandGrantToSimulator({FakePort::kMaster, kGeneralPort}, Grant(kSync, 0, 0), port_.RemotePortId(),
                                         GetPortIDForSimID(0, 9)));
  EXPECT_EQ(Negotiations(port_).size(), before);
}

TEST_F(PtpLoadSimulatorUnicast, StopCancelsEverySimulatedSubscription) {
  // Four CANCELs fit into one group of sixteen, so this stop does not have to wait for virtual
  // time and can run on the test thread.
  EXPECT_EQ(port_.slot.StopSimulator(), "Simulator stopped");
  const auto all = Negotiations(port_);
  int cancels = 0;
  for (int client : {0, 1}) {
    for (std::uint8_t type : {kSync, kDelayResp}) {
      cancels += static_cast<int>(Of(all, GetPortIDForSimID(client, 7), type, kCancelUnicastTransmission).size());
    }
  }
  EXPECT_EQ(cancels, 4);
  // Nothing more goes out afterwards.
  const std::size_t sent = port_.Signalling().size();
  port_.time.Advance(60 * kSecond);
  EXPECT_EQ(port_.Signalling().size(), sent);
  EXPECT_FALSE(port_.HandGrantToSimulator({FakePort::kMaster, kGeneralPort}, Grant(kSync, 0, 60),
                                          port_.RemotePortId(), GetPortIDForSimID(0, 7)));
}

TEST(PtpLoadSimulatorCancelPacing, StopCancelsSixteenPerMillisecond) {
  FakePort port(kModeUnicast, 0);
  // 40 clients with two subscriptions each make 80 CANCELs, which is five groups of sixteen.
  ASSERT_EQ(port.slot.StartSimulator(port, 40), "Simulator started");
  ASSERT_TRUE(port.time.WaitForSleepers(2));
  port.time.Advance(kSecond);  // every client has asked for its service
  ASSERT_TRUE(port.time.WaitForSleepers(2));
  const base::Duration stopped_at = port.time.Monotonic();
  const auto cancels_sent = [&] {
    int n = 0;
    for (const auto& sent : Negotiations(port)) n += sent.tlv == kCancelUnicastTransmission ? 1 : 0;
    return n;
  };
  // StopSimulator waits on virtual time between groups, so it needs a thread of its own: the test
  // thread is the one that moves that time on.
  std::thread stopper([&] { EXPECT_EQ(port.slot.StopSimulator(), "Simulator stopped"); });
  // Each group of CANCELs goes out, then the stop parks on virtual time
  // (beside the subscriptions' timers) until the next millisecond.
  for (int group = 1; group < 5; ++group) {
    // Polls in real time, for about two seconds at the least before giving up, since virtual time
    // stands still while a group goes out. Four turns are enough: the fifth group follows the last
    // Advance and has no wait after it.
    for (int i = 0; i < 2000 && cancels_sent() < 16 * group; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(cancels_sent(), 16 * group);
    ASSERT_TRUE(port.time.WaitForSleepers(2));
    // Counted again once the stop is parked, to catch a CANCEL beyond the group that went out
    // before the wait.
    EXPECT_EQ(cancels_sent(), 16 * group);
    port.time.Advance(kMillisecond);
  }
  stopper.join();
  std::map<base::Duration, int> per_wake;
  int cancels = 0;
  for (const auto& n : Negotiations(port)) {
    if (n.tlv != kCancelUnicastTransmission) continue;
    ++cancels;
    ++per_wake[n.at - stopped_at];
  }
  EXPECT_EQ(cancels, 80);
  const std::map<base::Duration, int> expected = {{0 * kMillisecond, 16}, {1 * kMillisecond, 16}, {2 * kMillisecond, 16},
                                                  {3 * kMillisecond, 16}, {4 * kMillisecond, 16}};
  EXPECT_EQ(per_wake, expected);
}

TEST(PtpLoadSimulatorCancelPacing, TheAgentsDoneSendsTheRestAtOnce) {
  FakePort port(kModeUnicast, 0);
  ASSERT_EQ(port.slot.StartSimulator(port, 40), "Simulator started");
  ASSERT_TRUE(port.time.WaitForSleepers(2));
  port.time.Advance(kSecond);
  ASSERT_TRUE(port.time.WaitForSleepers(2));
  // Shutdown: no one moves time on, and no CANCEL is left unsent.
  port.done.request_stop();
  // This runs on the test thread, so a stop that still waited between groups would never return:
  // nothing else moves virtual time.
  EXPECT_EQ(port.slot.StopSimulator(), "Simulator stopped");
  int cancels = 0;
  for (const auto& n : Negotiations(port)) cancels += n.tlv == kCancelUnicastTransmission ? 1 : 0;
  EXPECT_EQ(cancels, 80);
}

}  // namespace
}  // namespace velkarin::ptp
