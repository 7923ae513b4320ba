#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::platform {
namespace {

const IPAddress kArrivalHost = IPAddress::V4(127, 0, 0, 1);

// Caller-owned room for a batch: one buffer per entry.
struct ArrivalBatch {
  ArrivalBatch(std::size_t entries, std::size_t buffer) : buffers(entries, std::vector<std::uint8_t>(buffer)) {
    for (auto& b : buffers) datagrams.push_back({b, 0, {}, {}, 0, {}});
  }
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<IncomingDatagram> datagrams;
};

// A datagram of `size` bytes whose bytes all read `tag`.
std::vector<std::uint8_t> Tagged(std::size_t size, std::uint8_t tag) { return std::vector<std::uint8_t>(size, tag); }

// Batch receives over the host's sockets on loopback (true) and the
// in-memory fabric (false).
class ArrivalNetworks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      network_ = &HostUdpNetwork();
    } else {
      host_ = fabric_.Host(kArrivalHost);
      network_ = host_.get();
    }
  }
  std::unique_ptr<UdpSocket> Bind(UdpSocketOptions options = {}) {
    auto socket = network_->Bind(options);
    EXPECT_TRUE(socket.ok()) << socket.error();
    return std::move(socket).value();
  }

  MemoryUdpFabric fabric_;
  std::unique_ptr<UdpNetwork> host_;
  UdpNetwork* network_ = nullptr;
};

TEST_P(ArrivalNetworks, WaitingDatagramsComeInOneCallInOrderWithTheirSenders) {
  struct Case {
    std::string name;
    std::size_t waiting;
    std::size_t entries;
    std::vector<std::size_t> calls;  // datagrams each call delivers
  };
  // The host's sockets read at most kReceiveBatchLimit per call; the
  // fabric fills the whole batch.
  const bool host = GetParam();
  const std::vector<Case> cases = {
      {"one", 1, 8, {1}},
      {"several, room to spare", 5, 8, {5}},
      {"exactly the batch", 8, 8, {8}},
      {"more than the batch", 11, 4, {4, 4, 3}},
      {"beyond one system call", kReceiveBatchLimit + 6, 2 * kReceiveBatchLimit,
       host ? std::vector<std::size_t>{kReceiveBatchLimit, 6} : std::vector<std::size_t>{kReceiveBatchLimit + 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = Bind();
    auto even = Bind();
    auto odd = Bind();
    const UdpAddress to{kArrivalHost, receiver->LocalPort(), {}};
    // Datagram i is i + 1 bytes of i from sender i % 2.
    for (std::size_t i = 0; i < c.waiting; ++i) {
      ASSERT_TRUE((i % 2 == 0 ? even : odd)->SendTo(Tagged(i + 1, static_cast<std::uint8_t>(i)), to, {}).ok());
    }
    ArrivalBatch batch(c.entries, kMaxDatagram);
    std::size_t next = 0;
    for (std::size_t want : c.calls) {
      auto got = receiver->ReceiveBatch(batch.datagrams);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(*got, want);
      for (std::size_t k = 0; k < want; ++k, ++next) {
        const IncomingDatagram& d = batch.datagrams[k];
        EXPECT_EQ(d.size, next + 1);
        EXPECT_FALSE(d.Truncated());
        EXPECT_EQ(std::vector<std::uint8_t>(d.data.begin(), d.data.begin() + d.size),
                  Tagged(next + 1, static_cast<std::uint8_t>(next)));
        EXPECT_EQ(d.source, (UdpAddress{kArrivalHost, (next % 2 == 0 ? even : odd)->LocalPort(), {}}));
      }
    }
    auto rest = receiver->ReceiveBatch(batch.datagrams, ReceiveWait::kNone);
    ASSERT_TRUE(rest.ok()) << rest.error();
    EXPECT_EQ(*rest, 0u);
  }
}

// A datagram longer than its entry's buffer fills it and keeps its full
// length; its neighbours are unharmed.
TEST_P(ArrivalNetworks, LongerDatagramFillsItsBufferAndKeepsItsFullLength) {
  auto receiver = Bind();
  auto sender = Bind();
  const UdpAddress to{kArrivalHost, receiver->LocalPort(), {}};
  constexpr std::size_t kBuffer = 48;
  const std::vector<std::size_t> sizes = {0, 47, 48, 49, 1000, 12};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(sender->SendTo(Tagged(sizes[i], static_cast<std::uint8_t>(i + 1)), to, {}).ok());
  }
  ArrivalBatch batch(sizes.size(), kBuffer);
  auto got = receiver->ReceiveBatch(batch.datagrams);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(*got, sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const IncomingDatagram& d = batch.datagrams[i];
    EXPECT_EQ(d.size, sizes[i]);
    EXPECT_EQ(d.Truncated(), sizes[i] > kBuffer);
    const std::size_t kept = std::min(sizes[i], kBuffer);
    EXPECT_EQ(std::vector<std::uint8_t>(d.data.begin(), d.data.begin() + kept),
              Tagged(kept, static_cast<std::uint8_t>(i + 1)));
  }
}

TEST_P(ArrivalNetworks, WithoutWaitingOnlyWhatIsThereIsTaken) {
  auto receiver = Bind();
  auto sender = Bind();
  ArrivalBatch batch(4, kMaxDatagram);
  auto none = receiver->ReceiveBatch(batch.datagrams, ReceiveWait::kNone);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(sender->SendTo(Tagged(3, 9), {kArrivalHost, receiver->LocalPort(), {}}, {}).ok());
  auto one = receiver->ReceiveBatch(batch.datagrams, ReceiveWait::kNone);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(batch.datagrams[0].size, 3u);
}

// Stop wakes a reader waiting for its first datagram; every later read,
// waiting or not, fails at once.
TEST_P(ArrivalNetworks, StopEndsAWaitingBatchReceiveAndEveryLaterOne) {
  auto receiver = Bind();
  ArrivalBatch batch(4, kMaxDatagram);
  base::Result<std::size_t> waited = std::size_t{0};
  std::thread reader([&] { waited = receiver->ReceiveBatch(batch.datagrams); });
  // Give the reader time to block; it ends the same way if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  receiver->Stop();
  reader.join();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), "use of closed network connection");
  EXPECT_TRUE(receiver->Stopped());
  for (ReceiveWait wait : {ReceiveWait::kForOne, ReceiveWait::kNone}) {
    auto again = receiver->ReceiveBatch(batch.datagrams, wait);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "use of closed network connection");
  }
}

