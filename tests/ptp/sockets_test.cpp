/*
 * Runs the PTP sockets against an in-memory network and checks the helpers that stamp and address
 * their messages. In the socket tests a datagram is injected into the fabric, the reader task
 * started by RunSocket stamps it and puts it into the queue, and the test takes it out there.
 * Setting up a socket binds and joins its groups at once, but nothing reaches the queue before
 * RunSocket. Reader tasks end through the shared stop source, and what they report is read from
 * the captured log. The remaining tests call the helpers directly with fixed clock readings, modes
 * and addresses.
 */
#include "ptp/sockets/ptp_socket.h"

#include <gtest/gtest.h>

#include <vector>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/udp_socket_memory.h"
#include "ptp_test_support.h"

namespace velkarin::ptp {
namespace {

using platform::IPAddress;
using platform::MemoryUdpFabric;
using platform::UdpAddress;
using testing::ExitCalled;
using testing::ExitTrap;
using testing::LogCapture;

const IPAddress kHost = IPAddress::V4(192, 0, 2, 10);
const UdpAddress kPeer{IPAddress::V4(192, 0, 2, 1), 319, {}};

class SocketTest : public ::testing::Test {
 protected:
  // Each call of this clock gives a value one nanosecond later, so no two readings are equal. The
  // counter is atomic because the reader task asks for the time from its own thread. The lambda
  // refers to the fixture, which outlives the sockets that tests keep as locals.
  SocketEnvironment Env() {
    return {host_.get(), [this] { return base::WallTime::FromUnixNanos(stamp_.fetch_add(1)); }};
  }
  // Used for the event port as well as the general one, despite the name of the factory.
  std::unique_ptr<PTPSocket> Make(std::uint16_t port, bool multicast = true, bool peer_delay = true) {
    return PTPSocket::NewGeneralSocket(port, done_.get_token(), &queue_, multicast, peer_delay, Env());
  }

