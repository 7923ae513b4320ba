#include "ntp/server.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/virtual_time_base.h"
#include "core/support/log_capture.h"
#include "fake_server_socket.h"
#include "ntp/client.h"
#include "fixtures/ntp_netns.h"

namespace velkarin::ntp {
namespace {

using base::kSecond;
using base::WallTime;
using testing::FakeServerSocket;
using testing::EnterOwnNetworkNamespace;
using testing::HostNow;

std::vector<std::uint8_t> Request(std::uint8_t first, std::uint64_t transmit, std::size_t size = kPacketSize) {
  NTPMessage m;
  m.LeapVersionMode = first;
  m.TransmitTime = transmit;
  auto wire = EncodeMessage(m);
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.resize(size);
  return out;
}

platform::FakeNetInterfaces Interfaces() {
  platform::FakeNetInterfaces ifs;
  ifs.Add({.name = "eth0", .index = 7, .up = true});
  return ifs;
}

core::sources::TimeSourceConfiguration Source(const std::string& ifname = "eth0") {
  core::sources::TimeSourceConfiguration cfg;
  cfg.ExternalClockConfig.protocol = "ntp";
  cfg.ExternalClockConfig.interface = ifname;
  cfg.ExternalClockConfig.serve_unicast = true;
  return cfg;
}

// A server on a fake socket and interfaces, in virtual time.
struct Harness {
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces = Interfaces();
  FakeServerSocket* socket = nullptr;
  base::Channel<QualityNotice> qualities{0};
  std::stop_source done;
  std::unique_ptr<NTPServer> server;

  PreciseClock Clock() {
    return [this] { return time.WallNow().StripMonotonic(); };
  }

  void Make() {
    ServerEnvironment env;
    env.clock = Clock();
    env.time = &time;
    env.interfaces = &interfaces;
    env.next_quality = [this](std::stop_token stop) { return qualities.Receive(stop); };
    env.open_socket = [this](const std::string&, PreciseClock clock) -> base::Result<std::unique_ptr<ServerSocket>> {
      auto s = std::make_unique<FakeServerSocket>(std::move(clock));
      socket = s.get();
      return std::unique_ptr<ServerSocket>(std::move(s));
    };
    auto made = NewServer(done.get_token(), Source(), std::move(env));
    ASSERT_TRUE(made.ok()) << made.error();
    server = std::move(*made);
  }

  // Runs the server and moves past its first 15 s.
  void Start() {
    server->RunServer();
    ASSERT_TRUE(time.WaitForSleepers(2));  // the reference and receive tasks
    time.Advance(NTPServer::kStartDelay);
    ASSERT_TRUE(socket->WaitForReader());
  }