INSTANTIATE_TEST_SUITE_P(HostAndMemory, ArrivalNetworks, ::testing::Bool());

// With packet_info each datagram of one batch names the address it was
// sent to and the interface it came in on; with kernel_timestamps it has
// its receive time. A socket reporting transmit stamps gets one more
// record with each datagram, which must not crowd out the others.
TEST(PosixUdpBatchReceive, EachDatagramNamesTheAddressItWasSentToAndItsReceiveTime) {
  const int loopback_index = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(loopback_index, 0);
  const std::vector<IPAddress> destinations = {IPAddress::V4(127, 0, 0, 1), IPAddress::V4(127, 0, 0, 2),
                                               IPAddress::V4(127, 0, 0, 3), IPAddress::V4(127, 0, 0, 2)};
  struct Case {
    std::string name;
    UdpSocketOptions options;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}},
      {"packet info", {.packet_info = true}},
      {"receive times", {.kernel_timestamps = true}},
      {"everything", {.packet_info = true, .kernel_timestamps = true, .transmit_timestamps = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = HostUdpNetwork().Bind(c.options);
    auto sender = HostUdpNetwork().Bind({});
    ASSERT_TRUE(receiver.ok() && sender.ok());
    const auto before = std::chrono::system_clock::now();
    for (const IPAddress& ip : destinations) {
      ASSERT_TRUE((*sender)->SendTo(Tagged(1, 1), {ip, (*receiver)->LocalPort(), {}}, {}).ok());
    }
    ArrivalBatch batch(8, kMaxDatagram);
    auto got = (*receiver)->ReceiveBatch(batch.datagrams);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(*got, destinations.size());
    const std::int64_t since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    for (std::size_t i = 0; i < destinations.size(); ++i) {
      const IncomingDatagram& d = batch.datagrams[i];
      EXPECT_EQ(d.destination, c.options.packet_info ? destinations[i] : IPAddress{});
      EXPECT_EQ(d.interface_index, c.options.packet_info ? loopback_index : 0);
      ASSERT_EQ(d.kernel_realtime_ns.has_value(), c.options.kernel_timestamps);
      if (d.kernel_realtime_ns) {
        EXPECT_GE(*d.kernel_realtime_ns, since);
      }
    }
  }
}

