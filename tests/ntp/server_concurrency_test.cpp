// The server's writers and its reader at once: quality changes and
// reference refreshes each swap in a changed copy of the record, and
// replies read the current one, with no lock on the reply path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/virtual_time_base.h"
#include "fake_server_socket.h"
#include "ntp/server.h"

namespace velkarin::ntp {
namespace {

TEST(NTPServerConcurrencyTest, RepliesStayWholeWhileQualityAndReferenceChange) {
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces;
  interfaces.Add({.name = "eth0", .index = 2, .up = true});
  base::Channel<QualityNotice> qualities{0};
  testing::FakeServerSocket* socket = nullptr;
  std::atomic<std::int64_t> accuracy{1'000};
  ServerEnvironment env;
  env.clock = [&] { return time.WallNow().StripMonotonic(); };
  env.time = &time;
  env.interfaces = &interfaces;
  env.next_quality = [&](std::stop_token stop) { return qualities.Receive(stop); };
  env.last_adjustment = [&] { return time.WallNow().StripMonotonic(); };
  env.host_clock = [&] { return HostClockReading{accuracy.load(), 1'000}; };
  env.open_socket = [&](const std::string&, PreciseClock c) -> base::Result<std::unique_ptr<ServerSocket>> {
    auto s = std::make_unique<testing::FakeServerSocket>(std::move(c));
    socket = s.get();
    return std::unique_ptr<ServerSocket>(std::move(s));
  };
  core::sources::TimeSourceConfiguration cfg;
  cfg.ExternalClockConfig.interface = "eth0";
  std::stop_source done;
  auto made = NewServer(done.get_token(), cfg, env);
  ASSERT_TRUE(made.ok());
  NTPServer& server = **made;
  server.RunServer();
  ASSERT_TRUE(time.WaitForSleepers(2));
  time.Advance(NTPServer::kStartDelay);
  ASSERT_TRUE(socket->WaitForReader());

  std::jthread qualities_task([&](std::stop_token stop) {
    int i = 0;
    while (!stop.stop_requested()) {
      qualities.TrySend(QualityNotice{(i++ % 2) != 0 ? 0x20 : 0x10, {}});
      std::this_thread::yield();
    }
  });
  std::jthread reference_task([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      accuracy = accuracy == 1'000 ? 0 : 1'000;
      time.Advance(NTPServer::kReferencePeriod);
      std::this_thread::yield();
    }
  });
  constexpr int kRequests = 300;
  for (int i = 1; i <= kRequests; ++i) {
    NTPMessage m;
    m.LeapVersionMode = 0xE3;
    m.TransmitTime = static_cast<std::uint64_t>(i);
    const auto wire = EncodeMessage(m);
    socket->Inject(std::vector<std::uint8_t>(wire.begin(), wire.end()));
  }
  ASSERT_TRUE(socket->WaitForSent(kRequests));
  qualities_task.request_stop();
  reference_task.request_stop();
  qualities_task.join();
  reference_task.join();
  for (const auto& s : socket->SentReplies()) {
    auto r = DecodeMessage(s.bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->LeapVersionMode, 0x24);
    // A stratum always comes with its own reference identifier.
    if (r->Stratum == 1) {
      EXPECT_TRUE(r->ReferenceID == (std::array<std::uint8_t, 4>{'P', 'P', 'S', 0}) ||
                  r->ReferenceID == (std::array<std::uint8_t, 4>{'G', 'P', 'S', 0}));
    } else {
      EXPECT_EQ(r->Stratum, 16);
      EXPECT_EQ(r->ReferenceID, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    }
    EXPECT_TRUE(r->Precision == -19 || r->Precision == -29 || r->Precision == 0) << int(r->Precision);
  }
  done.request_stop();
}

}  // namespace
}  // namespace velkarin::ntp