  ~Harness() {
    done.request_stop();
    server.reset();
  }
};

TEST(NTPServerTest, AnswersNothingInItsFirst15SecondsAndDropsWhatCameMeanwhile) {
  Harness h;
  h.Make();
  h.server->RunServer();
  ASSERT_TRUE(h.time.WaitForSleepers(2));
  h.socket->Inject(Request(0xE3, 1));
  h.time.Advance(NTPServer::kStartDelay - base::Duration(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.socket->SentReplies().empty());
  h.time.Advance(base::Duration(1));
  ASSERT_TRUE(h.socket->WaitForReader());
  EXPECT_EQ(h.socket->Discarded(), 1u);
  h.socket->Inject(Request(0xE3, 0x1122334455667788));
  ASSERT_TRUE(h.socket->WaitForSent(1));
  const auto sent = h.socket->SentReplies();
  ASSERT_EQ(sent.size(), 1u);
  auto reply = DecodeMessage(sent[0].bytes);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->LeapVersionMode, 0x24);
  EXPECT_EQ(reply->Stratum, 16);
  EXPECT_EQ(reply->PollInterval, 3);
  EXPECT_EQ(reply->ReferenceID, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(reply->OriginTime, 0x1122334455667788u);
  const auto now = TimeToNtpTime(h.time.WallNow().StripMonotonic()).value;
  EXPECT_EQ(reply->ReceiveTime, now);
  EXPECT_EQ(reply->TransmitTime, now);
  EXPECT_EQ(reply->ReferenceTime, 0u);
  EXPECT_EQ(sent[0].to.port, 40000);
  EXPECT_EQ(sent[0].from, platform::IPAddress::V4(127, 0, 0, 1));
}

TEST(NTPServerTest, OnlyVersion4ClientRequestsAreAnswered) {
  core::testing::LogCapture log;
  Harness h;
  h.Make();
  h.Start();
  h.socket->Inject(Request(0xE3, 5, 47));
  h.socket->Inject(Request(0x1B, 6));        // NTPv3 client
  h.socket->Inject(Request(0x24, 7));        // a server's reply
  h.socket->Inject(Request(0x26, 8));        // v4 broadcast
  h.socket->Inject(Request(0xE3, 9, 68));    // v4 with a MAC
  ASSERT_TRUE(h.socket->WaitForSent(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto sent = h.socket->SentReplies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(DecodeMessage(sent[0].bytes)->OriginTime, 9u);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"warning NTP/Server/eth0: Unable to decode incoming ntp message: unexpected EOF"});
}

TEST(NTPServerTest, AClockQualityChangeSetsStratumAndReference) {
  Harness h;
  h.Make();
  h.Start();
  // The hand-off is a rendezvous: wait until the quality task takes it.
  QualityNotice gps{0x20, {}};
  for (int i = 0; i < 500 && !h.qualities.TrySend(gps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 0; i < 500 && h.server->Quality().stratum != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  h.socket->Inject(Request(0xE3, 1));
  ASSERT_TRUE(h.socket->WaitForSent(1));
  auto reply = DecodeMessage(h.socket->SentReplies()[0].bytes);
  EXPECT_EQ(reply->Stratum, 1);
  EXPECT_EQ(reply->ReferenceID, (std::array<std::uint8_t, 4>{'G', 'P', 'S', 0}));
}

TEST(NTPServerTest, UpdateTimeSourceTable) {
  Harness h;
  h.Make();
  const std::vector<std::uint8_t> v4 = {192, 0, 2, 7};
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;  // 2001:db8::1
  std::vector<std::uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10;
  mapped[15] = 1;
  struct Case {
    int code;
    std::vector<std::uint8_t> address;
    std::array<std::uint8_t, 4> id;
    int stratum;
  };
  const Case cases[] = {
      {0x10, {}, {'P', 'P', 'S', 0}, 1},
      {0x20, v4, {'G', 'P', 'S', 0}, 1},
      {0x40, v4, {192, 0, 2, 7}, 2},
      {0x50, v4, {192, 0, 2, 7}, 2},
      {0x50, v6, {0x39, 0xab, 0x9b, 0x37}, 2},  // MD5(2001:db8::1)
      {0x50, mapped, {10, 0, 0, 1}, 2},
      {0x40, {}, {0, 0, 0, 0}, 16},
      {0x50, {1, 2, 3}, {0, 0, 0, 0}, 16},
      {0xA0, v4, {0, 0, 0, 0}, 16},
  };
  h.server->UpdateReference();
  for (const auto& c : cases) {
    h.server->UpdateTimeSource(c.code, c.address);
    const auto& q = h.server->Quality();
    const std::uint32_t id = q.timeSource;
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    EXPECT_EQ(bytes, c.id) << c.code;
    EXPECT_EQ(q.stratum, c.stratum) << c.code;
  }
}

TEST(NTPServerTest, ReferenceTimeAndHostClockFiguresAreKeptAcrossQualityChanges) {
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces = Interfaces();
  WallTime last;
  HostClockReading reading{-1'500'000'000, 15'625'000};
  ServerEnvironment env;
  env.time = &time;
  env.interfaces = &interfaces;
  env.last_adjustment = [&] { return last; };
  env.host_clock = [&] { return reading; };
  env.open_socket = [](const std::string&, PreciseClock c) -> base::Result<std::unique_ptr<ServerSocket>> {
    return std::unique_ptr<ServerSocket>(std::make_unique<FakeServerSocket>(std::move(c)));
  };
  std::stop_source done;
  auto server = NewServer(done.get_token(), Source(), env);
  ASSERT_TRUE(server.ok());
  NTPServer& s = **server;
  s.UpdateReference();
  EXPECT_EQ(s.Quality().referenceTimestamp, 0u);  // no adjustment yet
  EXPECT_EQ(s.Quality().dispersion, 0x0001'8000u);
  EXPECT_EQ(s.Quality().precision, 0);
  EXPECT_EQ(s.Quality().delay, 0x400u);

  last = WallTime::FromUnixNanos(1'704'067'200'500'000'000);
  reading = {1'000, 0};
  s.UpdateReference();
  EXPECT_EQ(s.Quality().referenceTimestamp, TimeToNtpTime(last).value);
  EXPECT_EQ(s.Quality().precision, -19);
  reading = {0, 0};
  s.UpdateReference();
  EXPECT_EQ(s.Quality().precision, -29);
  s.UpdateTimeSource(0x20, {});
  EXPECT_EQ(s.Quality().referenceTimestamp, TimeToNtpTime(last).value);
  EXPECT_EQ(s.Quality().precision, -29);

  // The reference task refreshes every 5 s.
  s.RunServer();
  ASSERT_TRUE(time.WaitForSleepers(2));
  reading = {1'000, 0};
  time.Advance(NTPServer::kReferencePeriod);
  for (int i = 0; i < 500 && s.Quality().precision != -19; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.Quality().precision, -19);
  done.request_stop();
}

// A quality change that lands while a reference refresh reads the host
// clock: the refresh must not write into the record the change replaced,
// nor the change be undone by the refresh.
TEST(NTPServerTest, AQualityChangeDuringAReferenceRefreshKeepsBoth) {
  platform::FakeNetInterfaces interfaces = Interfaces();
  NTPServer* server = nullptr;
  bool changed = false;
  ServerEnvironment env;
  env.interfaces = &interfaces;
  env.last_adjustment = [] { return WallTime::FromUnixNanos(1'704'067'200'000'000'000); };
  env.host_clock = [&] {
    if (!changed) {
      changed = true;
      server->UpdateTimeSource(0x20, {});
    }
    return HostClockReading{1'000, 0};
  };
  env.open_socket = [](const std::string&, PreciseClock c) -> base::Result<std::unique_ptr<ServerSocket>> {
    return std::unique_ptr<ServerSocket>(std::make_unique<FakeServerSocket>(std::move(c)));
  };
  std::stop_source done;
  auto made = NewServer(done.get_token(), Source(), env);
  ASSERT_TRUE(made.ok());
  server = made->get();
  server->UpdateReference();
  const NTPServerQuality q = server->Quality();
  EXPECT_EQ(q.stratum, 1);
  EXPECT_EQ(q.timeSource, 0x47505300u);  // "GPS"
  EXPECT_EQ(q.precision, -19);
  EXPECT_EQ(q.referenceTimestamp, TimeToNtpTime(WallTime::FromUnixNanos(1'704'067'200'000'000'000)).value);
}

TEST(NewServerTest, AnUnknownInterfaceIsAnError) {
  core::testing::LogCapture log;
  platform::FakeNetInterfaces interfaces = Interfaces();
  ServerEnvironment env;
  env.interfaces = &interfaces;
  env.open_socket = [](const std::string&, PreciseClock) -> base::Result<std::unique_ptr<ServerSocket>> {
    return base::MakeError("not reached");
  };
  std::stop_source done;
  auto made = NewServer(done.get_token(), Source("eth9"), env);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "unable to find interface eth9: route ip+net: no such network interface");
  EXPECT_EQ(log.Texts(), std::vector<std::string>{
                           "error NTP/Server/eth9: unable to find interface eth9: route ip+net: no such network interface"});
  auto socket_error = NewServer(done.get_token(), Source("eth0"), env);
  ASSERT_FALSE(socket_error.ok());
  EXPECT_EQ(socket_error.error(), "not reached");
}

TEST(NTPServerSocketTest, RepliesLeaveFromTheAddressTheRequestWentToAndThePortIsExclusive) {
  if (!EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  base::VirtualTimeBase time;
  ServerEnvironment env = DefaultServerEnvironment();
  env.clock = [] { return WallTime::FromUnixNanos(HostNow().UnixNanos() + 20'000'000); };
  env.time = &time;
  base::Channel<QualityNotice> qualities{0};
  env.next_quality = [&](std::stop_token stop) { return qualities.Receive(stop); };
  std::stop_source done;
  auto made = NewServer(done.get_token(), Source("lo"), env);
  ASSERT_TRUE(made.ok()) << made.error();
  auto second = NewServer(done.get_token(), Source("lo"), env);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen udp 0.0.0.0:123: bind: address already in use");

  NTPServer& server = **made;
  server.RunServer();
  ASSERT_TRUE(time.WaitForSleepers(2));
  QualityNotice gps{0x20, {}};
  for (int i = 0; i < 500 && !qualities.TrySend(gps); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  time.Advance(NTPServer::kStartDelay);
  // 127.0.0.2 is on the loopback too; a reply from 127.0.0.1 would never
  // reach the connected client.
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    // Client and server read the same host clock, the server 20 ms ahead.
    // Every delay between the client's two stamps (a reader woken late,
    // a datagram queued) lies either between its send stamp and the
    // server's receive stamp or between the server's transmit stamp and its
    // own receive stamp, so it moves the offset by at most half the round
    // trip: the true 20 ms must lie within RTT/2 of every measured offset,
    // however loaded the machine. A server stamping late or with the wrong
    // clock falls outside that as soon as one round trip is short, so the
    // exchanges go on until one is.
    int answered = 0;
    base::Duration shortest = base::Duration::max();
    std::string error;
    for (int i = 0; i < 50 && !(answered >= 5 && shortest < base::kMillisecond); ++i) {
      auto r = QueryWithOptions(host, std::chrono::milliseconds(200), 0, "", 0, 64, HostNow);
      if (!r.ok()) {
        error = r.error();
        continue;
      }
      ++answered;
      shortest = std::min(shortest, r->RTT);
      EXPECT_EQ(r->Stratum, 1);
      // 1 us for the rounding of the four stamps to NTP time and the halving.
      EXPECT_LE(std::abs(r->ClockOffset.count() - 20'000'000), r->RTT.count() / 2 + 1'000)
          << host << ": offset " << r->ClockOffset.count() << " ns, round trip " << r->RTT.count() << " ns";
    }
    ASSERT_GT(answered, 0) << host << ": " << error;
  }
  done.request_stop();
}

}  // namespace
}  // namespace velkarin::ntp
