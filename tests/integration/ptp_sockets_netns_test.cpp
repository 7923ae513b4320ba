// PTP sockets in a network namespace next to ptp4l: they receive its
// multicast on 319 and 320, not their own, hand back a stamped Sync from
// the error queue with its transmit time, drop empty datagrams, and a
// ptp4l peer-delay port answers the Pdelay_Req we send. The sockets are
// made on a thread that entered the namespace (a network namespace is per
// thread), so the test itself needs no second process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "ptp/common/messages.h"
#include "ptp/ptp_test_support.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using namespace velkarin::ptp;
using platform::IPAddress;

// Runs `make` on a thread inside the namespace and returns what it made.
template <class F>
auto InNamespace(const std::string& ns, F make) {
  decltype(make()) made{};
  EXPECT_TRUE(fixtures::RunInNamespace(ns, [&] { made = make(); })) << "cannot enter " << ns;
  return made;
}

struct Pair {
  std::unique_ptr<PTPSocket> event, general;
};

// The next datagram of the type from the address, within the time.
std::optional<MessageData> Next(MessageDataQueue& queue, std::uint8_t type, const IPAddress& from,
                                std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::stop_source never;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = queue.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 200, never.get_token());
    if (!got) continue;
    if ((got->DataBuffer.Data[0] & 0x0F) == type && got->SourceIPAddr && got->SourceIPAddr->ip == from) return got;
  }
  return std::nullopt;
}

class PtpSocketsNetns : public ::testing::Test {
 protected:
  Pair Open(const std::string& ns) {
    return InNamespace(ns, [&] {
      Pair p;
      p.event = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, true, true);
      p.general = PTPSocket::NewGeneralSocket(kGeneralPort, done_.get_token(), &queue_, true, true);
      p.event->RunSocket();
      p.general->RunSocket();
      return p;
    });
  }
  ~PtpSocketsNetns() override { done_.request_stop(); }

  testing::LogCapture logs_;
  std::stop_source done_;
  MessageDataQueue queue_{20};
};

TEST_F(PtpSocketsNetns, ReceivesPtp4lNotItsOwnMulticastReturnsStampedSyncsAndDropsEmptyDatagrams) {
  PtpNetwork net;
  const auto ns = net.AddNode("sock", 10);
  const auto master = net.AddNode("m1", 1);
  Pair sockets = Open(ns);
  EXPECT_EQ(logs_.Of("PTP/UDPSocket/Event"),
            (std::vector<std::string>{"I setting up...", "I Successfully bound UDP unicast udp_socket on port 319",
                                      "I Successfully joined multicast group 224.0.1.129",
                                      "I Successfully joined peer delay multicast group 224.0.0.107"}));
  net.Ptp4l(master, "m1", "logSyncInterval 0\nlogAnnounceInterval 0\nmasterOnly 1\n");
  const IPAddress ptp4l = IPAddress::V4(192, 0, 2, 1);
  auto sync = Next(queue_, kSync, ptp4l, 20s);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->Port, kEventPort);
  auto announce = Next(queue_, kAnnounce, ptp4l, 20s);
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->Port, kGeneralPort);
  // A live datagram re-encodes byte for byte, as the captures do.
  AnnounceMessage a;
  ASSERT_TRUE(a.Decode(announce->DataBuffer.Data));
  const auto again = a.Encode();
  EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), announce->DataBuffer.Data);
  EXPECT_EQ(a.Hdr.SourcePortIdentity.String(), "{020000FFFE000001}:1");

  // Neither our own multicast nor an empty datagram comes back; a stamped
  // Sync does, from the error queue, with its destination and the time it
  // left.
  const IPAddress self = IPAddress::V4(192, 0, 2, 10);
  sockets.general->WriteMessage(std::vector<std::uint8_t>{}, {self, kGeneralPort, {}});
  const auto own = MakeDelayRequest({kVersion2008, 0, {}, 1}, false).Encode();
  sockets.general->WriteMessage(own, {kPTPMulticastGroup, kGeneralPort, {}});
  SyncMessage stamped;
  stamped.Hdr.MessageType = kSync;
  stamped.Hdr.MessageLength = SyncMessage::kSize;
  stamped.Hdr.SequenceId = 77;
  const auto sync_bytes = stamped.Encode();
  const std::int64_t before = platform::KernelStampClockNs();
  const platform::OutgoingDatagram datagram{sync_bytes, {kPTPMulticastGroup, kEventPort, {}}, {}, true};
  sockets.event->WriteMessages(std::span(&datagram, 1));
  std::optional<MessageData> returned;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::stop_source never;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = queue_.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 200, never.get_token());
    if (!got) continue;
    EXPECT_FALSE(got->SourceIPAddr && got->SourceIPAddr->ip == self) << "own datagram came back";
    if (got->MsgQueue == 1) returned = std::move(got);
  }
  ASSERT_TRUE(returned) << "no stamp for the Sync";
  EXPECT_EQ(returned->DataBuffer.Data, std::vector<std::uint8_t>(sync_bytes.begin(), sync_bytes.end()));
  EXPECT_EQ(returned->Port, kEventPort);
  ASSERT_TRUE(returned->IPv4Header);
  EXPECT_EQ(returned->IPv4Header->Dst, kPTPMulticastGroup);
  EXPECT_GE(returned->CMsgData.AppTimestamp.UnixNanos(), before);
  EXPECT_LE(returned->CMsgData.AppTimestamp.UnixNanos(), platform::KernelStampClockNs());
  EXPECT_EQ(sockets.event->LostTransmitStamps(), 0u);
  EXPECT_EQ(logs_.Count("PTP/UDPSocket/General E UDPSocket error: "), 0u);
}

