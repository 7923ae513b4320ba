// The socket options a multicast service needs: several sockets of a host
// sharing one port when each asks for it (and only then), joins bound to
// one named interface, the interface multicasts leave by, and datagrams of
// a jumbo frame read whole. The multicast cases run on a thread that moved
// into a network namespace of its own with two veth pairs, so that which
// interface a datagram used is under the test's control.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ntp_netns.h"
#include "platform/udp_socket.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::platform::udp_socket_options_test {
namespace {

using namespace std::chrono_literals;

const IPAddress kLoopback = IPAddress::V4(127, 0, 0, 1);
const IPAddress kGroup = IPAddress::V4(224, 0, 0, 251);
constexpr std::uint16_t kGroupPort = 5353;

std::unique_ptr<UdpSocket> BindOrFail(UdpNetwork& network, const UdpSocketOptions& options) {
  auto socket = network.Bind(options);
  EXPECT_TRUE(socket.ok()) << socket.error();
  return socket.ok() ? std::move(*socket) : nullptr;
}

// The host's sockets on loopback (false) and the in-memory fabric (true).
class SharedPort : public ::testing::TestWithParam<bool> {
 protected:
  UdpNetwork& Network() {
    if (!GetParam()) return HostUdpNetwork();
    if (!host_) host_ = fabric_.Host(kLoopback);
    return *host_;
  }
  MemoryUdpFabric fabric_;
  std::unique_ptr<UdpNetwork> host_;
};

TEST_P(SharedPort, OnlySocketsThatAllAskForReuseShareAPort) {
  auto first = BindOrFail(Network(), {.reuse_address = true});
  ASSERT_TRUE(first);
  const std::uint16_t shared = first->LocalPort();
  auto second = Network().Bind({.port = shared, .reuse_address = true});
  EXPECT_TRUE(second.ok()) << second.error();
  auto refused = Network().Bind({.port = shared});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "bind: address already in use");

  // A port held without reuse stays its holder's alone.
  auto sole = BindOrFail(Network(), {});
  ASSERT_TRUE(sole);
  auto joiner = Network().Bind({.port = sole->LocalPort(), .reuse_address = true});
  ASSERT_FALSE(joiner.ok());
  EXPECT_EQ(joiner.error(), "bind: address already in use");
}

TEST_P(SharedPort, JumboDatagramArrivesWhole) {
  auto receiver = BindOrFail(Network(), {});
  auto sender = BindOrFail(Network(), {});
  ASSERT_TRUE(receiver && sender);
  std::vector<std::uint8_t> payload(kMaxJumboDatagram);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(sender->SendTo(payload, {kLoopback, receiver->LocalPort(), {}}).ok());
  std::vector<std::uint8_t> data(kMaxJumboDatagram);
  auto got = receiver->Receive(data, {});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size, payload.size());
  EXPECT_EQ(data, payload);
}

INSTANTIATE_TEST_SUITE_P(Both, SharedPort, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Memory" : "Posix"; });

TEST(UdpSocketOptions, AnUnknownInterfaceFailsTheBindAndTheJoin) {
  auto bound = HostUdpNetwork().Bind({.multicast_interface = "vk-none0"});
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), kNoSuchDevice);
  auto socket = BindOrFail(HostUdpNetwork(), {});
  ASSERT_TRUE(socket);
  const auto joined = socket->JoinMulticastOn(kGroup, "vk-none0");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), kNoSuchDevice);
}

// The payload of the next datagram within the deadline; none when none came.
std::optional<std::string> NextPayload(UdpSocket& socket, std::chrono::steady_clock::time_point deadline) {
  std::array<std::uint8_t, 64> buffer{};
  std::array<IncomingDatagram, 1> batch{IncomingDatagram{.data = buffer}};
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = socket.ReceiveBatch(batch, ReceiveWait::kNone);
    if (!n.ok()) return std::nullopt;
    if (*n == 1) return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(batch[0].size));
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Runs `body` on a thread inside a fresh network namespace with veth pairs
// a0-a1 (10.61.1.1/24 on a0) and b0-b1 (10.61.2.1/24 on b0), all up;
// false when the namespace or its links could not be made.
bool InTwoLinkNamespace(const std::function<void()>& body) {
  bool made = false;
  std::thread([&] {
    if (!ntp::testing::EnterOwnNetworkNamespace()) return;
    // A child started from this thread runs in its namespace.
    const char* setup =
        "ip link add a0 type veth peer name a1 && ip link add b0 type veth peer name b1 && "
        "ip addr add 10.61.1.1/24 dev a0 && ip addr add 10.61.2.1/24 dev b0 && "
        "for l in a0 a1 b0 b1; do ip link set $l up || exit 1; done";
    made = std::system(setup) == 0;
    if (made) body();
  }).join();
  return made;
}

TEST(UdpSocketOptions, JoinsOnANamedInterfaceHearOnlyThatInterfaceAndShareThePort) {
  const bool ran = InTwoLinkNamespace([] {
    UdpNetwork& network = HostUdpNetwork();
    const UdpSocketOptions shared{.port = kGroupPort, .reuse_address = true};
    auto on_a = BindOrFail(network, shared);
    auto also_on_a = BindOrFail(network, shared);
    auto on_b = BindOrFail(network, shared);
    auto via_a = BindOrFail(network, {.multicast_interface = "a0"});
    auto via_b = BindOrFail(network, {.multicast_interface = "b0"});
    ASSERT_TRUE(on_a && also_on_a && on_b && via_a && via_b);
    ASSERT_TRUE(on_a->JoinMulticastOn(kGroup, "a0").ok());
    ASSERT_TRUE(also_on_a->JoinMulticastOn(kGroup, "a0").ok());
    ASSERT_TRUE(on_b->JoinMulticastOn(kGroup, "b0").ok());

    const std::string to_b = "by b0", to_a = "by a0";
    ASSERT_TRUE(via_b->SendTo({reinterpret_cast<const std::uint8_t*>(to_b.data()), to_b.size()},
                              {kGroup, kGroupPort, {}}).ok());
    ASSERT_TRUE(via_a->SendTo({reinterpret_cast<const std::uint8_t*>(to_a.data()), to_a.size()},
                              {kGroup, kGroupPort, {}}).ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    EXPECT_EQ(NextPayload(*on_b, deadline), to_b);
    // Sent first, b0's datagram would come first to a socket that heard it.
    EXPECT_EQ(NextPayload(*on_a, deadline), to_a);
    EXPECT_EQ(NextPayload(*also_on_a, deadline), to_a);
  });
  if (!ran) GTEST_SKIP() << "needs CAP_SYS_ADMIN and ip(8) for a network namespace with veth links";
}

}  // namespace
}  // namespace velkarin::platform::udp_socket_options_test
