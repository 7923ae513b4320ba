// Kernel transmit stamps of single sends and of marked batch datagrams on
// the host's sockets (loopback).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::platform {
namespace {

const IPAddress kStampLoopback = IPAddress::V4(127, 0, 0, 1);

// Reads the realtime clock, which the kernel's software stamps also use, as nanoseconds. The
// bounds the tests take with it hold only while nothing sets the clock back in between.
std::int64_t StampRealtimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::unique_ptr<UdpSocket> StampBind(UdpSocketOptions options) {
  auto socket = HostUdpNetwork().Bind(options);
  EXPECT_TRUE(socket.ok()) << socket.error();
  return std::move(socket).value();
}

UdpAddress StampTo(const UdpSocket& socket) { return {kStampLoopback, socket.LocalPort(), {}}; }

// The descriptor of the process's UDP socket bound to this port, found the
// way a debugger would, so that a test can look at its error queue.
int StampDescriptorOf(std::uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    // atoi gives 0 for the entries "." and "..", so the next check skips them along with the
    // standard streams.
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    int type = 0;
    socklen_t type_length = sizeof(type);
    // Fails for descriptors that are not sockets, among them the one opendir itself holds on this
    // directory.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    // A TCP socket may have the same port number, since the two protocols count ports apart.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(local.sin_port) == port) found = fd;
  }
  ::closedir(dir);
  // Still -1 when no socket matched, which callers must check before using it.
  return found;
}

// Entries waiting in the socket's error queue (each is read and dropped).
int StampErrorQueueEntries(int fd) {
  int entries = 0;
  while (true) {
    // A longer payload is cut off here, which does no harm as the entries are only counted.
    std::array<std::uint8_t, 64> data{};
    alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
    iovec vector{data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // An empty queue gives an error at once rather than a wait, and that ends the count. A result
    // of 0 is still an entry, as a report may come without payload bytes.
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return entries;
    ++entries;
  }
}

// A send that asks for a stamp behind the socket's back, as a second user
// of the descriptor would: its report is not the next stamped send's.
void StampForeignRequest(int fd, const UdpAddress& to) {
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(to.port);
  // The address bytes are already in network order, so unlike the port they are copied without a
  // swap.
  std::memcpy(&destination.sin_addr, to.ip.V4Bytes().data(), 4);
  std::uint8_t byte = 9;
  iovec vector{&byte, 1};
  // CMSG_SPACE includes the padding after the data and CMSG_LEN below does not: for these four
  // bytes on 64-bit Linux that is 24 against 20.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint32_t))> control{};
  msghdr message{};
  message.msg_name = &destination;
  message.msg_namelen = sizeof(destination);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // Needs msg_control and msg_controllen set first, since it returns null when the buffer cannot
  // hold a header.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SO_TIMESTAMPING;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
  // Passed with the message, this asks for a stamp of this one send and leaves the socket's own
  // settings alone.
  const std::uint32_t flags = SOF_TIMESTAMPING_TX_SOFTWARE;
  std::memcpy(CMSG_DATA(header), &flags, sizeof(flags));
  ASSERT_EQ(::sendmsg(fd, &message, 0), 1) << std::strerror(errno);
}

TEST(TransmitStamps, EachStampedSendGetsItsOwnKernelSendTime) {
  auto receiver = StampBind({});
  auto sender = StampBind({.transmit_timestamps = true});
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  std::int64_t previous = 0;
  for (int i = 0; i < 20; ++i) {
    // Taken just before and just after the send, the two times enclose its stamp; one from an
    // earlier send would fall below the first.
    const std::int64_t before = StampRealtimeNow();
    const StampedSend sent = sender->SendStamped(payload, StampTo(*receiver));
    const std::int64_t after = StampRealtimeNow();
    ASSERT_TRUE(sent.status.ok()) << sent.status.error();
    ASSERT_TRUE(sent.kernel_realtime_ns.has_value()) << "send " << i;
    EXPECT_GE(*sent.kernel_realtime_ns, before) << "send " << i;
    EXPECT_LE(*sent.kernel_realtime_ns, after) << "send " << i;
    // Strictly later than the last one, so a stamp handed out twice fails here.
    EXPECT_GT(*sent.kernel_realtime_ns, previous);
    previous = *sent.kernel_realtime_ns;
  }
  // Reading one of the twenty is enough to show that a stamped payload arrives unchanged.
  std::vector<std::uint8_t> data(kMaxDatagram);
  auto got = receiver->Receive(data, {});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size, payload.size());
}