  MemoryUdpFabric fabric_;
  // Made from fabric_, so it has to stay declared after it.
  std::unique_ptr<platform::UdpNetwork> host_ = fabric_.Host(kHost);
  std::atomic<std::int64_t> stamp_{1000};
  std::stop_source done_;
  MessageDataQueue queue_{20};
  LogCapture logs_;
};

TEST_F(SocketTest, SetUpLogsItsFourLinesInOrder) {
  auto socket = Make(kEventPort);
  EXPECT_EQ(logs_.Of("PTP/UDPSocket/Event"),
            (std::vector<std::string>{"I setting up...", "I Successfully bound UDP unicast udp_socket on port 319",
                                      "I Successfully joined multicast group 224.0.1.129",
                                      "I Successfully joined peer delay multicast group 224.0.0.107"}));
  auto general = Make(kGeneralPort, true, false);
  // Without the peer delay group its join line is missing, which leaves three of the four.
  EXPECT_EQ(logs_.Of("PTP/UDPSocket/General").size(), 3u);
  EXPECT_EQ(SocketLoggerName(1234), "PTP/UDPSocket/Unknown");
}

TEST_F(SocketTest, DeliversDatagramsWithTimeAndPortAndDropsEmptyOnes) {
  auto socket = Make(kEventPort);
  socket->RunSocket();
  // The empty datagram goes in first. Once the second has come through the queue the reader has
  // already dealt with the empty one, so the size check at the end needs no waiting.
  ASSERT_TRUE(fabric_.Inject(kPeer, {kHost, kEventPort, {}}, {}));
  ASSERT_TRUE(fabric_.Inject(kPeer, {kPTPMulticastGroup, kEventPort, {}}, std::vector<std::uint8_t>{1, 2, 3}));
  auto got = queue_.Receive(done_.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DataBuffer.Data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(got->DataBuffer.BytesRead, 3u);
  EXPECT_EQ(got->Port, kEventPort);
  EXPECT_EQ(got->MsgQueue, 0);
  EXPECT_EQ(got->CMsgData.ExtTSSource, -1);
  EXPECT_FALSE(got->CMsgData.AppTimestamp.IsZero());
  ASSERT_TRUE(got->SourceIPAddr.has_value());
  EXPECT_EQ(*got->SourceIPAddr, kPeer);
  EXPECT_EQ(queue_.Size(), 0u);  // the empty datagram was not handed on
}

// A multicast handed back to this host would reach the agent's own socket
// before the frame leaves; the port's own sends are not read back.
TEST_F(SocketTest, OwnMulticastDoesNotComeBack) {
  auto socket = Make(kGeneralPort, true, false);
  socket->RunSocket();
  socket->WriteMessage(std::vector<std::uint8_t>{7}, {kPTPMulticastGroup, kGeneralPort, {}});
  // Sent after the port's own multicast, so a copy handed back would be first in the queue and the
  // test would read 7 instead of 8.
  fabric_.Inject(kPeer, {kPTPMulticastGroup, kGeneralPort, {}}, std::vector<std::uint8_t>{8});
  auto got = queue_.Receive(done_.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DataBuffer.Data, std::vector<std::uint8_t>{8});
  EXPECT_EQ(got->SourceIPAddr->ip, kPeer.ip);
}

// In steady state every datagram is read into a buffer that an earlier,
// finished one gave back; one kept by its port meanwhile keeps its bytes.
TEST_F(SocketTest, DatagramsReuseTheBuffersOfFinishedOnes) {
  auto socket = Make(kEventPort, false, false);
  socket->RunSocket();
  auto next = [&](std::uint8_t n) {
    EXPECT_TRUE(fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>(44, n)));
    auto got = queue_.Receive(done_.get_token());
    EXPECT_TRUE(got.has_value());
    return got.value_or(MessageData{});
  };
  // Held until the end of the test, so its buffer must not be given out again: the last check
  // would then find later bytes in it.
  const MessageData kept = next(200);
  for (int i = 0; i < 4; ++i) next(static_cast<std::uint8_t>(i));  // warm-up
  const std::size_t made = socket->Buffers().Made();
  for (int i = 0; i < 1000; ++i) {
    // Goes out of scope at the end of each turn, which gives its buffer back before the next
    // datagram is read. Neighbouring datagrams differ in their bytes, so old contents would be
    // noticed.
    const MessageData got = next(static_cast<std::uint8_t>(i));
    ASSERT_EQ(got.DataBuffer.Data, std::vector<std::uint8_t>(44, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(socket->Buffers().Made(), made) << "buffers made after the warm-up";
  EXPECT_EQ(kept.DataBuffer.Data, std::vector<std::uint8_t>(44, 200));
}

TEST_F(SocketTest, DoneEndsTheTaskWhileItWaitsForADatagram) {
  auto socket = Make(kEventPort);
  socket->RunSocket();
  // Gives the task time to enter its wait, so that the stop has to wake it there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  done_.request_stop();
  EXPECT_TRUE(logs_.WaitFor("PTP/UDPSocket/Event I UDPSocket loop existing"));
}

TEST_F(SocketTest, DoneEndsTheTaskWhileItWaitsForTheQueue) {
  // Holds a single message and is declared before the socket that uses it. The first of three
  // datagrams fills it, and the task then has to wait with the second until the stop request frees
  // it.
  MessageDataQueue small(1);
  auto socket = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &small, false, false, Env());
  socket->RunSocket();
  for (int i = 0; i < 3; ++i) fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>{1});
  while (small.Size() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done_.request_stop();
  EXPECT_TRUE(logs_.WaitFor("PTP/UDPSocket/Event I UDPSocket loop existing"));
}

TEST_F(SocketTest, OverlongDatagramIsLoggedAndTheTaskGoesOn) {
  auto socket = Make(kEventPort);
  socket->RunSocket();
  // One byte too long for the reader. The short datagram after it shows that the error costs only
  // that one message and does not end the loop.
  fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>(1501, 1));
  fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>{2});
  auto got = queue_.Receive(done_.get_token());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DataBuffer.Data, std::vector<std::uint8_t>{2});
  EXPECT_EQ(logs_.Count("PTP/UDPSocket/Event E UDPSocket error: message too long"), 1u);
}

TEST_F(SocketTest, FailedBindOrJoinEndsTheProcess) {
  // Turns an exit of the process into an ExitCalled exception, so the test can check the status
  // and carry on.
  ExitTrap trap;
  auto first = Make(kEventPort);
  try {
    // The first socket still holds the port, so this bind fails.
    Make(kEventPort);
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, -1);
  }
  EXPECT_EQ(logs_.Count("PTP/UDPSocket/Event E Unable to create UDP unicast udp_socket on port 319"), 1u);
  fabric_.FailJoins("setsockopt: no such device");
  try {
    // Uses the general port because the event port is still taken. The bind succeeds and the
    // set-up gets as far as the failing join.
    Make(kGeneralPort);
    FAIL() << "no exit";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, -1);
  }
  EXPECT_EQ(logs_.Count("PTP/UDPSocket/General E Unable to join multicast group 224.0.1.129. Error: "
                        "setsockopt: no such device"),
            1u);
}

