#include "ntp/client.h"


#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "base/virtual_time_base.h"
#include "core/logging/logger.h"
#include "core/support/log_capture.h"
#include "fixtures/ntp_mutation_server.h"
#include "fixtures/ntp_netns.h"

namespace velkarin::ntp {
namespace {

using base::kMillisecond;
using base::kSecond;
using base::WallTime;
using testing::MutationServer;
using testing::Mutation;
using testing::EnterOwnNetworkNamespace;
using testing::HostNow;

const WallTime kOrigin = WallTime::FromUnixNanos(1'704'067'200'000'000'000);

WallTime At(base::Duration d) { return WallTime::FromUnixNanos(kOrigin.UnixNanos() + d.count()); }

msg Reply(base::Duration t2, base::Duration t3) {
  msg m;
  m.LeapVersionMode = LeapVersionModeOf(0, 4, kModeServer);
  m.Stratum = 2;
  m.OriginTime = 0x0123456789ABCDEF;
  m.ReceiveTime = TimeToNtpTime(At(t2)).value;
  m.TransmitTime = TimeToNtpTime(At(t3)).value;
  return m;
}

TEST(ParseTimeTest, OffsetAndRoundTripOfAnExchange) {
  const Response r = parseTime(Reply(kMillisecond * 10'002, kMillisecond * 10'003), At({}), At(kMillisecond * 5));
  EXPECT_EQ(r.ClockOffset, kSecond * 10);
  EXPECT_EQ(r.RTT, kMillisecond * 4);
  // A server that spent longer than the whole round trip: no negative RTT.
  const Response n = parseTime(Reply(kMillisecond * 2, kMillisecond * 7), At({}), At(kMillisecond * 1));
  EXPECT_EQ(n.RTT, base::Duration(0));
  // Halves truncate toward zero.
  const Response odd = parseTime(Reply(base::Duration(-3), base::Duration(-3)), At({}), At({}));
  EXPECT_EQ(odd.ClockOffset, base::Duration(-3));
  const Response half = parseTime(Reply(base::Duration(-1), base::Duration(-2)), At({}), At({}));
  EXPECT_EQ(half.ClockOffset, base::Duration(-1));
}

TEST(ParseTimeTest, ServerTimestampsPast2036AreReadInTheClientsEra) {
  // T1 just before the era ends, the server's stamps just after it.
  const WallTime t1 = WallTime::FromUnixNanos(2'085'978'495'000'000'000);
  const base::Duration since = kSecond * (2'085'978'495LL) - base::Duration(kOrigin.UnixNanos());
  msg m = Reply(since + kSecond * 2, since + kSecond * 2);
  ASSERT_LT(m.ReceiveTime, 10ULL << 32);  // wrapped
  const Response r = parseTime(m, t1, t1);
  EXPECT_EQ(r.ClockOffset, kSecond * 2);
}

TEST(CheckReplyTest, RejectsRepliesInOrder) {
  const std::uint64_t nonce = 0x0123456789ABCDEF;
  struct Case {
    const char* name;
    void (*mutate)(msg&);
    const char* error;
  };
  const Case cases[] = {
      {"mode", [](msg& m) { m.LeapVersionMode = 0x23; }, "invalid mode in response"},
      {"zero transmit", [](msg& m) { m.TransmitTime = 0; }, "invalid transmit time in response"},
      {"origin", [](msg& m) { m.OriginTime ^= 1; }, "server response mismatch"},
      {"backwards", [](msg& m) { m.TransmitTime = m.ReceiveTime - 1; }, "server clock ticked backwards"},
      {"leap 3", [](msg& m) { m.LeapVersionMode = LeapVersionModeOf(3, 4, 4); }, "server not synchronized"},
      {"stratum 0", [](msg& m) { m.Stratum = 0; }, "kiss of death received"},
      {"stratum 16", [](msg& m) { m.Stratum = 16; }, "invalid stratum in response"},
      {"mode before origin", [](msg& m) { m.LeapVersionMode = 0x25; m.OriginTime = 0; }, "invalid mode in response"},
  };
  for (const auto& c : cases) {
    msg m = Reply(kMillisecond, kMillisecond * 2);
    c.mutate(m);
    const auto wire = EncodeMessage(m);
    auto r = checkReply(wire, nonce, At({}), At(kMillisecond * 3));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  const auto good = EncodeMessage(Reply(kMillisecond, kMillisecond * 2));
  EXPECT_TRUE(checkReply(good, nonce, At({}), At(kMillisecond * 3)).ok());
  auto backwards = checkReply(good, nonce, At(kMillisecond * 3), At({}));
  ASSERT_FALSE(backwards.ok());
  EXPECT_EQ(backwards.error(), "client clock ticked backwards");
  auto short_reply = checkReply(std::span(good.data(), 47), nonce, At({}), At(kMillisecond * 3));
  ASSERT_FALSE(short_reply.ok());
  EXPECT_EQ(short_reply.error(), "unexpected EOF");
}

TEST(QueryTest, RefusesVersionsOutsideTwoToFour) {
  for (int v : {1, 5, -1}) {
    auto r = QueryWithOptions("127.0.0.1", kSecond, v, "", 1, 64, HostNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid protocol version requested");
  }
}

TEST(QueryTest, EveryFaultOfTheServerFailsTheExchangeAndTheNextOneWorks) {
  MutationServer server;
  server.SetOffset(std::chrono::seconds(10));
  server.SetLateBy(std::chrono::milliseconds(400));
  const struct {
    Mutation mutation;
    bool accepted;
  } cases[] = {
      {Mutation::kWrongMode, false}, {Mutation::kZeroTransmit, false}, {Mutation::kWrongOrigin, false},
      {Mutation::kT3BeforeT2, false}, {Mutation::kShort, false},       {Mutation::kLate, false},
      {Mutation::kLeap3, false},      {Mutation::kStratum0, false},    {Mutation::kStratum16, false},
      {Mutation::kLong, true},        {Mutation::kNone, true},
  };
  core::testing::LogCapture log;
  for (const auto& c : cases) {
    server.Set(c.mutation);
    auto r = QueryWithOptions("127.0.0.1", kMillisecond * 200, 0, "", server.Port(), 64, HostNow);
    EXPECT_EQ(r.ok(), c.accepted) << static_cast<int>(c.mutation) << (r.ok() ? "" : r.error());
    // The late answer still goes out; let it, so it does not hold up the next.
    if (c.mutation == Mutation::kLate) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Set(Mutation::kNone);
    auto next = QueryWithOptions("127.0.0.1", kMillisecond * 200, 0, "", server.Port(), 64, HostNow);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_NEAR(static_cast<double>(next->ClockOffset.count()), 10e9, 20e6);
    EXPECT_GE(next->RTT, base::Duration(0));
  }
  EXPECT_EQ(log.Texts(), std::vector<std::string>{});
}

// The client's task is held up, as a descheduled task is, once between
// its clock read and the request's send, and once between the reply's
// arrival and its own clock read (here the read itself stalls): both ends
// are timed by the kernel, so neither stall is round trip nor offset.
TEST(QueryTest, TheExchangeIsTimedWhenTheKernelSentAndReceivedNotWhenTheClientRead) {
  constexpr auto kStall = std::chrono::milliseconds(50);
  const struct {
    const char* address;
    const char* where;
    int stalled_read;  // counted from 1 in each exchange
  } cases[] = {
      {"127.0.0.1", "between the read before the send and the send", 1},
      {"127.0.0.1", "between the reply and the read after it", 2},
      {"::1", "between the read before the send and the send", 1},
      {"::1", "between the reply and the read after it", 2},
  };
  for (const auto& c : cases) {
    MutationServer server(c.address);
    server.SetOffset(std::chrono::seconds(10));
    const std::string name = fmt::format("{}, {}", c.address, c.where);
    // The kernel may switch its receive stamping on only after the first
    // exchange asked for it; every exchange of a client timing datagrams
    // as it reads them takes the whole stall.
    std::optional<Response> r;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(r && r->RTT < kStall) && std::chrono::steady_clock::now() < deadline) {
      int reads = 0;
      const PreciseClock stalling = [&] {
        const WallTime now = HostNow();
        if (++reads == c.stalled_read) std::this_thread::sleep_for(kStall);
        return now;
      };
      auto got = QueryWithOptions(c.address, kSecond, 0, "", server.Port(), 64, stalling);
      ASSERT_TRUE(got.ok()) << name << ": " << got.error();
      r = *got;
      seen += fmt::format(" {}/{}", r->RTT.count(), r->ClockOffset.count());
    }
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_LT(r->RTT, kStall) << name << "; round trip/offset (ns) of each exchange:" << seen;
    // However the two ends were held up, the true offset lies within half
    // the round trip of the measured one (1 us for the rounding to NTP time).
    EXPECT_LE(std::abs(r->ClockOffset.count() - 10'000'000'000), r->RTT.count() / 2 + 1'000) << name << seen;
  }
}

// A send stamp is the request's send time only where it can be: after the
// clock read before the send and not after the reply came; else, and
// without one, that read stands.
TEST(RequestSendTimeTest, TakesTheKernelStampOnlyWhereItCanBeTheSendsOwn) {
  // The precise clock runs 5 s ahead of the kernel's: a reading after the
  // reply pairs precise 1000.010 s with real time 995.010 s.
  const std::int64_t kReal = 995'010'000'000;
  const ptp::ClockReadings now{At(kMillisecond * 10), kReal};
  const WallTime read = At({});
  const WallTime received = At(kMillisecond * 8);
  const struct {
    const char* name;
    std::optional<std::int64_t> stamp;  // CLOCK_REALTIME ns
    WallTime expected;
  } cases[] = {
      {"no stamp", std::nullopt, read},
      {"stamp 3 ms after the read", kReal - 7'000'000, At(kMillisecond * 3)},
      {"stamp at the read", kReal - 10'000'000, read},
      {"stamp before the read", kReal - 10'000'001, read},
      {"stamp at the reply", kReal - 2'000'000, received},
      {"stamp after the reply", kReal - 1'999'999, read},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestSendTime(read, c.stamp, now, received).UnixNanos(), c.expected.UnixNanos()) << c.name;
  }
}

TEST(QueryTest, ReachesAnIPv6ServerInBrackets) {
  MutationServer server("::1");
  server.SetOffset(-std::chrono::milliseconds(250));
  auto r = QueryWithOptions("::1", kSecond, 4, "", server.Port(), 64, HostNow);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NEAR(static_cast<double>(r->ClockOffset.count()), -250e6, 20e6);
}

TEST(QueryTest, AnUnresolvableHostIsAnError) {
  auto r = QueryWithOptions("no-such-host.invalid", kSecond, 0, "", 0, 64, HostNow);
  EXPECT_FALSE(r.ok());
}

TEST(PollReportTest, IntervalAndLifetimeFollowThePeriod) {
  struct Case {
    base::Duration period;
    int interval;
    int ttl;
  };
  const Case cases[] = {
      {kMillisecond * 500, -1, 8}, {kSecond, 0, 9},          {kSecond * 2, 1, 6},
      {kSecond * 3, 2, 7},         {kSecond * 4, 2, 8},       {kSecond * 5, 3, 9},
      {kSecond * 8, 3, 12},        {kSecond * 10, 0, 14},     {kMillisecond * 1'500, 0, 5},
      {kMillisecond * 250, 0, 4},
  };
  for (const auto& c : cases) {
    const PollReport r = PollReportFor(c.period);
    EXPECT_EQ(r.Interval, c.interval) << c.period.count();
    EXPECT_EQ(r.AdditionalTTL, c.ttl) << c.period.count();
  }
}

TEST(RunNTPClientTest, PollsOnePeriodAfterStartAndReportsEachGoodExchange) {
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  MutationServer server("127.0.0.1", 123);
  server.SetOffset(std::chrono::seconds(3));

  core::sources::TimeSourceConfiguration cfg;
  cfg.ExternalClockConfig.protocol = "ntp";
  cfg.ExternalClockConfig.ip = "127.0.0.1";
  cfg.ExternalClockConfig.logsource = "lab";
  cfg.ExternalClockConfig.group = "g1";
  cfg.ExternalClockConfig.monitor_only = true;
  cfg.ClockType = 2;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<core::sources::SingleObservation> seen;
  auto sink = [&](const core::sources::SingleObservation& o) {
    std::lock_guard lock(mu);
    seen.push_back(o);
    cv.notify_all();
  };
  core::testing::LogCapture log;

  base::VirtualTimeBase time;
  std::stop_source done;
  NTPClient client(kSecond * 8, done.get_token(), cfg, sink, time, HostNow);
  std::jthread task([&] { client.RunNTPClient(); });

  ASSERT_TRUE(time.WaitForSleepers(1));
  time.Advance(kSecond * 8 - base::Duration(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.Requests(), 0);
  server.Set(Mutation::kStratum0);
  time.Advance(base::Duration(1));
  ASSERT_TRUE(time.WaitForSleepers(1));
  for (int i = 0; i < 100 && server.Requests() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Requests(), 1);
  server.Set(Mutation::kNone);
  time.Advance(kSecond * 8);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
    const auto& o = seen.front();
    EXPECT_NEAR(static_cast<double>(o.Offset.count()), 3e9, 20e6);
    EXPECT_LT(o.Oneway, kMillisecond * 10);
    EXPECT_EQ(o.Source, "127.0.0.1");
    EXPECT_EQ(o.LogSource, "lab");
    EXPECT_EQ(o.Role, 2);
    EXPECT_EQ(o.Protocol, 2);
    EXPECT_EQ(o.Interval, 3);
    EXPECT_EQ(o.AdditionalTTL, 12);
    EXPECT_TRUE(o.MonitorOnly);
    EXPECT_EQ(o.SourceGroup, "g1");
    EXPECT_EQ(o.Partial, 0);
    EXPECT_FALSE(o.LocalTS.IsZero());
  }
  done.request_stop();
  task.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"info NTP/Client: NTP Client for 127.0.0.1 exiting"});
}

// A client of 127.0.0.1:123 in virtual time, polled one period at a time,
// with what it hands to the servo.
class PolledClient {
 public:
  explicit PolledClient(MutationServer& server) : server_(server) {
    cfg_.ExternalClockConfig.protocol = "ntp";
    cfg_.ExternalClockConfig.ip = "127.0.0.1";
    cfg_.ClockType = 1;
  }
  ~PolledClient() { Stop(); }

  void Start() {
    auto sink = [this](const core::sources::SingleObservation&) {
      std::lock_guard lock(mu_);
      ++observations_;
      cv_.notify_all();
    };
    client_ = std::make_unique<NTPClient>(kPeriod, done_.get_token(), cfg_, sink, time_, HostNow);
    task_ = std::jthread([this, ended = std::move(ended_)]() mutable {
      client_->RunNTPClient();
      ended.set_value();
    });
  }
  // Lets one period pass and waits until its request reached the server.
  bool Poll() {
    const int before = server_.Requests();
    if (!time_.WaitForSleepers(1)) return false;
    time_.Advance(kPeriod);
    for (int i = 0; i < 500 && server_.Requests() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_.Requests() == before + 1;
  }
  // Waits until the servo has been handed `n` observations.
  bool AwaitObservations(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return observations_ >= n; });
  }
  void Stop() {
    done_.request_stop();
    if (task_.joinable()) task_.join();
  }
  std::stop_source& Done() { return done_; }
  // Ready once RunNTPClient has returned.
  std::future<void>& EndedFuture() { return ended_future_; }

  static constexpr base::Duration kPeriod = kSecond;

 private:
  MutationServer& server_;
  core::sources::TimeSourceConfiguration cfg_;
  base::VirtualTimeBase time_;
  std::stop_source done_;
  std::mutex mu_;
  std::condition_variable cv_;
  int observations_ = 0;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::unique_ptr<NTPClient> client_;
  std::jthread task_;
};

TEST(RunNTPClientTest, TenPollsWithoutAGoodExchangeAreReportedOnceAndSoIsTheAnswerThatEndsThem) {
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  MutationServer server("127.0.0.1", 123);
  core::testing::LogCapture log([](std::string_view name) { return name == "NTP/Client"; });
  PolledClient client(server);
  client.Start();
  const std::string warning =
      "No good exchange with NTP server 127.0.0.1 in 10 polls, last error: kiss of death received";
  const std::string again = "NTP server 127.0.0.1 answers again";

  // Nine failed polls and a good one: nothing to report. The observation
  // comes after the ninth poll's handling, so a report of it would be seen.
  server.Set(Mutation::kStratum0);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(client.Poll()) << "poll " << i + 1;
  server.Set(Mutation::kNone);
  ASSERT_TRUE(client.Poll());
  ASSERT_TRUE(client.AwaitObservations(1));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{});