TEST_F(PtpSocketsNetns, Ptp4lPeerDelayPortAnswersOurPdelayReq) {
  PtpNetwork net;
  const auto ns = net.AddNode("sock", 10);
  const auto peer = net.AddNode("p2p", 1);
  Pair sockets = Open(ns);
  Process& p2p = net.Ptp4l(peer, "p2p", "delay_mechanism P2P\nlogAnnounceInterval 0\nmasterOnly 1\n");
  // Its port answers once it leaves INITIALIZING.
  ASSERT_TRUE(p2p.WaitForOutput("INITIALIZING to LISTENING", 20s)) << p2p.Stdout();
  const PortIDField own{{{0x02, 0, 0, 0xFF, 0xFE, 0, 0, 0x0A}}, 1};
  const IPAddress ptp4l = IPAddress::V4(192, 0, 2, 1);
  std::optional<MessageData> response;
  for (std::uint16_t seq = 1; seq <= 5 && !response; ++seq) {
    sockets.event->WriteMessage(MakePDelayRequest({kVersion2008, 0, own, seq}, false).Encode(),
                                {kPTPPeerDelayGroup, kEventPort, {}});
    response = Next(queue_, kPDelayResp, ptp4l, 2s);
  }
  ASSERT_TRUE(response) << "ptp4l did not answer";
  PDelayResponseMessage r;
  ASSERT_TRUE(r.Decode(response->DataBuffer.Data));
  EXPECT_EQ(r.RequestingPortIdentity, own);
}

