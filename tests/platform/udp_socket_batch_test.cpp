/*
 * Sends batches of numbered two-byte datagrams and checks how many went out, which one failed and
 * why, and what each receiver then reads. The parameterized tests bind two receivers and a sender,
 * build a plan from the receivers' ports, send it, and read back as many datagrams as are due, so
 * that a gap or a swap shows in the first bytes. They hold the host's sockets and the in-memory
 * fabric to the same counts and error texts. The later tests use one of the two for cases made
 * there, such as a kernel refusal or a refused address.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "platform/udp_socket.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::platform {
namespace {

// Also the address of the fabric's host, so the same destinations work on both networks.
const IPAddress kBatchLoopback = IPAddress::V4(127, 0, 0, 1);

// Batch sends over each network: the host's sockets on loopback (true) and
// the in-memory fabric (false).
class BatchNetworks : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      network_ = &HostUdpNetwork();
    } else {
      // The fabric hands over an owned network, which host_ keeps alive; network_ is a plain
      // pointer in both cases.
      host_ = fabric_.Host(kBatchLoopback);
      network_ = host_.get();
    }
  }
  std::unique_ptr<UdpSocket> Bind(UdpSocketOptions options = {}) {
    auto socket = network_->Bind(options);
    EXPECT_TRUE(socket.ok()) << socket.error();
    return std::move(socket).value();
  }
  // The first bytes of the next `count` datagrams the socket receives.
  static std::vector<std::uint8_t> FirstBytes(UdpSocket& socket, std::size_t count) {
    std::vector<std::uint8_t> out, data(kMaxDatagram);
    for (std::size_t i = 0; i < count; ++i) {
      auto got = socket.Receive(data, {});
      EXPECT_TRUE(got.ok()) << got.error();
      // Stopping early leaves the result short, so the caller's comparison fails as well.
      if (!got.ok()) break;
      EXPECT_EQ(got->size, 2u);
      out.push_back(data[0]);
    }
    return out;
  }

  // Declared before host_, so it is destroyed after the network made from it.
  MemoryUdpFabric fabric_;
  std::unique_ptr<UdpNetwork> host_;
  UdpNetwork* network_ = nullptr;
};

// Datagram i carries {i, i} and goes to receiver i % 2, unless it is listed
// in `bad`, when it goes to the given address instead.
struct BatchPlan {
  // The datagrams are built on these arrays, so keep both together and do not resize this one
  // afterwards.
  std::vector<std::array<std::uint8_t, 2>> bytes;
  std::vector<OutgoingDatagram> datagrams;
};

BatchPlan MakeBatchPlan(std::size_t count, const UdpAddress& even, const UdpAddress& odd,
                        const std::vector<std::pair<std::size_t, UdpAddress>>& bad = {}) {
  BatchPlan plan;
  // Sized before the loop, so that no growth moves a payload after a datagram was built on it.
  plan.bytes.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The index wraps at 256: datagram 256 would carry {0, 0}. The tests cast their expected
    // values the same way, so longer batches still compare equal.
    plan.bytes[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)};
    plan.datagrams.push_back({plan.bytes[i], i % 2 == 0 ? even : odd, {}});
  }
  // Only the address is replaced, so a redirected datagram keeps its number. Each index must be
  // below count, as nothing checks it here.
  for (const auto& [index, to] : bad) plan.datagrams[index].to = to;
  return plan;
}

TEST_P(BatchNetworks, BatchBeyondOneSystemCallArrivesInOrderAtEachDestination) {
  auto even = Bind();
  auto odd = Bind();
  auto sender = Bind();
  // With L for kSendBatchLimit, 2L + 9 datagrams fill two batches and leave a short third. The
  // indexes run from 0 to 2L + 8, so the even receiver is due L + 5 and the odd one L + 4.
  const std::size_t count = 2 * kSendBatchLimit + 9;
  auto plan = MakeBatchPlan(count, {kBatchLoopback, even->LocalPort(), {}}, {kBatchLoopback, odd->LocalPort(), {}});
  const BatchSendResult result = sender->SendBatch(plan.datagrams);
  EXPECT_EQ(result.sent, count);
  EXPECT_TRUE(result.error.ok()) << result.error.error();
  std::vector<std::uint8_t> want_even, want_odd;
  for (std::size_t i = 0; i < count; ++i) (i % 2 == 0 ? want_even : want_odd).push_back(static_cast<std::uint8_t>(i));
  // Order is checked within each receiver; the test says nothing of the order between the two.
  EXPECT_EQ(FirstBytes(*even, want_even.size()), want_even);
  EXPECT_EQ(FirstBytes(*odd, want_odd.size()), want_odd);
}

// A datagram the socket cannot send stops the batch there; SendEach names
// it and sends the rest in order.
TEST_P(BatchNetworks, FailureInTheMiddleStopsTheBatchAndSendEachGoesOnPastIt) {
  auto even = Bind();
  auto odd = Bind();
  auto sender = Bind();
  const UdpAddress to_even{kBatchLoopback, even->LocalPort(), {}};
  const UdpAddress to_odd{kBatchLoopback, odd->LocalPort(), {}};
  // An IPv6 destination on an IPv4 socket, which both networks must refuse with the same text.
  const UdpAddress v6{*IPAddress::Parse("::1"), even->LocalPort(), {}};
  struct Case {
    std::string name;
    // In ascending order: front() has to be the first failure, and the list is compared with the
    // failures in the order they are reported.
    std::vector<std::size_t> bad;
  };
  const std::vector<Case> cases = {
      {"first", {0}},
      {"middle of the first call", {5}},
      {"after a full call", {kSendBatchLimit}},
      {"two in a row and the last", {7, 8, kSendBatchLimit + 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With L for the limit, index L is the first datagram after a full batch and L + 19 is the
    // last of all.
    const std::size_t count = kSendBatchLimit + 20;
    std::vector<std::pair<std::size_t, UdpAddress>> bad;
    for (std::size_t i : c.bad) bad.emplace_back(i, v6);
    auto plan = MakeBatchPlan(count, to_even, to_odd, bad);

    const BatchSendResult first = sender->SendBatch(plan.datagrams);
    // The count sent is also the index of the datagram that failed, since everything before it
    // went out.
    EXPECT_EQ(first.sent, c.bad.front());
    EXPECT_EQ(first.error.error(), "sendto: address family not supported by protocol");

    std::vector<std::size_t> failed;
    // Starts at the datagram that just failed, so it is tried and reported again. Indexes count
    // from the start of the subspan: with 5 bad, first.sent is 5 and the callback gets 0, which
    // becomes 5 again.
    const std::size_t went = SendEach(*sender, std::span(plan.datagrams).subspan(first.sent),
                                      [&](std::size_t index, std::string_view error) {
                                        failed.push_back(index + first.sent);
                                        EXPECT_EQ(error, "sendto: address family not supported by protocol");
                                      });
    EXPECT_EQ(failed, c.bad);
    // In the last case 7 went out first and 3 are bad, so SendEach must send the other L + 10 of L
    // + 20.
    EXPECT_EQ(first.sent + went + c.bad.size(), count);

    std::vector<std::uint8_t> want_even, want_odd;
    for (std::size_t i = 0; i < count; ++i) {
      if (std::find(c.bad.begin(), c.bad.end(), i) != c.bad.end()) continue;
      (i % 2 == 0 ? want_even : want_odd).push_back(static_cast<std::uint8_t>(i));
    }
    // The sockets serve every case, so each datagram due must be read here; one left over would
    // turn up in the next case.
    EXPECT_EQ(FirstBytes(*even, want_even.size()), want_even);
    EXPECT_EQ(FirstBytes(*odd, want_odd.size()), want_odd);
  }
}

TEST_P(BatchNetworks, EmptyBatchSendsNothing) {
  auto sender = Bind();
  const BatchSendResult result = sender->SendBatch({});
  EXPECT_EQ(result.sent, 0u);
  EXPECT_TRUE(result.error.ok());
}

INSTANTIATE_TEST_SUITE_P(HostAndMemory, BatchNetworks, ::testing::Bool());

// The kernel refuses port 0 in the middle of one sendmmsg call: it reports
// a short count, and the next call fails on that datagram.
TEST(PosixUdpBatch, KernelRefusalMidCallIsAShortCountThenTheError) {
  auto receiver = HostUdpNetwork().Bind({});
  auto sender = HostUdpNetwork().Bind({});
  ASSERT_TRUE(receiver.ok() && sender.ok());
  const UdpAddress to{kBatchLoopback, (*receiver)->LocalPort(), {}};
  // Datagrams 0 to 3 are good and number 4 has port 0, so the batch must report 4 sent although
  // six come after.
  auto plan = MakeBatchPlan(10, to, to, {{4, UdpAddress{kBatchLoopback, 0, {}}}});
  const BatchSendResult result = (*sender)->SendBatch(plan.datagrams);
  EXPECT_EQ(result.sent, 4u);
  EXPECT_EQ(result.error.error(), "sendto: invalid argument");
  std::vector<std::size_t> failed;
  // Sends the whole plan again from its start, so the callback's index needs no offset here and 9
  // of 10 go out.
  EXPECT_EQ(SendEach(**sender, plan.datagrams, [&](std::size_t i, std::string_view) { failed.push_back(i); }), 9u);
  EXPECT_EQ(failed, std::vector<std::size_t>{4});
}

// Each datagram of a batch leaves from its own chosen source address.
TEST(PosixUdpBatch, EachDatagramLeavesFromItsOwnSource) {
  auto receiver = HostUdpNetwork().Bind({.packet_info = true});
  auto sender = HostUdpNetwork().Bind({});
  ASSERT_TRUE(receiver.ok() && sender.ok());
  const UdpAddress to{kBatchLoopback, (*receiver)->LocalPort(), {}};
  const std::vector<IPAddress> sources = {IPAddress::V4(127, 0, 0, 2), IPAddress::V4(127, 0, 0, 3), IPAddress{},
                                          IPAddress::V4(127, 0, 0, 2)};
  // The payloads are all alike, so the sources are matched by arrival order alone.
  const std::array<std::uint8_t, 1> byte{7};
  std::vector<OutgoingDatagram> batch;
  for (const auto& source : sources) batch.push_back({byte, to, {source, 0}});
  ASSERT_EQ((*sender)->SendBatch(batch).sent, sources.size());
  std::vector<std::uint8_t> data(kMaxDatagram), control(256);
  for (const auto& source : sources) {
    auto got = (*receiver)->Receive(data, control);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->source.ip, source.Empty() ? kBatchLoopback : source);
  }
}

TEST(MemoryUdpBatch, RefusedDestinationFailsWithItsTextAndTheRestArrive) {
  MemoryUdpFabric fabric;
  auto network = fabric.Host(kBatchLoopback);
  auto receiver = network->Bind({});
  auto sender = network->Bind({});
  ASSERT_TRUE(receiver.ok() && sender.ok());
  const IPAddress refused = IPAddress::V4(10, 9, 9, 9);
  fabric.FailSendsTo(refused, "sendto: network is unreachable");
  const UdpAddress to{kBatchLoopback, (*receiver)->LocalPort(), {}};
  auto plan = MakeBatchPlan(6, to, to, {{2, UdpAddress{refused, 319, {}}}});
  std::vector<std::string> errors;
  EXPECT_EQ(SendEach(**sender, plan.datagrams, [&](std::size_t i, std::string_view e) {
              errors.push_back(std::to_string(i) + " " + std::string(e));
            }),
            5u);
  EXPECT_EQ(errors, std::vector<std::string>{"2 sendto: network is unreachable"});
  const auto sent = fabric.Sent();
  ASSERT_EQ(sent.size(), 5u);
  // Datagram 2 was refused and is not recorded, so the third entry is datagram 3.
  EXPECT_EQ(sent[2].data[0], 3);
  fabric.FailSendsTo(refused, "");
  // The same sender now reaches the address that refused it. No host was made there, and the send
  // still succeeds: UDP does not tell a sender that nobody listens.
  EXPECT_TRUE((*sender)->SendTo(plan.bytes[2], {refused, 319, {}}, {}).ok());
}

}  // namespace
}  // namespace velkarin::platform
