// The socket's reader fills pooled buffers while several takers hold and
// give them back out of order: no datagram is delivered twice or with
// another's bytes, and the pool makes no more buffers than are out at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/udp_socket_memory.h"
#include "ptp/sockets/ptp_socket.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

const platform::IPAddress kHost = platform::IPAddress::V4(192, 0, 2, 10);
const platform::UdpAddress kPeer{platform::IPAddress::V4(192, 0, 2, 1), 319, {}};

// Datagram n: its number in the first two bytes, then bytes that follow
// from it, of a length that varies with it.
std::vector<std::uint8_t> Datagram(std::uint16_t n) {
  std::vector<std::uint8_t> d(44 + n % 50);
  d[0] = static_cast<std::uint8_t>(n >> 8);
  d[1] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 2; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(n * 7 + i);
  return d;
}

TEST(ReceiveBuffersConcurrency, TakersGivingBuffersBackOutOfOrderNeverShareOne) {
  constexpr std::uint16_t kDatagrams = 20000;
  constexpr int kTakers = 3;
  constexpr std::size_t kHeldPerTaker = 8;
  testing::LogCapture logs;
  platform::MemoryUdpFabric fabric;
  auto host = fabric.Host(kHost);
  std::stop_source done;
  MessageDataQueue queue(20);
  auto socket = PTPSocket::NewGeneralSocket(kEventPort, done.get_token(), &queue, false, false,
                                            {host.get(), [] { return base::WallTime::FromUnixNanos(1); }});
  socket->RunSocket();

  std::vector<std::atomic<int>> seen(kDatagrams);
  std::atomic<int> wrong{0};
  std::atomic<int> taken{0};
  std::vector<std::jthread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&](std::stop_token) {
      std::deque<MessageData> held;
      while (auto got = queue.Receive(done.get_token())) {
        const auto& data = got->DataBuffer.Data;
        const auto n = static_cast<std::uint16_t>(data.size() >= 2 ? data[0] << 8 | data[1] : 0);
        if (n >= kDatagrams || data != Datagram(n)) {
          ++wrong;
        } else {
          ++seen[n];
        }
        held.push_back(std::move(*got));
        if (held.size() > kHeldPerTaker) held.pop_front();  // given back in its own order
        ++taken;
      }
    });
  }
  for (std::uint16_t n = 0; n < kDatagrams; ++n) {
    const auto d = Datagram(n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The fabric drops what a full socket buffer cannot take: offer again.
    while (!fabric.Inject(kPeer, {kHost, kEventPort, {}}, d) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (taken.load() < kDatagrams && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  done.request_stop();
  takers.clear();
  EXPECT_EQ(taken.load(), kDatagrams);
  EXPECT_EQ(wrong.load(), 0);
  int twice = 0;
  for (const auto& s : seen) twice += s.load() > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
  // Out at once at most: those held, one per taker in hand, the queue's,
  // and the reader's own.
  const std::size_t out_at_once = kTakers * (kHeldPerTaker + 1) + queue.Capacity() + 2;
  EXPECT_LE(socket->Buffers().Made(), out_at_once) << "buffers made for " << kDatagrams << " datagrams";
}

}  // namespace
}  // namespace velkarin::ptp
