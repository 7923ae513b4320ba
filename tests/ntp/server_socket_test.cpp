#include "ntp/server_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ntp_netns.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::ntp {
namespace {

const platform::IPAddress kServerHost = platform::IPAddress::V4(127, 0, 0, 1);
constexpr int kServerPort = 123;

// The kernel's clock as the fixture's socket reads it: fixed, so one pair
// of readings is always clean.
constexpr std::int64_t kKernelNow = 1'700'000'000'000'000'000;

// The server's socket on an in-memory host; every read of its clock gives
// the next whole second, so each batch shows which read stamped it.
class ServerSocketOnFabric : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = fabric_.Host(kServerHost);
    auto opened = OpenServerSocket(
        *host_, "", kServerPort, [this] { return base::WallTime::FromUnixNanos(++clock_reads_ * 1'000'000'000); },
        [] { return kKernelNow; });
    ASSERT_TRUE(opened.ok()) << opened.error();
    socket_ = std::move(*opened);
  }

  // A datagram of `size` bytes, each reading `tag`, from 10.0.0.<host>:port,
  // with the kernel's receive stamp when given.
  void Arrive(std::uint8_t host, std::uint16_t port, std::size_t size, std::uint8_t tag,
              std::optional<std::int64_t> stamp = std::nullopt) {
    const std::vector<std::uint8_t> bytes(size, tag);
    ASSERT_TRUE(fabric_.Inject({platform::IPAddress::V4(10, 0, 0, host), port, {}}, {kServerHost, kServerPort, {}},
                               bytes, stamp));
  }

  platform::MemoryUdpFabric fabric_;
  std::unique_ptr<platform::UdpNetwork> host_;
  std::atomic<std::int64_t> clock_reads_{0};
  std::unique_ptr<ServerSocket> socket_;
  DatagramBatch batch_;
};

TEST_F(ServerSocketOnFabric, ReadsWaitingRequestsInOneBatchWithSenderLocalAddressLengthAndTime) {
  struct Arrival {
    std::uint8_t host;
    std::uint16_t port;
    std::size_t size;
  };
  // A short one, an exact one and one longer than a packet, which keeps
  // its full length so the server can tell it from a packet.
  const std::vector<Arrival> arrivals = {{1, 40000, 20}, {2, 123, kPacketSize}, {1, 40001, 100}};
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    Arrive(arrivals[i].host, arrivals[i].port, arrivals[i].size, static_cast<std::uint8_t>(i + 1));
  }
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, arrivals.size());
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    const ServerDatagram& d = batch_.datagrams[i];
    EXPECT_EQ(d.size, arrivals[i].size);
    EXPECT_EQ(d.bytes[std::min(arrivals[i].size, kPacketSize) - 1], i + 1);
    EXPECT_EQ(d.peer.ip, platform::IPAddress::V4(10, 0, 0, arrivals[i].host));
    EXPECT_EQ(d.peer.port, arrivals[i].port);
    EXPECT_EQ(d.local, platform::IPAddress::V4(127, 0, 0, 1));
    // Without kernel stamps: one clock read, right after the read that
    // returned the batch.
    EXPECT_EQ(d.ReceiveTime, base::WallTime::FromUnixNanos(1'000'000'000));
    EXPECT_FALSE(d.answer);
  }
  Arrive(3, 5000, kPacketSize, 9);
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, 1u);
  EXPECT_EQ(batch_.datagrams[0].ReceiveTime, base::WallTime::FromUnixNanos(2'000'000'000));
}

// Each datagram of a batch keeps its own kernel stamp, put on the precise
// clock by the readings taken after the read; a stamp that cannot be right
// (after the readings, or more than 1 s before them, as a step of the host
// clock gives) falls back to the precise reading.
TEST_F(ServerSocketOnFabric, EachRequestIsTimedByItsOwnKernelStamp) {
  struct Case {
    std::optional<std::int64_t> stamp;
    std::int64_t before_read_ns;  // how long before the precise reading it counts
  };
  const std::vector<Case> cases = {
      {kKernelNow - 300'000, 300'000},  {kKernelNow - 10, 10},          {kKernelNow, 0},
      {kKernelNow - 1'000'000'000, 1'000'000'000},
      {kKernelNow - 1'000'000'001, 0},  {kKernelNow + 5, 0},            {std::nullopt, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Arrive(1, static_cast<std::uint16_t>(3000 + i), kPacketSize, 1, cases[i].stamp);
  }
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(batch_.datagrams[i].ReceiveTime.UnixNanos(), 1'000'000'000 - cases[i].before_read_ns) << "datagram " << i;
  }
}

TEST_F(ServerSocketOnFabric, MoreRequestsThanABatchComeInTheNextBatch) {
  for (std::size_t i = 0; i < kBatchSize + 3; ++i) Arrive(1, static_cast<std::uint16_t>(1000 + i), kPacketSize, 1);
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  EXPECT_EQ(batch_.count, kBatchSize);
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, 3u);
  EXPECT_EQ(batch_.datagrams[2].peer.port, 1000 + kBatchSize + 2);
}

// Only the answered requests get a reply, each to its sender; one that
// cannot go leaves the others going.
TEST_F(ServerSocketOnFabric, RepliesGoToTheirSendersAndAFailedOneDoesNotStopTheRest) {
  for (std::uint8_t h = 1; h <= 4; ++h) Arrive(h, static_cast<std::uint16_t>(2000 + h), kPacketSize, h);
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, 4u);
  fabric_.FailSendsTo(platform::IPAddress::V4(10, 0, 0, 2), "sendto: network is unreachable");
  for (std::size_t i = 0; i < batch_.count; ++i) {
    ServerDatagram& d = batch_.datagrams[i];
    d.answer = i != 2;  // the third request goes unanswered
    d.reply.fill(static_cast<std::uint8_t>(0x40 + i));
  }
  socket_->Send(batch_, [](ServerDatagram&) {});
  const auto sent = fabric_.Sent();
  ASSERT_EQ(sent.size(), 2u);  // the first and the fourth
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> want = {{1, 0x40}, {4, 0x43}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent[i].to, (platform::UdpAddress{platform::IPAddress::V4(10, 0, 0, want[i].first),
                                                 static_cast<std::uint16_t>(2000 + want[i].first), {}}));
    EXPECT_EQ(sent[i].from.port, kServerPort);
    EXPECT_EQ(sent[i].data, std::vector<std::uint8_t>(kPacketSize, want[i].second));
  }
}