// A socket of one interface, bound as the controller binds it after a
// global socket of the same port, takes the unicast of its interface (the
// global one gets no copy), hears ptp4l's multicast there and names the
// interface on what it delivers, its own stamped Sync from the error queue
// too (the controller routes that to the instance on the interface).
TEST_F(PtpSocketsNetns, AnInterfaceSocketNamesItsInterfaceOnReceivedAndOwnStampedDatagrams) {
  PtpNetwork net;
  const auto ns = net.AddNode("ifsock", 10);
  const auto master = net.AddNode("ifm1", 1);
  platform::NetInterface eth0;
  std::unique_ptr<PTPSocket> global;
  auto event = InNamespace(ns, [&] {
    eth0 = platform::HostNetInterfaces().ByName("eth0").value();
    global = PTPSocket::NewGeneralSocket(kEventPort, done_.get_token(), &queue_, true, false, {}, true);
    auto made = PTPSocket::NewInterfaceSocket(kEventPort, eth0, done_.get_token(), &queue_, false);
    EXPECT_TRUE(made.ok()) << made.error();
    std::unique_ptr<PTPSocket> socket = made.ok() ? std::move(made).value() : nullptr;
    if (socket) socket->RunSocket();
    global->RunSocket();
    return socket;
  });
  ASSERT_TRUE(event);
  const IPAddress peer = IPAddress::V4(192, 0, 2, 1);
  InNamespace(master, [&] {
    auto sender = platform::HostUdpNetwork().Bind({});
    EXPECT_TRUE(sender.ok());
    if (sender.ok()) (void)(*sender)->SendTo(std::vector<std::uint8_t>{9}, {IPAddress::V4(192, 0, 2, 10), kEventPort, {}});
    return 0;
  });
  std::vector<MessageData> unicast;
  std::stop_source never;
  // The one copy, and time for a second one to show.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
    auto got = queue_.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 200, never.get_token());
    if (got && got->DataBuffer.Data == std::vector<std::uint8_t>{9}) unicast.push_back(std::move(*got));
  }
  ASSERT_EQ(unicast.size(), 1u);
  EXPECT_TRUE(unicast[0].CMsgData.IfaceSpecificSocket);
  EXPECT_EQ(unicast[0].CMsgData.Ifname, "eth0");

  net.Ptp4l(master, "ifm1", "logSyncInterval 0\nlogAnnounceInterval 0\nmasterOnly 1\n");
  auto sync = Next(queue_, kSync, peer, 20s);
  while (sync && !sync->CMsgData.IfaceSpecificSocket) sync = Next(queue_, kSync, peer, 20s);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->CMsgData.Ifname, "eth0");
  EXPECT_EQ(sync->CMsgData.IfIndex, static_cast<std::uint32_t>(eth0.index));
  EXPECT_TRUE(sync->CMsgData.IfaceSpecificSocket);

  SyncMessage own;
  own.Hdr.MessageType = kSync;
  own.Hdr.MessageLength = SyncMessage::kSize;
  own.Hdr.SequenceId = 78;
  const auto bytes = own.Encode();
  event->WriteMarkedMessage(bytes, {kPTPMulticastGroup, kEventPort, {}});
  std::optional<MessageData> returned;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !returned && std::chrono::steady_clock::now() < deadline;) {
    auto got = queue_.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 200, never.get_token());
    if (got && got->MsgQueue == 1) returned = std::move(got);
  }
  ASSERT_TRUE(returned) << "no stamp for the Sync";
  EXPECT_EQ(returned->DataBuffer.Data, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(returned->CMsgData.Ifname, "eth0");
  EXPECT_TRUE(returned->CMsgData.IfaceSpecificSocket);
}


// A sink that keeps what the socket's reader hands it, and how often.
struct KeptReports {
  std::mutex mu;
  std::vector<MessageData> reports;
  int calls = 0;
  std::shared_ptr<ReportSink> sink = std::make_shared<ReportSink>([this](std::span<MessageData> got) {
    std::lock_guard lock(mu);
    ++calls;
    for (auto& r : got) reports.push_back(std::move(r));
  });

  std::size_t Count() {
    std::lock_guard lock(mu);
    return reports.size();
  }
};

// Encoded Syncs numbered from `first`.
std::vector<std::vector<std::uint8_t>> Syncs(int first, int count) {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    SyncMessage sync;
    sync.Hdr.MessageType = kSync;
    sync.Hdr.MessageLength = SyncMessage::kSize;
    sync.Hdr.SequenceId = static_cast<std::uint16_t>(first + i);
    const auto bytes = sync.Encode();
    out.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

constexpr std::size_t kPerBatch = 64;
const platform::UdpAddress kGroupEvent{kPTPMulticastGroup, kEventPort, {}};

// Sends the datagrams marked, kPerBatch to a call, as a master side's tick
// sends its unicast Syncs.
void SendInBatches(PTPSocket& socket, const std::vector<std::vector<std::uint8_t>>& syncs, const StampRoute& route) {
  for (std::size_t at = 0; at < syncs.size(); at += kPerBatch) {
    std::vector<platform::OutgoingDatagram> batch;
    for (std::size_t i = at; i < std::min(syncs.size(), at + kPerBatch); ++i) {
      batch.push_back({syncs[i], kGroupEvent, {}, true});
    }
    socket.WriteMessages(batch, route);
  }
}

// Waits until the sinks hold `want` reports between them or their stamps
// are counted lost.
void AwaitReports(std::initializer_list<KeptReports*> kept, std::size_t want, const StampLossCounter& lost) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::size_t got = lost->load();
    for (KeptReports* k : kept) got += k->Count();
    if (got >= want) return;
    std::this_thread::sleep_for(10ms);
  }
}

