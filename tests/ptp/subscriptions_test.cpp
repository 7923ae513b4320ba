// Subscriptions in virtual time: what a REQUEST and a CANCEL hold, when
// REQUESTs go out (first wait, back-off, renewal after a grant, refusals,
// forced renewals), what stopping leaves behind, the unicast master table
// and the operators' listing.
#include "ptp/client/subscriptions.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ptp_test_support.h"
#include "signalling_port_fake.h"

namespace velkarin::ptp {
namespace {

using base::kMillisecond;
using base::kSecond;
using testing::FakeSignallingPort;
using testing::kSubscriberPort;
using testing::kGrantingMaster;
using testing::MasterAt;
using testing::ToHex;

// Drives subscriptions by a virtual clock while their timers run on tasks of their own. Each test
// therefore waits for a sleeper before it moves time, and waits for a send before it reads one
// that a timer makes.
class SubscriptionsTest : public ::testing::Test {
 protected:
  // The next REQUEST goes out exactly `gap` after the last send and not a
  // millisecond earlier.
  void ExpectNextSendAfter(base::Duration gap) {
    // Taken before time moves, so that sends made earlier in the test do not count.
    const std::size_t before = port_.SentCount();
    // The timer must already be asleep on the virtual clock, or the advance below would not run
    // against its wait. A failed ASSERT here leaves only this helper, and the test itself goes on.
    ASSERT_TRUE(time_.WaitForSleepers(1));
    // Stops one millisecond short, so a gap of 2 s is checked at 1.999 s and again at 2 s.
    time_.Advance(gap - kMillisecond);
    EXPECT_EQ(port_.SentCount(), before) << "sent before " << gap.count() << " ns";
    time_.Advance(kMillisecond);
    ASSERT_TRUE(port_.WaitSent(before + 1)) << "nothing sent after " << gap.count() << " ns";
  }
  // Lets virtual time run on and checks that nothing more is sent.
  void ExpectSilenceFor(base::Duration span) {
    const std::size_t before = port_.SentCount();
    // Ten equal steps: a span of 120 s moves the clock 12 s at a time, so a wait that begins after
    // one step can still run out in a later one.
    for (int i = 0; i < 10; ++i) time_.Advance(span / 10);
    EXPECT_EQ(port_.SentCount(), before);
  }
  std::int64_t SignallingOut() { return port_.Stats().Entry().Packets.Signalling.Out; }