// How many of a burst of `burst` datagrams of 1000 bytes a socket bound
// with these options holds when nobody reads during the burst.
std::size_t HeldOfABurst(UdpSocketOptions options, std::size_t burst) {
  auto receiver = HostUdpNetwork().Bind(options);
  auto sender = HostUdpNetwork().Bind({});
  EXPECT_TRUE(receiver.ok() && sender.ok());
  if (!receiver.ok() || !sender.ok()) return 0;
  const auto bytes = Tagged(1000, 3);
  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_TRUE((*sender)->SendTo(bytes, {kArrivalHost, (*receiver)->LocalPort(), {}}, {}).ok());
  }
  ArrivalBatch batch(kReceiveBatchLimit, kMaxDatagram);
  std::size_t held = 0;
  for (;;) {
    auto got = (*receiver)->ReceiveBatch(batch.datagrams, ReceiveWait::kNone);
    if (!got.ok() || *got == 0) return held;
    held += *got;
  }
}

// A burst the system's default buffer drops most of fits in the buffer
// asked for.
TEST(PosixUdpBatchReceive, AskedReceiveBufferHoldsABurstTheDefaultDrops) {
  if (::geteuid() != 0) GTEST_SKIP() << "a buffer past the system's cap needs privilege";
  constexpr std::size_t kBurst = 1000;
  const std::size_t by_default = HeldOfABurst({}, kBurst);
  const std::size_t asked = HeldOfABurst({.receive_buffer = 4 << 20}, kBurst);
  EXPECT_LT(by_default, kBurst / 2);
  EXPECT_EQ(asked, kBurst);
}

// A socket that reads one datagram at a time gets the batch read for free:
// one datagram per call, and nothing without waiting.
class OneAtATimeSocket final : public UdpSocket {
 public:
  std::uint16_t LocalPort() const override { return 1; }
  base::Status JoinMulticast(const IPAddress&) override { return {}; }
  base::Result<ReceivedDatagram> Receive(std::span<std::uint8_t> data, std::span<std::uint8_t>) override {
    if (reads_++ == 1) return base::MakeError(std::string(kDatagramTooLong));
    data[0] = 5;
    ReceivedDatagram out;
    out.size = 1;
    out.source = {kArrivalHost, 999, {}};
    return out;
  }
  base::Status SendTo(std::span<const std::uint8_t>, const UdpAddress&, const SendFrom&) override { return {}; }
  void Stop() override { stopped_ = true; }
  bool Stopped() const override { return stopped_; }

 private:
  int reads_ = 0;
  bool stopped_ = false;
};

TEST(DefaultBatchReceive, TakesOneDatagramPerCallAndPassesReadErrorsOn) {
  OneAtATimeSocket socket;
  ArrivalBatch batch(4, 8);
  auto none = socket.ReceiveBatch(batch.datagrams, ReceiveWait::kNone);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  auto one = socket.ReceiveBatch(batch.datagrams);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(batch.datagrams[0].size, 1u);
  EXPECT_EQ(batch.buffers[0][0], 5);
  EXPECT_EQ(batch.datagrams[0].source.port, 999);
  auto failed = socket.ReceiveBatch(batch.datagrams);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), kDatagramTooLong);
  socket.Stop();
  auto stopped = socket.ReceiveBatch(batch.datagrams);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "use of closed network connection");
}

}  // namespace
}  // namespace velkarin::platform
