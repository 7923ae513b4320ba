// Stamped sends from several tasks on one host socket (as the port
// instances sharing the event socket make them), beside its reader and
// plain senders: each send gets a stamp of its own and none is left over.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"

namespace velkarin::platform {
namespace {

std::int64_t SharedStampNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A loopback socket that stamps its sends, and a sink they go to.
class TransmitStampsShared : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = HostUdpNetwork().Bind({.kernel_timestamps = true, .transmit_timestamps = true});
    ASSERT_TRUE(bound.ok()) << bound.error();
    auto sink = HostUdpNetwork().Bind({});
    ASSERT_TRUE(sink.ok()) << sink.error();
    socket = std::move(*bound);
    sink_ = std::move(*sink);
    to = {IPAddress::V4(127, 0, 0, 1), sink_->LocalPort(), {}};
  }

  std::unique_ptr<UdpSocket> socket;
  UdpAddress to;

 private:
  std::unique_ptr<UdpSocket> sink_;
};

TEST_F(TransmitStampsShared, EachTaskGetsItsOwnStampsWhileOthersSendAndRead) {
  const UdpAddress self{IPAddress::V4(127, 0, 0, 1), socket->LocalPort(), {}};
  constexpr int kTasks = 3;
  constexpr int kSends = 200;
  constexpr int kPlain = 100;

  // The socket's reader takes what the plain sender sends it.
  std::atomic<int> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> data(kMaxDatagram), control(kMaxDatagram);
    while (socket->Receive(data, control).ok()) ++received;
  });
  std::thread plain([&] {
    const std::vector<std::uint8_t> payload = {7};
    for (int i = 0; i < kPlain; ++i) (void)socket->SendTo(payload, self);
  });
  std::vector<std::vector<std::int64_t>> stamps(kTasks);
  std::vector<int> late(kTasks, 0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.emplace_back([&, t] {
      const std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(t)};
      for (int i = 0; i < kSends; ++i) {
        const std::int64_t before = SharedStampNow();
        const StampedSend sent = socket->SendStamped(payload, to);
        if (!sent.status.ok() || !sent.kernel_realtime_ns) continue;
        if (*sent.kernel_realtime_ns < before) ++late[t];
        stamps[t].push_back(*sent.kernel_realtime_ns);
      }
    });
  }
  for (auto& s : senders) s.join();
  plain.join();

  std::set<std::int64_t> all;
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_EQ(stamps[t].size(), static_cast<std::size_t>(kSends)) << "task " << t << " missed stamps";
    EXPECT_TRUE(std::is_sorted(stamps[t].begin(), stamps[t].end())) << "task " << t;
    EXPECT_EQ(late[t], 0) << "task " << t << " took a stamp from before its send";
    all.insert(stamps[t].begin(), stamps[t].end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks * kSends)) << "two sends were given one stamp";

  // Once the plain datagrams are in, the reader is stopped.
  for (int i = 0; i < 2000 && received.load() < kPlain; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  socket->Stop();
  reader.join();
  EXPECT_EQ(received.load(), kPlain);
}

// The socket's reader takes the stamps of batch sends as soon as the
// error queue shows one; a stamped send's own report, queued before the
// send returns, must stay with that send.
TEST_F(TransmitStampsShared, TheReaderNeverTakesAStampedSendsOwnReport) {
  constexpr int kSends = 1000;

  std::atomic<bool> sending{true};
  std::atomic<std::size_t> taken{0};
  std::thread reader([&] {
    std::array<TransmitStamp, 64> out{};
    while (sending.load()) {
      auto ready = socket->WaitReady(std::chrono::milliseconds(1));
      if (!ready.ok()) break;
      if (ready->stamps) taken += socket->TakeTransmitStamps(out);
    }
  });
  int missed = 0;
  const std::vector<std::uint8_t> payload = {1};
  for (int i = 0; i < kSends; ++i) {
    const StampedSend sent = socket->SendStamped(payload, to);
    ASSERT_TRUE(sent.status.ok()) << sent.status.error();
    missed += sent.kernel_realtime_ns ? 0 : 1;
  }
  sending = false;
  reader.join();
  EXPECT_EQ(taken.load(), 0u) << "the reader took stamps of stamped sends";
  EXPECT_EQ(missed, 0) << "stamped sends went without their stamp";
}

// Whether the thread is asleep in the kernel (state S of its stat line).
bool Sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A stamped send takes the socket out of its reader's wait, so that the
// stamp's report does not wake the reader while the frame leaves. A
// datagram that came in meanwhile (here the send's own, to itself) must
// still wake the reader once the send is over, beside the stamps that are
// not the sender's.
TEST_F(TransmitStampsShared, AWaitingReaderHearsWhatCameDuringAStampedSend) {
  const UdpAddress self{IPAddress::V4(127, 0, 0, 1), socket->LocalPort(), {}};
  const std::vector<std::uint8_t> payload = {4, 2};
  struct Case {
    const char* name;
    bool batch;  // a marked batch datagram, whose stamp is the reader's
  };
  for (const Case c : {Case{"batch", true}, Case{"single", false}}) {
    // The reader waits as a socket's reader does: again after a wake-up
    // that brought no datagram, noting the stamps it was told of.
    std::atomic<pid_t> tid{0};
    bool stamps_seen = false;
    std::promise<base::Result<ReadyFor>> woke;
    auto woken = woke.get_future();
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      while (true) {
        auto ready = socket->WaitReady(std::chrono::milliseconds(-1));
        if (ready.ok() && !ready->datagram) {
          stamps_seen = stamps_seen || ready->stamps;
          continue;
        }
        woke.set_value(std::move(ready));
        return;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((tid.load() == 0 || !Sleeping(tid.load())) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (c.batch) {
      const OutgoingDatagram marked{payload, self, {}, true};
      EXPECT_EQ(socket->SendBatch(std::span(&marked, 1)).sent, 1u) << c.name;
    } else {
      EXPECT_TRUE(socket->SendStamped(payload, self).kernel_realtime_ns) << c.name;
    }
    const bool returned = woken.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) socket->Stop();  // lets the reader go
    reader.join();
    ASSERT_TRUE(returned) << c.name << ": the reader slept on past the send";
    const auto ready = woken.get();
    ASSERT_TRUE(ready.ok()) << c.name;
    EXPECT_TRUE(ready->datagram) << c.name;
    EXPECT_EQ(stamps_seen || ready->stamps, c.batch) << c.name;
    std::array<TransmitStamp, 4> stamps{};
    EXPECT_EQ(socket->TakeTransmitStamps(stamps), c.batch ? 1u : 0u) << c.name;
    std::vector<std::uint8_t> data(kMaxDatagram), control(kMaxDatagram);
    auto got = socket->Receive(data, control);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->size, payload.size()) << c.name;
  }
}

}  // namespace
}  // namespace velkarin::platform