  // The order of these three matters: the port refers to the clock and the subscriptions to the
  // port. They are destroyed in reverse, so the subscriptions go while the other two still exist.
  base::VirtualTimeBase time_;
  FakeSignallingPort port_{time_};
  UnicastSubscriptions subs_{port_};
};

// The 54 bytes are 34 of header, 10 of target port and 10 of TLV. In the TLV, 0x90 holds type 9 in
// its upper four bits, 0xfd is -3 as a signed byte and 0x258 is 600.
TEST_F(SubscriptionsTest, RequestCarriesTheTypeIntervalAndSixHundredSeconds) {
  subs_.RenewOrCreate(MasterAt(10), kDelayResp, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  // A first wait of zero makes the REQUEST due at once, so the clock need not move.
  ASSERT_TRUE(port_.WaitSent(1));
  const auto sent = port_.Sent()[0];
  EXPECT_EQ(sent.to, MasterAt(10));
  // Header: Signalling, version 2, 54 bytes, domain 4, unicast flags,
  // no correction, the local port, sequence 0, control 5, no interval;
  // target: the master's port; TLV: REQUEST, Delay_Resp at -3, 600 s.
  EXPECT_EQ(ToHex(sent.bytes),
            "0c02" "0036" "04" "00" "043c" "0000000000000000" "00000000"
            "001b21fffe000001" "0001" "0000" "05" "7f"
            "aabbccfffe000002" "0001"
            "0004" "0006" "90" "fd" "00000258");
  // A sent REQUEST also has to show up in the port's statistics.
  EXPECT_EQ(SignallingOut(), 1);
}

TEST_F(SubscriptionsTest, SequenceNumbersAreSharedAndWrap) {
  port_.SetSequence(0xFFFF);
  subs_.RenewOrCreate(MasterAt(10), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  // Waiting here fixes the order of the two sends, and so which of them takes 0xFFFF. The 16-bit
  // counter belongs to the port and goes on to 0 for the second master.
  ASSERT_TRUE(port_.WaitSent(1));
  subs_.RenewOrCreate(MasterAt(11), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(port_.WaitSent(2));
  const auto sent = port_.Sent();
  EXPECT_EQ(sent[0].Header().Hdr.SequenceId, 0xFFFF);
  EXPECT_EQ(sent[1].Header().Hdr.SequenceId, 0);
}

TEST_F(SubscriptionsTest, UnansweredRequestsBackOff) {
  subs_.RenewOrCreate(MasterAt(10), kSync, kSecond, kGrantingMaster, kSubscriberPort);
  ExpectNextSendAfter(kSecond);  // the first wait
  // Each gap is the sum of the two before it, up to 55 s: 21 + 34 = 55. From there on the gap
  // stays the same.
  for (int s : {1, 2, 3, 5, 8, 13, 21, 34, 55, 55, 55}) {
    SCOPED_TRACE(s);
    ExpectNextSendAfter(s * kSecond);
  }
  // Twelve REQUESTs have gone out by now, but the iteration stops at its limit, which is why the
  // last gaps are equal.
  EXPECT_EQ(subs_.States()[0].backoffIteration, kMaxBackoffIteration);
  // The grant time is what the last grant (here: the first wait) set.
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, kSecond);
}

TEST_F(SubscriptionsTest, GrantRenewsThreeSecondsBeforeItRunsOut) {
  subs_.RenewOrCreate(MasterAt(10), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(port_.WaitSent(1));
  ExpectNextSendAfter(kSecond);
  ExpectNextSendAfter(2 * kSecond);
  // The iteration counts the REQUESTs sent without an answer, here those at 0 s, 1 s and 3 s.
  ASSERT_EQ(subs_.States()[0].backoffIteration, 3);
  GrantUnicastTransmissionTLV grant;
  // The message type sits in the upper four bits of its byte. ApplyGrant finds the subscription by
  // this type and the master's address.
  grant.MessageType = kSync << 4;
  grant.Duration = 600;
  EXPECT_EQ(subs_.ApplyGrant(MasterAt(10), grant), UnicastSubscriptions::GrantOutcome::kGranted);
  EXPECT_EQ(subs_.States()[0].backoffIteration, 0);
  // 600 s granted less 3 s of margin. The grant also clears the iteration, so that a later
  // unanswered renewal starts again with the 1 s gap.
  EXPECT_EQ(subs_.States()[0].unicastGrantTime, 597 * kSecond);
  // The expiry that was due 3 s later is gone.
  ExpectNextSendAfter(597 * kSecond);
  // And an unanswered renewal backs off from the start again.
  ExpectNextSendAfter(kSecond);
}

// From 4 s on the wait is the duration less 3 s: 4 gives 1 s and 5 gives 2 s. Below that it is
// half the duration, but at least 1 s: 3 gives 1.5 s, while 1 would give 0.5 s and is raised to 1
// s.
TEST(GrantRenewalWait, ShortGrantsRenewAfterHalfAtLeastOneSecond) {
  struct Case {
    // The table ends with the largest value these 32 bits hold. Less 3 that is 4294967292 s, about
    // 4.3e18 ns, which still fits a signed 64-bit count of nanoseconds.
    std::uint32_t seconds;
    base::Duration wait;
  } cases[] = {
      {1, kSecond},  {2, kSecond},  {3, 1500 * kMillisecond}, {4, kSecond},
      {5, 2 * kSecond}, {600, 597 * kSecond}, {0xFFFFFFFFu, (0xFFFFFFFFll - 3) * kSecond},
  };
  for (const auto& c : cases) EXPECT_EQ(GrantRenewalWait(c.seconds), c.wait) << c.seconds;
}

TEST_F(SubscriptionsTest, ShortGrantRenewsAfterHalfItsDuration) {
  subs_.RenewOrCreate(MasterAt(10), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(port_.WaitSent(1));
  GrantUnicastTransmissionTLV grant;
  grant.MessageType = kSync << 4;
  grant.Duration = 3;
  ASSERT_EQ(subs_.ApplyGrant(MasterAt(10), grant), UnicastSubscriptions::GrantOutcome::kGranted);
  // Unanswered, the REQUEST would be repeated after 1 s. A send at 1.5 s and not before shows that
  // the grant replaced that wait.
  ExpectNextSendAfter(1500 * kMillisecond);
}

TEST_F(SubscriptionsTest, RefusalsHalveTheRateUpToOnePer128Seconds) {
  subs_.RenewOrCreate(MasterAt(10), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(port_.WaitSent(1));
  // Sync starts at -4, which is 16 messages a second. The value is a power of two in seconds, so
  // each step up halves the rate.
  EXPECT_EQ(port_.Sent().back().Request().LogMessageInterval, -4);
  GrantUnicastTransmissionTLV refusal;
  refusal.MessageType = kSync << 4;
  // A grant with a duration of zero is a refusal.
  refusal.Duration = 0;
  // Eleven refusals lead from -4 to 7, where 2^7 is one message per 128 s. The last two refusals
  // leave it at 7.
  for (int expected : {-3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(time_.WaitForSleepers(1));
    ASSERT_EQ(subs_.ApplyGrant(MasterAt(10), refusal), UnicastSubscriptions::GrantOutcome::kRefused);
    // The REQUEST just sent had raised the iteration. A refusal is an answer too and sets it back,
    // so the next send comes after the fixed retry time and not after a back-off gap.
    EXPECT_EQ(subs_.States()[0].backoffIteration, 0);
    ExpectNextSendAfter(kRefusalRetry);
    EXPECT_EQ(port_.Sent().back().Request().LogMessageInterval, expected);
  }
}

// Lowering the interval must not create a subscription that was never asked for.
TEST_F(SubscriptionsTest, ReduceExpectationsWithoutSubscriptionDoesNothing) {
  subs_.ReduceExpectations(MasterAt(10), kSync, kGrantingMaster);
  EXPECT_TRUE(subs_.States().empty());
  ExpectSilenceFor(10 * kSecond);
}

TEST_F(SubscriptionsTest, RenewOrCreateKeepsOneSubscriptionPerAddressAndType) {
  // Made from a datagram of the event port, it still talks to port 320.
  subs_.RenewOrCreate(MasterAt(10, 319), kSync, 5 * kSecond, kGrantingMaster, kSubscriberPort);
  // Another port of the same IP is the same master.
  subs_.RenewOrCreate(MasterAt(10, 40000), kSync, 2 * kSecond, kGrantingMaster, kSubscriberPort);
  subs_.RenewOrCreate(MasterAt(10), kDelayResp, 5 * kSecond, kGrantingMaster, kSubscriberPort);
  ASSERT_EQ(subs_.States().size(), 2u);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // The second call cut the Sync wait from 5 s to 2 s, so Sync is due now. Delay_Resp still has
  // its own 5 s and stays silent.
  time_.Advance(2 * kSecond);
  ASSERT_TRUE(port_.WaitSent(1));
  EXPECT_EQ(port_.Sent()[0].NegotiatedType(), kSync);
  EXPECT_EQ(port_.Sent()[0].to, MasterAt(10));
}

TEST_F(SubscriptionsTest, UpdateDesiredIntervalRequestsAtOnceAndKeepsTheTimer) {
  subs_.RenewOrCreate(MasterAt(10), kSync, 4 * kSecond, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(kSecond);
  EXPECT_TRUE(subs_.UpdateDesiredInterval(MasterAt(10).ip, kSync, -2));
  // Read without waiting: the REQUEST is already out when UpdateDesiredInterval returns.
  ASSERT_EQ(port_.SentCount(), 1u);
  EXPECT_EQ(port_.Sent()[0].Request().LogMessageInterval, -2);
  EXPECT_EQ(subs_.States()[0].desiredInterval, -2);
  ExpectNextSendAfter(3 * kSecond);  // the first wait still runs out at 4 s
  EXPECT_EQ(port_.Sent()[1].Request().LogMessageInterval, -2);
  // Address and type must both match an existing subscription. Otherwise the call returns false
  // and creates none.
  EXPECT_FALSE(subs_.UpdateDesiredInterval(MasterAt(10).ip, kDelayResp, -2));
  EXPECT_FALSE(subs_.UpdateDesiredInterval(MasterAt(11).ip, kSync, -2));
}

TEST_F(SubscriptionsTest, StopCancelsEachTypeAndSendsNothingMore) {
  subs_.RenewOrCreate(MasterAt(10), kAnnounce, kSecond, kAllPorts, kSubscriberPort);
  subs_.RenewOrCreate(MasterAt(10), kSync, kSecond, kGrantingMaster, kSubscriberPort);
  subs_.RenewOrCreate(MasterAt(10), kDelayResp, kSecond, kGrantingMaster, kSubscriberPort);
  subs_.Stop();
  const auto sent = port_.Sent();
  // The clock has not moved, so no first wait of 1 s has run out, and the three messages are all
  // CANCELs. They are out by the time Stop returns.
  ASSERT_EQ(sent.size(), 3u);
  // Key order: "192.0.2.10:0", "192.0.2.10:11", "192.0.2.10:9".
  struct Want {
    std::uint8_t type;
    PortIDField target;
  } want[] = {{kSync, kGrantingMaster}, {kAnnounce, kAllPorts}, {kDelayResp, kGrantingMaster}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Four bytes fewer than a REQUEST, because a CANCEL's TLV holds 2 bytes after its type and
    // length instead of 6.
    EXPECT_EQ(sent[i].bytes.size(), 50u);
    const auto m = sent[i].Header();
    EXPECT_EQ(m.Hdr.MessageLength, 50);
    EXPECT_EQ(m.Hdr.Control, 5);
    EXPECT_EQ(m.Hdr.LogMessageInterval, kNoInterval);
    EXPECT_EQ(m.Hdr.SourcePortIdentity, kSubscriberPort);
    // A CANCEL names the same target port that the subscription was created with, so the Announce
    // one goes to all ports.
    EXPECT_EQ(m.TargetPortIdentity, want[i].target);
    const auto tlv = sent[i].Cancel();
    EXPECT_EQ(tlv.TlvType, kCancelUnicastTransmission);
    EXPECT_EQ(tlv.TlvLength, 2);
    EXPECT_EQ(tlv.MessageType, want[i].type << 4);
    EXPECT_EQ(sent[i].to, MasterAt(10));
  }
  EXPECT_TRUE(subs_.States().empty());
  // 120 s is longer than the largest back-off gap of 55 s, so a timer that survived would show
  // itself.
  ExpectSilenceFor(120 * kSecond);
  // Nothing comes back to life after the shutdown.
  subs_.RenewOrCreate(MasterAt(10), kSync, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  EXPECT_TRUE(subs_.States().empty());
  ExpectSilenceFor(10 * kSecond);
}

TEST_F(SubscriptionsTest, CancelForTypeRemovesOnlyThoseTypes) {
  for (auto last : {10, 11}) {
    subs_.RenewOrCreate(MasterAt(last), kAnnounce, kSecond, kAllPorts, kSubscriberPort);
    subs_.RenewOrCreate(MasterAt(last), kSync, kSecond, kGrantingMaster, kSubscriberPort);
    subs_.RenewOrCreate(MasterAt(last), kDelayResp, kSecond, kGrantingMaster, kSubscriberPort);
  }
  // The order in this list, not the key order, decides which CANCELs go out first.
  const std::uint8_t types[] = {kDelayResp, kSync};
  subs_.CancelForType(types);
  const auto sent = port_.Sent();
  // Two types at two masters make four CANCELs. No REQUEST is among them, as the first waits of 1
  // s are still running.
  ASSERT_EQ(sent.size(), 4u);
  // In list order: the Delay_Resp ones first.
  EXPECT_EQ(sent[0].Cancel().MessageType >> 4, kDelayResp);
  EXPECT_EQ(sent[1].Cancel().MessageType >> 4, kDelayResp);
  EXPECT_EQ(sent[2].Cancel().MessageType >> 4, kSync);
  EXPECT_EQ(sent[3].Cancel().MessageType >> 4, kSync);
  const auto left = subs_.States();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& s : left) EXPECT_EQ(s.messageType, kAnnounce);
  // The cancelled ones never request again; the Announce ones do.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(kSecond);
  // The four CANCELs and one REQUEST from each of the two Announce subscriptions.
  ASSERT_TRUE(port_.WaitSent(6));
  time_.Advance(10 * kMillisecond);
  for (std::size_t i = 4; i < port_.SentCount(); ++i) EXPECT_EQ(port_.Sent()[i].NegotiatedType(), kAnnounce);
}

TEST_F(SubscriptionsTest, DestroyingWithoutStopSendsNothing) {
  {
    // Its own scope destroys it while the first wait of 1 s is still running. No timer of it may
    // use the port afterwards, although the port lives on.
    UnicastSubscriptions local(port_);
    local.RenewOrCreate(MasterAt(10), kSync, kSecond, kGrantingMaster, kSubscriberPort);
  }
  ExpectSilenceFor(10 * kSecond);
}

// Unicast master table.

class MasterTableTest : public SubscriptionsTest {
 protected:
  // Builds a resolver that needs no network. It notes each host it is asked for, returns address
  // literals as they are, knows one host name and fails for the rest.
  MasterTableTest() {
    resolver_ = [this](std::string_view host) -> base::Result<platform::IPAddress> {
      {
        // Lookups can run on the table task while the test reads the list, so both sides take the
        // lock. It is let go before the host is resolved.
        std::lock_guard lock(mu_);
        lookups_.emplace_back(host);
      }
      if (auto ip = platform::IPAddress::Parse(host)) return *ip;
      if (host == "master.example") return platform::IPAddress::V4(192, 0, 2, 50);
      return base::MakeError("lookup " + std::string(host) + ": no such host");
    };
  }
  std::vector<std::string> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  // Waits for the table task: every source requested.
  void WaitAnnounceRequests(std::size_t n) { ASSERT_TRUE(port_.WaitSent(n)); }

  std::mutex mu_;
  std::vector<std::string> lookups_;
  UnicastSubscriptions::Resolver resolver_;
  testing::LogCapture log_;
};

TEST_F(MasterTableTest, EveryResolvableSourceRequestsAnnounceAtOnce) {
  UnicastSubscriptions subs(port_, resolver_);
  // Set before the table, because the REQUEST to a link-local address takes the interface name
  // from the port.
  port_.SetInterface("eth1");
  subs.SetUnicastMasterTable({"192.0.2.10", "fe80::1", "nowhere.example", "master.example"});
  WaitAnnounceRequests(3);
  EXPECT_EQ(log_.Count("PTP/Client/4 E Unable to resolve unicast source nowhere.example: "
                       "lookup nowhere.example: no such host"),
            1u);
  // The source that failed to resolve is left out and does not hold up the others.
  const auto sources = subs.UnicastSources();
  ASSERT_EQ(sources.size(), 3u);
  // The address is kept here without an interface. Only the destination of the REQUEST carries it.
  EXPECT_EQ(sources.at("fe80::1").String(), "[fe80::1]:320");
  EXPECT_EQ(sources.at("master.example").String(), "192.0.2.50:320");
  // Keyed by destination, so the test does not depend on the order in which the sources are asked.
  std::map<std::string, testing::SentSignalling> by_address;
  for (const auto& s : port_.Sent()) by_address[s.to.String()] = s;
  ASSERT_EQ(by_address.size(), 3u);
  // The link-local master is reached through the source's interface.
  ASSERT_TRUE(by_address.contains("[fe80::1%eth1]:320"));
  for (const auto& [addr, s] : by_address) {
    SCOPED_TRACE(addr);
    // The clock never moved, so these REQUESTs had no first wait.
    EXPECT_EQ(s.at, base::Duration{0});
    EXPECT_EQ(s.NegotiatedType(), kAnnounce);
    EXPECT_EQ(s.Request().LogMessageInterval, 1);  // the desired Announce interval
    EXPECT_EQ(s.Header().TargetPortIdentity, kAllPorts);
    EXPECT_EQ(s.Header().Hdr.SourcePortIdentity, kSubscriberPort);
  }
  subs.Stop();
}

// The colons of the host call for brackets in the log line, but the resolver still gets the bare
// text, as its own error message shows.
TEST_F(MasterTableTest, UnresolvableIPv6SourceIsLoggedInBrackets) {
  resolver_ = [](std::string_view host) -> base::Result<platform::IPAddress> {
    return base::MakeError("lookup " + std::string(host) + ": no such host");
  };
  UnicastSubscriptions subs(port_, resolver_);
  subs.AddUnicastSource("fe80::zz");
  EXPECT_EQ(log_.Count("PTP/Client/4 E Unable to resolve unicast source [fe80::zz]: lookup fe80::zz: no such host"),
            1u);
  EXPECT_TRUE(subs.UnicastSources().empty());
}

TEST_F(MasterTableTest, SourcesAreResolvedOnceAndNeverRemoved) {
  UnicastSubscriptions subs(port_, resolver_);
  // The host name the port resolved at its set-up keeps that address.
  subs.AddResolvedSource("master.example", platform::IPAddress::V4(198, 51, 100, 7));
  subs.SetUnicastMasterTable({"master.example", "192.0.2.10"});
  // Both REQUESTs must be out before the next table is set, or the positions checked below would
  // not hold.
  WaitAnnounceRequests(2);
  subs.SetUnicastMasterTable({"192.0.2.11"});
  // The second table cancels the Announce subscriptions (2 CANCELs) and
  // then requests every source ever added (3 REQUESTs).
  WaitAnnounceRequests(7);
  // Positions 0 and 1 are the first table's REQUESTs, 2 and 3 the CANCELs, 4 to 6 the second
  // table's REQUESTs.
  const auto sent = port_.Sent();
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(sent[i].TlvType(), kCancelUnicastTransmission);
  std::set<std::string> requested;
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(sent[i].TlvType(), kRequestUnicastTransmission);
    requested.insert(sent[i].to.String());
  }
  EXPECT_EQ(requested, (std::set<std::string>{"198.51.100.7:320", "192.0.2.10:320", "192.0.2.11:320"}));
  const auto lookups = Lookups();
  EXPECT_EQ(lookups, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  // A re-request asks every source again at once, on the same three
  // subscriptions.
  subs.ReRequestFromUnicastAnnounceMessages();
  // Seven messages so far and three REQUESTs more. No CANCELs come with a re-request.
  ASSERT_TRUE(port_.WaitSent(10));
  EXPECT_EQ(subs.States().size(), 3u);
  subs.Stop();
}

TEST_F(MasterTableTest, StopEndsTheTableTaskBeforeCancelling) {
  // The first promise tells the test that the table task is inside a lookup, the second keeps it
  // there until the test lets go.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  UnicastSubscriptions subs(port_, [&](std::string_view host) -> base::Result<platform::IPAddress> {
    // Only the first lookup blocks. The flag needs no lock, as the test itself does not touch it
    // once the table is set.
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    return *platform::IPAddress::Parse(host);
  });
  subs.SetUnicastMasterTable({"192.0.2.10", "192.0.2.11"});
  entered.get_future().wait();
  // Stop gets a thread of its own, because the table task may still be held in its lookup and this
  // thread has to release it. Called here directly, a Stop that waits for the task would never
  // return.
  std::thread stopper([&] { subs.Stop(); });
  release.set_value();
  stopper.join();
  // Whether the task got to request before the stop or not, nothing of it
  // is left once Stop returns.
  EXPECT_TRUE(subs.States().empty());
  ExpectSilenceFor(10 * kSecond);
}

// The listing.

// Keys compare as text: "192.0.2.10:9" comes before "192.0.2.9:1".
TEST_F(SubscriptionsTest, ListingInKeyOrderToTheByte) {
  subs_.RenewOrCreate(MasterAt(10), kDelayResp, kSecond, kGrantingMaster, kSubscriberPort);
  subs_.RenewOrCreate(MasterAt(10), kSync, kSecond, kGrantingMaster, kSubscriberPort);
  // With no first wait this one sends at once, while the two above wait 1 s. They are created in
  // another order than the listing shows them.
  subs_.RenewOrCreate(MasterAt(9), kDelayReq, base::Duration{0}, kGrantingMaster, kSubscriberPort);
  ASSERT_TRUE(port_.WaitSent(1));
  GrantUnicastTransmissionTLV grant;
  grant.MessageType = kSync << 4;
  grant.Duration = 600;
  // The grant replaces the Sync subscription's first wait, so it has sent no REQUEST when the
  // listing is made.
  ASSERT_EQ(subs_.ApplyGrant(MasterAt(10), grant), UnicastSubscriptions::GrantOutcome::kGranted);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  time_.Advance(kSecond);  // the Delay_Resp subscription's first REQUEST
  // Delay_Req at 0 s and again at 1 s after its first back-off gap, and Delay_Resp at 1 s.
  ASSERT_TRUE(port_.WaitSent(3));
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // 9m57s is the granted 600 s less 3 s. The other two have no grant and show their first waits, 1
  // s and 0 s, with one and two unanswered REQUESTs as their iterations.
  EXPECT_EQ(subs_.GetSubscriptions(),
            "\r\nSubscription 1 :\r\n"
            " Type:\t\t\tSync\r\n"
            " Grant time:\t\t9m57s\r\n"
            " Remote IP:\t\t192.0.2.10\r\n"
            " Remote PortID:\t\t{AABBCCFFFE000002}:1\r\n"
            " Interval (desired):\t-4\r\n"
            " Backoff iteration:\t0\r\n\r\n"
            "\r\nSubscription 2 :\r\n"
            " Type:\t\t\tDelay_Resp\r\n"
            " Grant time:\t\t1s\r\n"
            " Remote IP:\t\t192.0.2.10\r\n"
            " Remote PortID:\t\t{AABBCCFFFE000002}:1\r\n"
            " Interval (desired):\t-3\r\n"
            " Backoff iteration:\t1\r\n\r\n"
            "\r\nSubscription 3 :\r\n"
            " Type:\t\t\tDelat_Req\r\n"
            " Grant time:\t\t0s\r\n"
            " Remote IP:\t\t192.0.2.9\r\n"
            " Remote PortID:\t\t{AABBCCFFFE000002}:1\r\n"
            " Interval (desired):\t0\r\n"
            " Backoff iteration:\t2\r\n\r\n");
}

TEST_F(SubscriptionsTest, EmptyListing) { EXPECT_EQ(subs_.GetSubscriptions(), ""); }

}  // namespace
}  // namespace velkarin::ptp