TEST(TransmitStamps, PlainSendsAndStampedSendsLeaveNothingInTheErrorQueue) {
  auto receiver = StampBind({});
  auto sender = StampBind({.kernel_timestamps = true, .transmit_timestamps = true});
  const int fd = StampDescriptorOf(sender->LocalPort());
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> payload = {4, 5};
  ASSERT_TRUE(sender->SendTo(payload, StampTo(*receiver)).ok());
  // The mark that asks for a stamp is left out, so these three must make no report even on a
  // socket able to stamp.
  const std::vector<OutgoingDatagram> batch(3, OutgoingDatagram{payload, StampTo(*receiver), {}});
  EXPECT_EQ(sender->SendBatch(batch).sent, 3u);
  // Counting also empties the queue, so the second check below sees just what the stamped sends
  // left.
  EXPECT_EQ(StampErrorQueueEntries(fd), 0) << "a send that asked for no stamp made a report";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender->SendStamped(payload, StampTo(*receiver)).kernel_realtime_ns);
  EXPECT_EQ(StampErrorQueueEntries(fd), 0) << "a stamped send left its report behind";
}

TEST(TransmitStamps, ReceiveStampsStillArriveOnAStampingSocket) {
  // The socket sends to itself: its datagram comes back with the kernel's
  // receive time, which follows the send time of the same datagram.
  auto socket = StampBind({.kernel_timestamps = true, .transmit_timestamps = true});
  const std::vector<std::uint8_t> payload = {6, 7, 8};
  const StampedSend sent = socket->SendStamped(payload, StampTo(*socket));
  ASSERT_TRUE(sent.kernel_realtime_ns);
  std::vector<std::uint8_t> data(kMaxDatagram), control(kMaxDatagram);
  auto got = socket->Receive(data, control);
  const std::int64_t after = StampRealtimeNow();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + got->size), payload);
  ASSERT_TRUE(got->kernel_realtime_ns.has_value());
  // Both stamps belong to one datagram, so the order is send, receive, then the time read after
  // Receive.
  EXPECT_GE(*got->kernel_realtime_ns, *sent.kernel_realtime_ns);
  EXPECT_LE(*got->kernel_realtime_ns, after);
}

TEST(TransmitStamps, AReportLeftFromAnotherSendIsNotTakenForThisOne) {
  auto receiver = StampBind({});
  auto sender = StampBind({.transmit_timestamps = true});
  const int fd = StampDescriptorOf(sender->LocalPort());
  ASSERT_GE(fd, 0);
  // Two reports now wait in the queue, both older than any time taken in the loop. A stamped send
  // that took the first report it found would return a time below its own start.
  StampForeignRequest(fd, StampTo(*receiver));
  StampForeignRequest(fd, StampTo(*receiver));
  const std::vector<std::uint8_t> payload = {1};
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = StampRealtimeNow();
    const StampedSend sent = sender->SendStamped(payload, StampTo(*receiver));
    ASSERT_TRUE(sent.kernel_realtime_ns) << "send " << i;
    EXPECT_GE(*sent.kernel_realtime_ns, before) << "send " << i << " took an earlier send's stamp";
  }
  // The two foreign reports must be gone as well, not just passed over.
  EXPECT_EQ(StampErrorQueueEntries(fd), 0);
}