// Replies go in groups, each finished just before its group goes, so the
// transmit time written then waits on no more than the group ahead of it.
TEST_F(ServerSocketOnFabric, EachGroupOfRepliesIsFinishedJustBeforeItGoes) {
  constexpr std::size_t kRequests = 2 * kSendGroup + 3;
  for (std::size_t i = 0; i < kRequests; ++i) Arrive(1, static_cast<std::uint16_t>(4000 + i), kPacketSize, 1);
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, kRequests);
  for (std::size_t i = 0; i < batch_.count; ++i) batch_.datagrams[i].answer = true;
  std::vector<std::size_t> gone_before;  // replies sent when each was finished
  socket_->Send(batch_, [&](ServerDatagram& d) {
    gone_before.push_back(fabric_.Sent().size());
    d.reply.fill(static_cast<std::uint8_t>(gone_before.size()));
  });
  ASSERT_EQ(gone_before.size(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) EXPECT_EQ(gone_before[i], i / kSendGroup * kSendGroup) << "reply " << i;
  const auto sent = fabric_.Sent();
  ASSERT_EQ(sent.size(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(sent[i].data, std::vector<std::uint8_t>(kPacketSize, static_cast<std::uint8_t>(i + 1)));
  }
}

TEST_F(ServerSocketOnFabric, APortInUseIsAnError) {
  auto second = OpenServerSocket(*host_, "", kServerPort, [] { return base::WallTime{}; });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "listen udp 0.0.0.0:123: bind: address already in use");
}

TEST_F(ServerSocketOnFabric, StopEndsTheWaitWithAnEmptyBatch) {
  std::stop_source stop;
  batch_.count = 5;
  std::atomic<bool> received{true};
  std::thread reader([&] { received = socket_->Receive(batch_, stop.get_token()); });
  // Give the reader time to wait; it ends the same way if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  reader.join();
  EXPECT_FALSE(received);
  EXPECT_EQ(batch_.count, 0u);
  EXPECT_FALSE(socket_->Receive(batch_, stop.get_token()));
}