// A socket of one interface names it on every datagram; a global socket
// sharing its port tells where each datagram came in and was sent to.
TEST_F(SocketTest, AnInterfaceSocketNamesItsInterfaceOnEveryDatagram) {
  const platform::NetInterface eth1{.name = "eth1", .index = 3};
  auto global = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, true, false, Env(), true);
  auto bound = PTPSocket::NewInterfaceSocket(kEventPort, eth1, done_.get_token(), &queue_, true, Env());
  ASSERT_TRUE(bound.ok()) << bound.error();
  // The global socket was made without peer delay, so the one join line comes from the interface's
  // socket.
  EXPECT_EQ(logs_.Count("PTP/UDPSocket/Event I Successfully joined peer delay multicast group 224.0.0.107"), 1u);
  global->RunSocket();
  ASSERT_TRUE(fabric_.Inject(kPeer, {kPTPMulticastGroup, kEventPort, {}}, std::vector<std::uint8_t>{1}));
  std::optional<MessageData> from_global, from_bound;
  for (int i = 0; i < 2; ++i) {
    // The datagram was injected while only the global reader ran. The interface socket's own copy
    // waits in that socket until its reader starts here, so the queue first gives the global one.
    if (i == 1) (*bound)->RunSocket();  // one reader at a time: the order is known
    auto got = queue_.Receive(done_.get_token());
    ASSERT_TRUE(got.has_value());
    (got->CMsgData.IfaceSpecificSocket ? from_bound : from_global) = std::move(got);
  }
  ASSERT_TRUE(from_global && from_bound);
  EXPECT_EQ(from_bound->CMsgData.Ifname, "eth1");
  EXPECT_EQ(from_bound->CMsgData.IfIndex, 3u);
  EXPECT_EQ(from_bound->Port, kEventPort);
  EXPECT_EQ(from_global->CMsgData.Ifname, "");
  ASSERT_TRUE(from_global->IPv4Header.has_value());
  EXPECT_EQ(from_global->IPv4Header->Dst, kPTPMulticastGroup);
  EXPECT_EQ(from_global->IPv4Header->Src, kPeer.ip);
}

// An interface's socket that cannot be made is reported, and the process
// goes on (its source then runs on the global sockets).
TEST_F(SocketTest, AnInterfaceSocketThatCannotBeMadeIsReportedNotFatal) {
  // A process exit would surface here as an exception and fail the test.
  ExitTrap trap;
  const platform::NetInterface eth1{.name = "eth1", .index = 3};
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string error;
  } cases[] = {
      {"bind", [&] { fabric_.FailBinds("bind: address already in use"); },
       "Unable to create UDP unicast udp_socket on port 320: bind: address already in use"},
      {"join", [&] { fabric_.FailJoins("setsockopt: no such device"); },
       "Unable to join multicast group 224.0.1.129. Error: setsockopt: no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    auto made = PTPSocket::NewInterfaceSocket(kGeneralPort, eth1, done_.get_token(), &queue_, false, Env());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
    // The bind reason is in the returned error but not in the logged text, so it is cut off at ":
    // bind". The join error has no such part: find gives npos and substr keeps the whole string.
    EXPECT_EQ(logs_.Count("PTP/UDPSocket/General E " + c.error.substr(0, c.error.find(": bind"))), 1u);
    // Both faults are cleared after each case, or the failing bind would keep the next case from
    // reaching its join.
    fabric_.FailBinds("");
    fabric_.FailJoins("");
  }
}

