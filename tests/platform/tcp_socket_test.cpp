#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velkarin::platform::tcp_socket_test {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

const TcpAddress kLoopback{IPAddress::V4(127, 0, 0, 1), 0};

enum class Kind { kHost, kMemory };

// A connected pair of either kind; the host kind over loopback.
struct ConnectedPair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConnection> dialler;
  std::unique_ptr<TcpConnection> accepted;
};

ConnectedPair Connect(Kind kind) {
  ConnectedPair pair;
  if (kind == Kind::kMemory) {
    auto [a, b] = MakeMemoryTcpPair({IPAddress::V4(192, 0, 2, 1), 40000}, {IPAddress::V4(192, 0, 2, 2), 65107});
    pair.dialler = std::move(a);
    pair.accepted = std::move(b);
    return pair;
  }
  pair.listener = std::move(ListenTcp(kLoopback).value());
  auto dialled = ConnectTcp(pair.listener->LocalAddress(), {});
  EXPECT_TRUE(dialled.ok()) << dialled.error();
  pair.dialler = std::move(dialled.value());
  pair.accepted = std::move(pair.listener->Accept({}).value());
  return pair;
}

Bytes ReadToEnd(TcpConnection& connection) {
  Bytes all;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto read = connection.Read(buffer, {}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(read.ok()) << read.error();
    if (!read.ok() || *read == 0) return all;
    all.insert(all.end(), buffer, buffer + *read);
  }
}

class TcpKinds : public ::testing::TestWithParam<Kind> {};

TEST_P(TcpKinds, BytesFlowBothWaysAndHalfCloseEndsOneDirection) {
  auto pair = Connect(GetParam());
  EXPECT_EQ(pair.dialler->LocalAddress(), pair.accepted->RemoteAddress());
  EXPECT_EQ(pair.dialler->RemoteAddress(), pair.accepted->LocalAddress());
  Bytes request(300'000);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
  // The dialler writes on a task of its own: a host socket's buffers take
  // less than the whole request.
  auto written = std::async(std::launch::async, [&] {
    const auto status = pair.dialler->Write(request, {});
    pair.dialler->CloseWrite();
    return status;
  });
  EXPECT_EQ(ReadToEnd(*pair.accepted), request);
  ASSERT_TRUE(written.get().ok());
  // Writing the other way still works after the dialler's half-close.
  const Bytes answer = {'o', 'k'};
  ASSERT_TRUE(pair.accepted->Write(answer, {}).ok());
  pair.accepted->Close();
  EXPECT_EQ(ReadToEnd(*pair.dialler), answer);
}

TEST_P(TcpKinds, ReadDeadlinePassesAndTheConnectionStaysUsable) {
  auto pair = Connect(GetParam());
  std::uint8_t buffer[16];
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = pair.accepted->Read(buffer, {}, started + milliseconds(50));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), kTcpTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(50));
  ASSERT_TRUE(pair.dialler->Write(Bytes{1, 2, 3}, {}).ok());
  const auto read = pair.accepted->Read(buffer, {}, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_GE(*read, 1u);
}

TEST_P(TcpKinds, StopAndStopTokenEndABlockedRead) {
  for (const bool by_token : {false, true}) {
    SCOPED_TRACE(by_token ? "stop token" : "Stop");
    auto pair = Connect(GetParam());
    std::stop_source stop;
    auto read = std::async(std::launch::async, [&] {
      std::uint8_t buffer[16];
      return pair.accepted->Read(buffer, stop.get_token());
    });
    if (by_token) {
      stop.request_stop();
    } else {
      pair.accepted->Stop();
    }
    const auto result = read.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kClosedConnection);
    EXPECT_EQ(pair.accepted->Write(Bytes{1}, {}).error(), kClosedConnection);
  }
}

INSTANTIATE_TEST_SUITE_P(P2pTransport, TcpKinds, ::testing::Values(Kind::kHost, Kind::kMemory),
                         [](const auto& info) { return info.param == Kind::kHost ? "Host" : "Memory"; });

TEST(P2pTransport, TcpWriteDeadlinePassesWhileThePeerReadsNothing) {
  auto pair = Connect(Kind::kHost);
  const Bytes big(64 << 20);
  const auto started = std::chrono::steady_clock::now();
  const auto status = pair.dialler->Write(big, {}, started + milliseconds(200));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), kTcpTimeout);
}

TEST(P2pTransport, TcpAcceptEndsOnStopAndConnectFailsCleanly) {
  auto listener = ListenTcp(kLoopback).value();
  const TcpAddress address = listener->LocalAddress();
  ASSERT_NE(address.port, 0);
  EXPECT_FALSE(ListenTcp(address).ok());  // the port is taken
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept({}); });
  listener->Stop();
  const auto result = accepted.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kClosedConnection);
  listener.reset();

  const auto refused = ConnectTcp(address, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "connect: Connection refused");
  std::stop_source stopped;
  stopped.request_stop();
  auto live = ListenTcp(kLoopback).value();
  const auto not_tried = ConnectTcp(live->LocalAddress(), stopped.get_token());
  // A loopback connect may complete at once; a wait it needs ends at once.
  if (!not_tried.ok()) {
    EXPECT_EQ(not_tried.error(), kClosedConnection);
  }
}

}  // namespace
}  // namespace velkarin::platform::tcp_socket_test