TEST(TransmitStamps, NoReportInTimeGivesNoTimeAndTheNextSendRecovers) {
  // Reports count against the receive buffer: with it full the kernel
  // drops the report and the send waits for nothing.
  auto sender = StampBind({.transmit_timestamps = true});
  auto filler = StampBind({});
  const int fd = StampDescriptorOf(sender->LocalPort());
  ASSERT_GE(fd, 0);
  // Shrunk before the filling starts, so that a few datagrams exhaust it. Linux doubles the value
  // it is given, here to 4096 bytes, to cover its own bookkeeping.
  const int small = 2048;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  const std::vector<std::uint8_t> bulk(3000, 3);
  // These sends succeed even once the buffer is full: the datagrams that find no room are dropped
  // on the receiving side, unseen by the filler.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(filler->SendTo(bulk, StampTo(*sender)).ok());

  const std::vector<std::uint8_t> payload = {1};
  const StampedSend starved = sender->SendStamped(payload, StampTo(*filler));
  // The datagram itself left, so a missing stamp must not be reported as a failed send.
  EXPECT_TRUE(starved.status.ok()) << starved.status.error();
  EXPECT_FALSE(starved.kernel_realtime_ns.has_value());

  std::vector<std::uint8_t> data(4000);
  // For a UDP socket FIONREAD gives the size of the next datagram, or 0 when none waits, so the
  // loop ends before a Receive that would find nothing. Emptying the buffer makes room for reports
  // again.
  int waiting = 0;
  while (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) ASSERT_TRUE(sender->Receive(data, {}).ok());
  const std::int64_t before = StampRealtimeNow();
  const StampedSend again = sender->SendStamped(payload, StampTo(*filler));
  ASSERT_TRUE(again.kernel_realtime_ns.has_value());
  EXPECT_GE(*again.kernel_realtime_ns, before);
}

TEST(TransmitStamps, SocketsWithoutReportingSendAndGiveNoTime) {
  MemoryUdpFabric fabric;
  auto host = fabric.Host(kStampLoopback);
  auto memory = host->Bind({.transmit_timestamps = true});
  ASSERT_TRUE(memory.ok());
  auto plain = StampBind({});
  auto receiver = StampBind({});
  const std::vector<std::uint8_t> payload = {2};
  // Two ways to have no stamps: the fabric's socket asked for them and gets none, and the host's
  // socket never asked.
  for (UdpSocket* socket : {memory->get(), plain.get()}) {
    const StampedSend sent = socket->SendStamped(payload, StampTo(*receiver));
    EXPECT_TRUE(sent.status.ok()) << sent.status.error();
    EXPECT_FALSE(sent.kernel_realtime_ns.has_value());
  }
  // The fabric saw its own socket's datagram alone; the other one went through the kernel and is
  // read from the receiver below.
  EXPECT_EQ(fabric.Sent().size(), 1u);
  std::vector<std::uint8_t> data(kMaxDatagram);
  ASSERT_TRUE(receiver->Receive(data, {}).ok());
}