  // The count starts again: the tenth failure in a row is reported, the
  // twelfth is not reported again.
  server.Set(Mutation::kStratum0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.Poll()) << "poll " << i + 1;
  ASSERT_TRUE(log.WaitFor(warning, std::chrono::seconds(5))) << ::testing::PrintToString(log.Texts());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Poll());
  server.Set(Mutation::kNone);
  ASSERT_TRUE(client.Poll());
  ASSERT_TRUE(client.AwaitObservations(2));
  client.Stop();
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"warning NTP/Client: " + warning, "info NTP/Client: " + again,
                                                   "info NTP/Client: NTP Client for 127.0.0.1 exiting"}));
}

TEST(RunNTPClientTest, AStopWhileTheServerIsSilentEndsTheClientAtOnce) {
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  MutationServer server("127.0.0.1", 123);
  server.Set(Mutation::kLate);
  server.SetLateBy(std::chrono::seconds(60));
  core::testing::LogCapture log([](std::string_view name) { return name == "NTP/Client"; });
  PolledClient client(server);
  client.Start();
  // The request is out and the client waits for a reply that would come
  // after 60 s, well past its own 30 s deadline.
  ASSERT_TRUE(client.Poll());
  const auto stopped = std::chrono::steady_clock::now();
  client.Done().request_stop();
  // The wait ends on the stop itself; the second leaves a sanitizer build
  // on a loaded machine its scheduling delays.
  const bool ended = client.EndedFuture().wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  std::printf("the client ended %lld ms after the stop\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(ended) << "still running " << took.count() << " ms after the stop";
  client.Stop();
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"info NTP/Client: NTP Client for 127.0.0.1 exiting"});
}

}  // namespace
}  // namespace velkarin::ntp