TEST_F(ServerSocketOnFabric, DiscardThrowsAwayEverythingWaitingAndNothingLater) {
  for (std::size_t i = 0; i < 3 * kBatchSize; ++i) Arrive(1, 3000, kPacketSize, 1);
  socket_->Discard();
  Arrive(2, 3001, kPacketSize, 2);
  std::stop_source stop;
  ASSERT_TRUE(socket_->Receive(batch_, stop.get_token()));
  ASSERT_EQ(batch_.count, 1u);
  EXPECT_EQ(batch_.datagrams[0].peer.port, 3001);
  socket_->Discard();  // nothing waiting: returns at once
}

// On the host's sockets: requests sent one after another and read in one
// batch later each carry the time the kernel took them in, not the time of
// the read. On the loopback the kernel stamps a datagram while its sender's
// call runs, so each time lies within its own send.
class ServerSocketOnHost : public ::testing::Test {
 protected:
  struct Round {
    std::vector<std::pair<std::int64_t, std::int64_t>> sends;  // before and after each send
    std::int64_t read_from = 0;
    DatagramBatch batch;
  };

  // Sends `n` requests 2 ms apart, then reads them together 20 ms later.
  void Send(int n, Round& round) {
    const std::vector<std::uint8_t> request(kPacketSize, 0xE3);
    for (int i = 0; i < n; ++i) {
      const std::int64_t before = testing::HostNow().UnixNanos();
      ASSERT_TRUE(client_->SendTo(request, {kServerHost, kServerPort, {}}).ok());
      round.sends.emplace_back(before, testing::HostNow().UnixNanos());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::stop_source stop;
    round.read_from = testing::HostNow().UnixNanos();
    ASSERT_TRUE(server_->Receive(round.batch, stop.get_token()));
    ASSERT_EQ(round.batch.count, static_cast<std::size_t>(n));
  }

  // The two clocks are one here; their pairing is good to half its
  // bracket: 5 us for a clean pair, more when all three tries of a loaded
  // machine were preempted, far less than the 2 ms between sends.
  static constexpr std::int64_t kPairing = 50'000;
  static bool InItsSend(const Round& round, std::size_t i) {
    const std::int64_t at = round.batch.datagrams[i].ReceiveTime.UnixNanos();
    return at >= round.sends[i].first - kPairing && at <= round.sends[i].second + kPairing;
  }

  std::unique_ptr<ServerSocket> server_;
  std::unique_ptr<platform::UdpSocket> client_;
};

TEST_F(ServerSocketOnHost, RequestsReadTogetherKeepTheirOwnReceiveTimes) {
  if (!testing::EnterOwnNetworkNamespace()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  auto opened = OpenServerSocket("", kServerPort, testing::HostNow);
  ASSERT_TRUE(opened.ok()) << opened.error();
  server_ = std::move(*opened);
  auto client = platform::HostUdpNetwork().Bind({});
  ASSERT_TRUE(client.ok()) << client.error();
  client_ = std::move(*client);
  // When no socket of the system asked for receive stamps before, the
  // kernel switches them on a moment after this one asks; until then it
  // stamps a datagram as it is read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    Round warm;
    ASSERT_NO_FATAL_FAILURE(Send(1, warm));
    if (InItsSend(warm, 0)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no datagram stamped as it was sent";
  }
  constexpr int kRequests = 4;
  Round round;
  ASSERT_NO_FATAL_FAILURE(Send(kRequests, round));
  for (std::size_t i = 0; i < kRequests; ++i) {
    const std::int64_t at = round.batch.datagrams[i].ReceiveTime.UnixNanos();
    EXPECT_TRUE(InItsSend(round, i)) << "request " << i << " at " << at << ", sent from " << round.sends[i].first
                                     << " to " << round.sends[i].second;
    EXPECT_LT(at, round.read_from) << "request " << i;
  }
}

}  // namespace
}  // namespace velkarin::ntp