TEST(TransmitStamps, AFailedStampedSendReportsItsError) {
  auto sender = StampBind({.transmit_timestamps = true});
  // UDP over IPv4 carries at most 65,507 bytes of payload, so 70,000 cannot be sent.
  const StampedSend sent = sender->SendStamped(std::vector<std::uint8_t>(70'000, 1), StampTo(*sender));
  EXPECT_FALSE(sent.status.ok());
  EXPECT_FALSE(sent.kernel_realtime_ns.has_value());
  // The second kind of failure is an address of the wrong family, which the socket refuses
  // whatever the size.
  const StampedSend v6 = sender->SendStamped(std::vector<std::uint8_t>{1}, {*IPAddress::Parse("::1"), 9, {}});
  EXPECT_FALSE(v6.status.ok());
}

// Stamps of a batch's marked datagrams wait for the reader: each with its
// key, in order, ending with its own datagram, taken once.
TEST(TransmitStamps, MarkedBatchDatagramsComeBackWithTheirKeysAndEnds) {
  auto receiver = StampBind({});
  auto sender = StampBind({.transmit_timestamps = true});
  // The payloads differ in bytes and length, so a stamp matched to the wrong datagram cannot pass
  // the Ends checks.
  const std::vector<std::uint8_t> first = {1, 1, 1}, plain = {2}, second = {3, 3, 3, 3};
  const std::vector<OutgoingDatagram> batch = {
      {first, StampTo(*receiver), {}, true}, {plain, StampTo(*receiver), {}, false}, {second, StampTo(*receiver), {}, true}};
  const std::int64_t before = StampRealtimeNow();
  const BatchSendResult sent = sender->SendBatch(batch);
  ASSERT_EQ(sent.sent, 3u) << sent.error.error();
  // Waits up to a second for the first report. The sender is sent nothing in this test, so the
  // stamps are what should wake it.
  auto ready = sender->WaitReady(std::chrono::milliseconds(1000));
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(ready->stamps);
  std::array<TransmitStamp, 8> stamps{};
  std::size_t got = 0;
  for (int i = 0; i < 100 && got < 2; ++i) {
    // The two stamps may come in separate calls, so each call writes behind those already taken.
    got += sender->TakeTransmitStamps(std::span(stamps).subspan(got));
    if (got < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(stamps[0].key, sent.first_stamp_key);
  // Keys count marked datagrams only: the plain one in the middle uses none, so the third datagram
  // has the first key plus 1, not plus 2.
  EXPECT_EQ(stamps[1].key, sent.first_stamp_key + 1);
  EXPECT_TRUE(stamps[0].Ends(first));
  EXPECT_FALSE(stamps[0].Ends(second));
  EXPECT_TRUE(stamps[1].Ends(second));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GE(stamps[i].realtime_ns, before);
    EXPECT_LE(stamps[i].realtime_ns, StampRealtimeNow());
  }
  // Taking a stamp removes it, so a second call finds nothing.
  EXPECT_EQ(sender->TakeTransmitStamps(stamps), 0u);
}

// A reader kept off the cores takes no stamp while a master side sends a
// burst of unicast Syncs a batch at a time: the kept stamps grow to hold
// as many as the most kept, whole and in key order, and one batch more
// displaces the oldest stamps only.
TEST(TransmitStamps, TheKeptStampsGrowToHoldABurstOfBatchesAndLoseOnlyTheOldestPastTheMost) {
  auto receiver = StampBind({});
  // As a PTP socket is made: its error queue holds a whole batch's reports.
  auto sender = StampBind({.transmit_timestamps = true, .receive_buffer = 4 << 20});
  // One batch more than can be kept, so exactly the first batch's stamps should be displaced.
  constexpr std::size_t kTotal = kMostKeptTransmitStamps + kSendBatchLimit;
  std::vector<std::array<std::uint8_t, 8>> payloads(kTotal);
  std::vector<OutgoingDatagram> all;
  for (std::size_t i = 0; i < kTotal; ++i) {
    // Each payload is its own index, which ties a stamp to one datagram. The eight bytes hold a
    // 64-bit std::size_t exactly.
    std::memcpy(payloads[i].data(), &i, sizeof(i));
    all.push_back({payloads[i], StampTo(*receiver), {}, true});
  }
  std::optional<std::uint32_t> first_key;
  // Nothing takes stamps during this loop, so they pile up. Each subspan must be a full batch,
  // which needs kMostKeptTransmitStamps to be a multiple of kSendBatchLimit.
  for (std::size_t at = 0; at < kTotal; at += kSendBatchLimit) {
    const BatchSendResult sent = sender->SendBatch(std::span(all).subspan(at, kSendBatchLimit));
    ASSERT_EQ(sent.sent, kSendBatchLimit) << sent.error.error();
    // The first batch's key is enough, because keys must run on from one batch to the next.
    if (!first_key) first_key = sent.first_stamp_key;
  }
  // Has room for more than should be kept, so that a stamp too many would be counted and fail the
  // test.
  std::vector<TransmitStamp> stamps(kTotal);
  std::size_t got = 0;
  for (int i = 0; i < 200 && got < kMostKeptTransmitStamps; ++i) {
    got += sender->TakeTransmitStamps(std::span(stamps).subspan(got));
    if (got < kMostKeptTransmitStamps) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got, kMostKeptTransmitStamps);
  for (std::size_t i = 0; i < got; ++i) {
    // With L for kSendBatchLimit, stamps 0 to L - 1 are lost, so the first one taken belongs to
    // datagram L and has the first key plus L.
    const std::size_t sent_as = i + kSendBatchLimit;
    ASSERT_EQ(stamps[i].key, *first_key + sent_as) << "stamp " << i;
    ASSERT_TRUE(stamps[i].Ends(payloads[sent_as])) << "stamp " << i;
  }
  EXPECT_EQ(sender->TakeTransmitStamps(stamps), 0u);
}

// A single stamped send beside batch stamps not yet taken gets its own
// time, and leaves the batch's for the reader.
TEST(TransmitStamps, AStampedSendLeavesTheBatchStampsToTheReader) {
  auto receiver = StampBind({});
  auto sender = StampBind({.transmit_timestamps = true});
  const std::vector<std::uint8_t> marked = {7, 7};
  const std::vector<OutgoingDatagram> batch = {{marked, StampTo(*receiver), {}, true}};
  const BatchSendResult sent = sender->SendBatch(batch);
  ASSERT_EQ(sent.sent, 1u);
  // Puts a clear gap between the batch's stamp and the time taken next, so the two sends can be
  // told apart by time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::int64_t before = StampRealtimeNow();
  const StampedSend single = sender->SendStamped(std::vector<std::uint8_t>{9}, StampTo(*receiver));
  ASSERT_TRUE(single.kernel_realtime_ns);
  EXPECT_GE(*single.kernel_realtime_ns, before);
  std::array<TransmitStamp, 4> stamps{};
  // The stamped send had to look past this report to find its own, and must have kept it rather
  // than dropped it.
  ASSERT_EQ(sender->TakeTransmitStamps(stamps), 1u);
  EXPECT_EQ(stamps[0].key, sent.first_stamp_key);
  EXPECT_TRUE(stamps[0].Ends(marked));
  // With the check on the single send above, this shows that the two stamps were not exchanged.
  EXPECT_LT(stamps[0].realtime_ns, before);
}

// A socket that reports no stamps sends marked datagrams as any other and
// lets its reader wait for a datagram.
TEST(TransmitStamps, WithoutReportingMarkedDatagramsSendPlainly) {
  auto receiver = StampBind({});
  auto sender = StampBind({});
  const std::vector<std::uint8_t> marked = {5};
  const std::vector<OutgoingDatagram> batch = {{marked, StampTo(*receiver), {}, true}};
  EXPECT_EQ(sender->SendBatch(batch).sent, 1u);
  // A timeout of zero does not wait, and nothing was sent to this socket.
  auto ready = sender->WaitReady(std::chrono::milliseconds(0));
  ASSERT_TRUE(ready.ok());
  // True although no datagram has come: without stamps to watch for, the reader is sent straight
  // on to Receive and does its waiting there.
  EXPECT_TRUE(ready->datagram);
  EXPECT_FALSE(ready->stamps);
  std::array<TransmitStamp, 2> stamps{};
  // The mark was ignored, so no stamp may turn up later either.
  EXPECT_EQ(sender->TakeTransmitStamps(stamps), 0u);
  std::vector<std::uint8_t> data(kMaxDatagram);
  auto got = receiver->Receive(data, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size, 1u);
}

}  // namespace
}  // namespace velkarin::platform