// The in-memory network reports no transmit stamps: a marked send waits
// for one that never comes, and is counted lost, once, for its sender, when
// the reader forgets it after TransmitRecords::kForgetAfter, even with no
// other traffic to wake the reader.
TEST_F(SocketTest, AStampThatNeverComesIsCountedOnceForItsSender) {
  auto socket = Make(kEventPort, false, false);
  socket->RunSocket();
  // A datagram first, so that the reader is back to waiting with nothing
  // awaited (no time-out) when the marked send files its record.
  ASSERT_TRUE(fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(queue_.Receive(done_.get_token()).has_value());
  const auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Read before the send, so the measured time cannot come out shorter than the real wait and the
  // lower bound below holds.
  const auto sent_at = std::chrono::steady_clock::now();
  socket->WriteMarkedMessage(std::vector<std::uint8_t>(44, 0x10), kPeer, lost);
  // Only limits how long a failing run takes; the loop ends as soon as the loss is counted.
  const auto deadline = sent_at + 10 * TransmitRecords::kForgetAfter;
  while (lost->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto counted_after = std::chrono::steady_clock::now() - sent_at;
  ASSERT_EQ(lost->load(), 1u) << "not counted within "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(counted_after).count() << " ms";
  EXPECT_GE(counted_after, TransmitRecords::kForgetAfter);
  // One more turn of the reader counts nothing again.
  ASSERT_TRUE(fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(queue_.Receive(done_.get_token()).has_value());
  EXPECT_EQ(lost->load(), 1u);
  // The socket keeps a total of its own beside the sender's counter, and both must count the loss
  // once.
  EXPECT_EQ(socket->LostTransmitStamps(), 1u);
}

TEST_F(SocketTest, DatagramLeftWaitingIsStampedWithItsArrival) {
  // The kernel stamped it at real time 1000 s; it is read 20 ms later.
  const std::int64_t arrival = 1'000'000'000'000;
  // The first clock supplies the time that is reported, the second is real time and serves only to
  // measure the wait. They may be far apart, here 5000 s and 1000.02 s, because only a difference
  // of real times is used.
  SocketEnvironment env{host_.get(), [] { return base::WallTime::FromUnixNanos(5'000'000'000'000); },
                        [] { return std::int64_t{1'000'020'000'000}; }};
  auto socket = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, false, false, env);
  socket->RunSocket();
  fabric_.Inject(kPeer, {kHost, kEventPort, {}}, std::vector<std::uint8_t>{1}, arrival);
  auto got = queue_.Receive(done_.get_token());
  ASSERT_TRUE(got.has_value());
  // The wait is 1000.02 s - 1000 s = 20 ms, so the stamp is 5000 s less 20 ms.
  EXPECT_EQ(got->CMsgData.AppTimestamp.UnixNanos(), 5'000'000'000'000 - 20'000'000);
}

// Real-time readings in the order they are asked for; each precise reading
// is counted so the test sees how often the pair was taken.
TEST(ArrivalTime, APreemptedClockReadingIsTakenAgainAndTheBracketsMidpointUsed) {
  // Every attempt preempted, the fourth least: brackets of these widths.
  std::vector<std::int64_t> always;
  // Needs one width for each attempt: a missing entry would be zero and so the narrowest bracket
  // of all.
  const std::int64_t widths[kClockReadAttempts] = {50'000, 40'000, 30'000, 20'000, 25'000, 35'000, 45'000, 55'000};
  // Attempt i reads real time at i * 100,000 ns and again one width later. Attempt 3 is the
  // narrowest, from 300,000 to 320,000, and its midpoint is the 310,000 expected below.
  for (int i = 0; i < kClockReadAttempts; ++i) always.insert(always.end(), {i * 100'000, i * 100'000 + widths[i]});
  // Brackets of 400, 600 and 100 ns are accepted at once, those of 20,000 ns and more are tried
  // again, and so is one that runs backwards. The result is the midpoint, as in (1,000 + 1,400) /
  // 2 = 1,200.
  const struct {
    const char* name;
    std::vector<std::int64_t> realtime;
    int precise_reads;
    std::int64_t realtime_used;
  } cases[] = {
      {"clean first read", {1'000, 1'400}, 1, 1'200},
      {"preempted, then clean", {1'000, 61'000, 70'000, 70'600}, 2, 70'300},
      {"always preempted: the narrowest", always, kClockReadAttempts, 310'000},
      {"a step back, then clean", {5'000, 1'000, 2'000, 2'100}, 2, 2'050},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    int reads = 0;
    const auto readings = ReadClocksTogether(
        [&] {
          ++reads;
          return base::WallTime::FromUnixNanos(reads);
        },
        [&] { return c.realtime.at(next++); });
    // One precise reading is taken per attempt, between two real-time ones, so this count is the
    // number of attempts.
    EXPECT_EQ(reads, c.precise_reads) << c.name;
    EXPECT_EQ(readings.realtime_ns, c.realtime_used) << c.name;
  }
}

TEST(ArrivalTime, OnlyAPlausibleWaitIsSubtracted) {
  const auto read_at = base::WallTime::FromUnixNanos(10'000'000'000);
  EXPECT_EQ(ArrivalTime(read_at, std::nullopt, 5), read_at);
  // The stamp is 100 and real time at the read is 350, so the datagram waited 250 ns.
  EXPECT_EQ(ArrivalTime(read_at, 100, 350).UnixNanos(), 10'000'000'000 - 250);
  EXPECT_EQ(ArrivalTime(read_at, 100, 100), read_at);
  EXPECT_EQ(ArrivalTime(read_at, 500, 100), read_at);                          // stamp after the read: a step
  EXPECT_EQ(ArrivalTime(read_at, 0, 1'000'000'001), read_at);                 // over a second
  // The true difference does not fit in 64 signed bits, so the range has to be checked without
  // relying on a plain subtraction.
  EXPECT_EQ(ArrivalTime(read_at, INT64_MIN, INT64_MAX), read_at);            // no overflow
  // A wait of exactly one second is still subtracted; one nanosecond more, as above, is not.
  EXPECT_EQ(ArrivalTime(read_at, 0, 1'000'000'000).UnixNanos(), 9'000'000'000);
}

TEST(Destinations, ModesTable) {
  struct Row {
    int mode;
    std::string address, zone;
    std::string event, general, error;
    bool unicast;
  };
  // Modes 1 and 4 use fixed multicast groups and need no address, 2 and 3 send to the given host,
  // and other numbers such as 5 are refused. A zone becomes part of the printed address.
  const std::vector<Row> rows = {
      {1, "", "", "224.0.1.129:319", "224.0.1.129:320", "", false},
      {2, "10.0.0.1", "", "10.0.0.1:319", "10.0.0.1:320", "", true},
      {3, "10.0.0.1", "", "10.0.0.1:319", "10.0.0.1:320", "", true},
      {2, "fe80::1", "eth0", "[fe80::1%eth0]:319", "[fe80::1%eth0]:320", "", true},
      {4, "", "", "224.0.0.107:319", "224.0.0.107:320", "", false},
      {5, "10.0.0.1", "", "", "", "Mode is unknown: invalid", false},
      {2, "no-such-host.invalid", "", "", "", "Could not set destination address: lookup no-such-host.invalid: no such host",
       false},
  };
  for (const auto& r : rows) {
    Destinations d;
    auto unicast = d.Set(r.mode, r.address, r.zone);
    if (!r.error.empty()) {
      ASSERT_FALSE(unicast.ok()) << r.mode;
      EXPECT_EQ(unicast.error(), r.error);
      // After a failure the event destination is still unset, so a caller does not find half a
      // result.
      EXPECT_EQ(d.Event.port, 0);
      continue;
    }
    ASSERT_TRUE(unicast.ok()) << unicast.error();
    EXPECT_EQ(*unicast, r.unicast);
    EXPECT_EQ(d.Event.String(), r.event);
    EXPECT_EQ(d.General.String(), r.general);
    EXPECT_EQ(d.Event.zone, r.zone);
  }
}

TEST(Message, SourceIPPrefersTheIPHeaderOnlyForLoopback) {
  Message m;
  EXPECT_FALSE(m.GetSrcNetIP().has_value());
  m.Data.SourceIPAddr = UdpAddress{IPAddress::V4(127, 0, 0, 1), 319, {}};
  // Without an IP header the loopback address is all there is, so it is returned as it stands.
  EXPECT_EQ(*m.GetSrcNetIP(), IPAddress::V4(127, 0, 0, 1));
  m.Data.IPv4Header = IPHeader{IPAddress::V4(10, 0, 0, 7), {}};
  // The header's source now replaces the loopback address. With a source that is not loopback, as
  // in the next step, the same header is passed over.
  EXPECT_EQ(*m.GetSrcNetIP(), IPAddress::V4(10, 0, 0, 7));
  m.Data.SourceIPAddr = UdpAddress{IPAddress::V4(10, 0, 0, 1), 319, {}};
  EXPECT_EQ(*m.GetSrcNetIP(), IPAddress::V4(10, 0, 0, 1));
}

TEST(DSCP, CodePoints) {
  EXPECT_EQ(DSCPCodePoint("ef"), 46);
  EXPECT_EQ(DSCPCodePoint("cs7"), 56);
  EXPECT_EQ(DSCPCodePoint("default"), 0);
  // Names are matched by case. An unknown name gives no value, which keeps it apart from
  // "default", whose code point is 0.
  EXPECT_FALSE(DSCPCodePoint("EF").has_value());
}

}  // namespace
}  // namespace velkarin::ptp
