#include "platform/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/udp_socket_memory.h"

namespace velkarin::platform {
namespace {

const IPAddress kLoopback = IPAddress::V4(127, 0, 0, 1);

// The behaviours both networks share run over each of them: the host's
// sockets on loopback and the in-memory fabric.
class Networks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      host_ = fabric_.Host(kLoopback);
      network_ = host_.get();
    } else {
      network_ = &HostUdpNetwork();
    }
  }
  std::unique_ptr<UdpSocket> BindOrDie(UdpSocketOptions options = {}) {
    auto socket = network_->Bind(options);
    EXPECT_TRUE(socket.ok()) << socket.error();
    return std::move(socket).value();
  }
  UdpAddress To(const UdpSocket& socket) const { return {kLoopback, socket.LocalPort(), {}}; }

  MemoryUdpFabric fabric_;
  std::unique_ptr<UdpNetwork> host_;
  UdpNetwork* network_ = nullptr;
};

TEST_P(Networks, DeliversDatagramWithItsSender) {
  auto receiver = BindOrDie({.packet_info = true});
  auto sender = BindOrDie();
  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(sender->SendTo(payload, To(*receiver)).ok());

  std::vector<std::uint8_t> data(kMaxDatagram), control(256);
  auto got = receiver->Receive(data, control);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + got->size), payload);
  EXPECT_EQ(got->source.ip, kLoopback);
  EXPECT_EQ(got->source.port, sender->LocalPort());
  EXPECT_EQ(got->destination, kLoopback);
}

TEST_P(Networks, EmptyDatagramArrivesWithSizeZero) {
  auto receiver = BindOrDie();
  auto sender = BindOrDie();
  ASSERT_TRUE(sender->SendTo({}, To(*receiver)).ok());
  std::vector<std::uint8_t> data(kMaxDatagram);
  auto got = receiver->Receive(data, {});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size, 0u);
}

TEST_P(Networks, DatagramLongerThanTheBufferIsAReadErrorAndTheNextOneArrives) {
  auto receiver = BindOrDie();
  auto sender = BindOrDie();
  ASSERT_TRUE(sender->SendTo(std::vector<std::uint8_t>(kMaxDatagram + 1, 7), To(*receiver)).ok());
  ASSERT_TRUE(sender->SendTo(std::vector<std::uint8_t>(kMaxDatagram, 8), To(*receiver)).ok());
  std::vector<std::uint8_t> data(kMaxDatagram);
  auto first = receiver->Receive(data, {});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kDatagramTooLong);
  auto second = receiver->Receive(data, {});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->size, kMaxDatagram);
}

TEST_P(Networks, SecondSocketOnTheSamePortFailsToBind) {
  auto first = BindOrDie();
  auto second = network_->Bind({.port = first->LocalPort()});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "bind: address already in use");
}