// A sender that names a sink takes its stamped datagrams back itself, each
// with its bytes, destination and transmit time, a round of them per call,
// and none goes to the report queue; once the sink is detached it takes
// nothing more. A master side's unicast Syncs go out so, 64 to a batch.
TEST_F(PtpSocketsNetns, AStampedBatchComesBackToItsSendersSinkARoundAtATime) {
  PtpNetwork net;
  const auto ns = net.AddNode("sink", 10);
  Pair sockets = Open(ns);
  KeptReports taken;
  const auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  constexpr int kBatches = 16;
  const auto sent = Syncs(0, kBatches * static_cast<int>(kPerBatch));
  const std::int64_t before = platform::KernelStampClockNs();
  SendInBatches(*sockets.event, sent, StampRoute(lost, taken.sink));
  AwaitReports({&taken}, sent.size(), lost);
  std::unique_lock lock(taken.mu);
  ASSERT_EQ(taken.reports.size(), sent.size()) << lost->load() << " lost";
  EXPECT_EQ(lost->load(), 0u);
  EXPECT_LE(taken.calls, 2 * kBatches) << "taken one at a time";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const MessageData& r = taken.reports[i];
    EXPECT_EQ(r.MsgQueue, 1);
    EXPECT_EQ(r.DataBuffer.Data, sent[i]) << "report " << i;
    ASSERT_TRUE(r.IPv4Header);
    EXPECT_EQ(r.IPv4Header->Dst, kPTPMulticastGroup);
    EXPECT_GE(r.CMsgData.AppTimestamp.UnixNanos(), before);
  }
  const int calls = taken.calls;
  // A hand-over in progress holds the sink while it waits for this lock.
  lock.unlock();
  taken.sink->Detach();
  sockets.event->WriteMarkedMessage(sent[0], kGroupEvent, StampRoute(lost, taken.sink));
  std::stop_source never;
  auto queued = queue_.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 500, never.get_token());
  EXPECT_FALSE(queued && queued->MsgQueue == 1) << "a sink's report reached the queue";
  lock.lock();
  EXPECT_EQ(taken.calls, calls);
}

// Two master sides on one socket (an agent feeding two mesh peers) send at
// once from their own tasks: each sink gets back exactly its own Syncs, in
// the order they went, and a sender that named no sink still gets its own
// through the report queue.
TEST_F(PtpSocketsNetns, TwoSendersOnOneSocketEachGetTheirOwnStampsBack) {
  PtpNetwork net;
  const auto ns = net.AddNode("sinks", 10);
  Pair sockets = Open(ns);
  KeptReports first, second;
  const auto lost = std::make_shared<std::atomic<std::uint64_t>>(0);
  constexpr int kEach = 8 * static_cast<int>(kPerBatch);
  const auto first_syncs = Syncs(0, kEach);
  const auto second_syncs = Syncs(10000, kEach);
  {
    std::jthread a([&] { SendInBatches(*sockets.event, first_syncs, StampRoute(lost, first.sink)); });
    std::jthread b([&] { SendInBatches(*sockets.event, second_syncs, StampRoute(lost, second.sink)); });
  }
  const auto plain = Syncs(20000, 1);
  sockets.event->WriteMarkedMessage(plain[0], kGroupEvent);
  AwaitReports({&first, &second}, 2 * kEach, lost);
  EXPECT_EQ(lost->load(), 0u);
  for (auto [kept, syncs] : {std::pair{&first, &first_syncs}, std::pair{&second, &second_syncs}}) {
    std::lock_guard lock(kept->mu);
    ASSERT_EQ(kept->reports.size(), syncs->size());
    for (std::size_t i = 0; i < syncs->size(); ++i) {
      ASSERT_EQ(kept->reports[i].DataBuffer.Data, (*syncs)[i]) << "report " << i;
    }
  }
  std::optional<MessageData> queued;
  std::stop_source never;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; !queued && std::chrono::steady_clock::now() < deadline;) {
    auto got = queue_.ReceiveFor(base::RealTimeBase(), base::kMillisecond * 200, never.get_token());
    if (got && got->MsgQueue == 1) queued = std::move(got);
  }
  ASSERT_TRUE(queued) << "the sender without a sink got nothing back";
  EXPECT_EQ(queued->DataBuffer.Data, plain[0]);
}

}  // namespace
}  // namespace velkarin::integration