TEST_P(Networks, StopWakesABlockedReadAndLaterReadsFailAtOnce) {
  auto socket = BindOrDie();
  std::vector<std::uint8_t> data(kMaxDatagram);
  base::Result<ReceivedDatagram> result = base::MakeError("not read");
  std::thread reader([&] { result = socket->Receive(data, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  socket->Stop();
  reader.join();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(socket->Stopped());
  EXPECT_FALSE(socket->Receive(data, {}).ok());
  socket->Stop();  // a second stop is harmless
}

TEST_P(Networks, SendToIPv6IsRefusedByAnIPv4Socket) {
  auto socket = BindOrDie();
  const UdpAddress to{*IPAddress::Parse("fe80::1"), 319, "eth0"};
  EXPECT_FALSE(socket->SendTo(std::vector<std::uint8_t>{1}, to).ok());
}

INSTANTIATE_TEST_SUITE_P(Both, Networks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Posix"; });

TEST(PosixUdpSocket, KernelTimestampIsTheRealTimeOfArrival) {
  auto receiver = HostUdpNetwork().Bind({.kernel_timestamps = true});
  auto sender = HostUdpNetwork().Bind({});
  ASSERT_TRUE(receiver.ok() && sender.ok());
  // The kernel switches receive stamping on shortly after the first socket
  // asks for it; until then a datagram is stamped when it is read.
  std::vector<std::uint8_t> data(kMaxDatagram), control(256);
  ASSERT_TRUE((*sender)->SendTo(std::vector<std::uint8_t>{0}, {kLoopback, (*receiver)->LocalPort(), {}}).ok());
  ASSERT_TRUE((*receiver)->Receive(data, control).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_TRUE((*sender)->SendTo(std::vector<std::uint8_t>{1}, {kLoopback, (*receiver)->LocalPort(), {}}).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto got = (*receiver)->Receive(data, control);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->kernel_realtime_ns.has_value());
  const std::int64_t sent_ns = before.tv_sec * 1'000'000'000LL + before.tv_nsec;
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  const std::int64_t read_ns = after.tv_sec * 1'000'000'000LL + after.tv_nsec;
  EXPECT_GE(*got->kernel_realtime_ns, sent_ns);
  // The stamp is the arrival, not the read 20 ms later.
  EXPECT_LE(*got->kernel_realtime_ns, read_ns - 15'000'000);
}

TEST(MemoryUdpSocket, MulticastReachesEveryMemberIncludingTheSender) {
  MemoryUdpFabric fabric;
  auto a = fabric.Host(IPAddress::V4(10, 0, 0, 1));
  auto b = fabric.Host(IPAddress::V4(10, 0, 0, 2));
  const IPAddress group = IPAddress::V4(224, 0, 1, 129);
  auto sa = std::move(a->Bind({.port = 319})).value();
  auto sb = std::move(b->Bind({.port = 319})).value();
  auto other = std::move(b->Bind({.port = 320})).value();
  ASSERT_TRUE(sa->JoinMulticast(group).ok());
  ASSERT_TRUE(sb->JoinMulticast(group).ok());
  ASSERT_TRUE(other->JoinMulticast(group).ok());
  ASSERT_TRUE(sa->SendTo(std::vector<std::uint8_t>{9}, {group, 319, {}}).ok());

  std::vector<std::uint8_t> data(kMaxDatagram);
  for (UdpSocket* s : {sa.get(), sb.get()}) {
    auto got = s->Receive(data, {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->source.ip, IPAddress::V4(10, 0, 0, 1));
  }
  ASSERT_EQ(fabric.Sent().size(), 1u);
  // Port 320 saw nothing: an injected datagram is the first it reads.
  ASSERT_TRUE(fabric.Inject({IPAddress::V4(10, 0, 0, 9), 320, {}}, {group, 320, {}}, std::vector<std::uint8_t>{5}));
  auto got = other->Receive(data, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(data[0], 5);
  EXPECT_EQ(got->source.ip, IPAddress::V4(10, 0, 0, 9));
}

TEST(MemoryUdpSocket, FullReceiveBufferDropsAndFailedJoinReportsItsText) {
  MemoryUdpFabric fabric;
  auto host = fabric.Host(kLoopback);
  auto socket = std::move(host->Bind({.port = 320})).value();
  const UdpAddress from{IPAddress::V4(10, 0, 0, 9), 320, {}};
  for (std::size_t i = 0; i < MemoryUdpFabric::kReceiveBuffer; ++i) {
    ASSERT_TRUE(fabric.Inject(from, {kLoopback, 320, {}}, std::vector<std::uint8_t>{1}));
  }
  EXPECT_FALSE(fabric.Inject(from, {kLoopback, 320, {}}, std::vector<std::uint8_t>{1}));
  fabric.FailJoins("setsockopt: no such device");
  auto joined = socket->JoinMulticast(IPAddress::V4(224, 0, 1, 129));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), "setsockopt: no such device");
}

TEST(UdpAddress, TextForms) {
  EXPECT_EQ((UdpAddress{IPAddress::V4(224, 0, 1, 129), 319, {}}).String(), "224.0.1.129:319");
  EXPECT_EQ((UdpAddress{*IPAddress::Parse("fe80::1"), 320, "eth0"}).String(), "[fe80::1%eth0]:320");
  EXPECT_EQ((UdpAddress{*IPAddress::Parse("::ffff:10.0.0.1"), 319, {}}).String(), "10.0.0.1:319");
  EXPECT_FALSE(IPAddress::Parse("10.0.0").has_value());
  EXPECT_FALSE(IPAddress::Parse("host.example").has_value());
  EXPECT_TRUE(IPAddress::Parse("::ffff:10.0.0.1")->IsV4());
  EXPECT_EQ(*IPAddress::Parse("::ffff:10.0.0.1"), IPAddress::V4(10, 0, 0, 1));
  EXPECT_EQ(IPAddress{}.String(), "<nil>");
}

}  // namespace
}  // namespace velkarin::platform
