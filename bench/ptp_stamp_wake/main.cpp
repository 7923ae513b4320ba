// How long a stamped datagram takes from its kernel transmit stamp to the
// peer's kernel receive stamp on a direct veth link, with and without a
// task of the sender waiting on the socket meanwhile. That time is what a
// two-step master's Syncs carry as error: a task woken by the stamp's
// report while the frame is still on its way out delays the frame by the
// wake-up (tens of microseconds on a virtual machine). Cases: a batch
// send alone, a batch send while a reader waits in WaitReady, a single
// stamped send while a reader waits, and the PTP event socket with its own
// reader. Needs root (it makes namespaces).
//
//   bench_ptp_stamp_wake [sends per case, default 2000] [busy: 1 keeps every core busy]
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/netns_thread.h"
#include "fixtures/ptp_netns.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"
#include "support/busy_cores.h"

using namespace velkarin;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kSinkPort = 31900;
const platform::IPAddress kSinkAddress = platform::IPAddress::V4(10, 0, 9, 2);

// Send times and receive times by sequence number, each filled once.
class Times {
 public:
  explicit Times(std::size_t n) : sent_(n), received_(n) {}
  void Sent(std::size_t i, std::int64_t ns) { Set(sent_, i, ns); }
  void Received(std::size_t i, std::int64_t ns) { Set(received_, i, ns); }
  bool Both(std::size_t i) const { return sent_[i].load() != 0 && received_[i].load() != 0; }
  std::vector<double> LatenciesUs() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      if (Both(i)) out.push_back(static_cast<double>(received_[i].load() - sent_[i].load()) / 1000.0);
    }
    return out;
  }
  std::size_t Size() const { return sent_.size(); }

 private:
  static void Set(std::vector<std::atomic<std::int64_t>>& v, std::size_t i, std::int64_t ns) {
    if (i < v.size()) v[i] = ns;
  }
  std::vector<std::atomic<std::int64_t>> sent_;
  std::vector<std::atomic<std::int64_t>> received_;
};

// A Sync-sized datagram carrying its sequence number.
std::array<std::uint8_t, 44> Datagram(std::size_t i) {
  std::array<std::uint8_t, 44> d{};
  for (std::size_t b = 0; b < 4; ++b) d[40 + b] = static_cast<std::uint8_t>(i >> (8 * b));
  return d;
}

std::size_t SequenceOf(std::span<const std::uint8_t> d) {
  std::size_t i = 0;
  for (std::size_t b = 0; b < 4 && 40 + b < d.size(); ++b) i |= static_cast<std::size_t>(d[40 + b]) << (8 * b);
  return i;
}

// The peer: records the kernel receive time of each datagram.
class Sink {
 public:
  explicit Sink(const std::string& ns) {
    fixtures::RunInNamespace(ns, [&] {
      auto bound = platform::HostUdpNetwork().Bind({.port = kSinkPort, .kernel_timestamps = true});
      if (bound.ok()) socket_ = std::move(*bound);
    });
    if (!socket_) {
      std::fprintf(stderr, "cannot bind the sink\n");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> data(platform::kMaxDatagram);
      std::array<std::uint8_t, 512> control{};
      while (true) {
        auto got = socket_->Receive(data, control);
        if (!got.ok()) break;
        Times* times = times_.load();
        if (times != nullptr && got->kernel_realtime_ns) {
          times->Received(SequenceOf(std::span(data).first(got->size)), *got->kernel_realtime_ns);
        }
      }
    });
  }
  ~Sink() {
    socket_->Stop();
    thread_.join();
  }
  void Record(Times* times) { times_ = times; }

 private:
  std::unique_ptr<platform::UdpSocket> socket_;
  std::atomic<Times*> times_{nullptr};
  std::thread thread_;
};

// A reader of the sender's socket as the PTP socket's is: waits in
// WaitReady and takes the stamps of batch sends.
class StampReader {
 public:
  StampReader(platform::UdpSocket& socket, Times& times) : socket_(socket) {
    thread_ = std::thread([this, &times] {
      std::array<platform::TransmitStamp, 64> stamps{};
      while (!stop_.load()) {
        auto ready = socket_.WaitReady(std::chrono::milliseconds(-1));
        if (!ready.ok()) break;
        const std::size_t n = socket_.TakeTransmitStamps(stamps);
        for (std::size_t i = 0; i < n; ++i) {
          const auto end = std::span(stamps[i].packet_end).first(stamps[i].packet_end_size);
          times.Sent(SequenceOf(end.last(std::min<std::size_t>(end.size(), 44))), stamps[i].realtime_ns);
        }
      }
    });
  }
  ~StampReader() {
    stop_ = true;
    socket_.Stop();
    thread_.join();
  }

 private:
  platform::UdpSocket& socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Report(const char* name, const Times& times) {
  std::vector<double> l = times.LatenciesUs();
  if (l.empty()) {
    fmt::print("  {:<52} no samples\n", name);
    return;
  }
  std::sort(l.begin(), l.end());
  double sum = 0;
  for (double x : l) sum += x;
  auto at = [&](double q) { return l[std::min(l.size() - 1, static_cast<std::size_t>(q * static_cast<double>(l.size())))]; };
  fmt::print("  {:<52} mean {:6.1f} us  p50 {:6.1f}  p90 {:6.1f}  p99 {:6.1f}  max {:7.1f}  ({} of {})\n", name,
             sum / static_cast<double>(l.size()), at(0.5), at(0.9), at(0.99), l.back(), l.size(), times.Size());
}

// Sends one datagram every 2 ms with `send` and waits for both times.
template <class Send>
void Run(Sink& sink, Times& times, Send send) {
  sink.Record(&times);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < times.Size(); ++i) {
    send(i);
    const auto deadline = std::chrono::steady_clock::now() + 100ms;
    while (!times.Both(i) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50us);
    next += 2ms;
    std::this_thread::sleep_until(next);
  }
  sink.Record(nullptr);
}

std::unique_ptr<platform::UdpSocket> SenderSocket(const std::string& ns) {
  std::unique_ptr<platform::UdpSocket> socket;
  fixtures::RunInNamespace(ns, [&] {
    auto bound = platform::HostUdpNetwork().Bind({.transmit_timestamps = true, .multicast_loop = false});
    if (bound.ok()) socket = std::move(*bound);
  });
  if (!socket) {
    std::fprintf(stderr, "cannot bind the sender\n");
    std::exit(1);
  }
  return socket;
}

void BatchAlone(const std::string& ns, Sink& sink, std::size_t n) {
  auto socket = SenderSocket(ns);
  Times times(n);
  Run(sink, times, [&](std::size_t i) {
    const auto d = Datagram(i);
    const platform::OutgoingDatagram out{d, {kSinkAddress, kSinkPort, {}}, {}, true};
    (void)socket->SendBatch(std::span(&out, 1));
    std::array<platform::TransmitStamp, 4> stamps{};
    const auto deadline = std::chrono::steady_clock::now() + 10ms;
    std::size_t got = 0;
    while ((got = socket->TakeTransmitStamps(stamps)) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    if (got > 0) times.Sent(i, stamps[0].realtime_ns);
  });
  Report("batch send, nobody else waits on the socket", times);
}

// Sends each datagram through `send` while a reader waits in WaitReady on
// the socket and takes the stamps that reach it.
template <typename Send>
void WithReader(const std::string& ns, Sink& sink, std::size_t n, const char* name, Send send) {
  auto socket = SenderSocket(ns);
  Times times(n);
  {
    StampReader reader(*socket, times);
    std::this_thread::sleep_for(10ms);
    Run(sink, times, [&](std::size_t i) { send(*socket, times, i); });
  }
  Report(name, times);
}

void BatchWithReader(const std::string& ns, Sink& sink, std::size_t n) {
  WithReader(ns, sink, n, "batch send, a reader waits in WaitReady",
             [](platform::UdpSocket& socket, Times&, std::size_t i) {
               const auto d = Datagram(i);
               const platform::OutgoingDatagram out{d, {kSinkAddress, kSinkPort, {}}, {}, true};
               (void)socket.SendBatch(std::span(&out, 1));
             });
}

void SingleWithReader(const std::string& ns, Sink& sink, std::size_t n) {
  WithReader(ns, sink, n, "single stamped send, a reader waits in WaitReady",
             [](platform::UdpSocket& socket, Times& times, std::size_t i) {
               const auto d = Datagram(i);
               const auto sent = socket.SendStamped(d, {kSinkAddress, kSinkPort, {}});
               if (sent.kernel_realtime_ns) times.Sent(i, *sent.kernel_realtime_ns);
             });
}

void EventSocket(const std::string& ns, Sink& sink, std::size_t n) {
  std::stop_source done;
  ptp::MessageDataQueue queue(1024);
  ptp::SocketEnvironment env;
  env.precise_time = [] { return base::WallTime::FromUnixNanos(platform::KernelStampClockNs()); };
  std::unique_ptr<ptp::PTPSocket> socket;
  fixtures::RunInNamespace(ns, [&] {
    socket = ptp::PTPSocket::NewGeneralSocket(ptp::kEventPort, done.get_token(), &queue, false, false, env);
  });
  socket->RunSocket();
  Times times(n);
  std::thread taker([&] {
    while (auto message = queue.Receive(done.get_token())) {
      if (message->MsgQueue != 1) continue;
      const auto& data = message->DataBuffer.Data;
      times.Sent(SequenceOf(data), message->CMsgData.AppTimestamp.UnixNanos());
    }
  });
  Run(sink, times, [&](std::size_t i) {
    const auto d = Datagram(i);
    socket->WriteMarkedMessage(d, {kSinkAddress, kSinkPort, {}});
  });
  done.request_stop();
  taker.join();
  socket.reset();
  Report("PTP event socket with its reader (marked send)", times);
}


}  // namespace

int main(int argc, char** argv) {
  const long sends = argc > 1 ? std::atol(argv[1]) : 2000;
  const bool busy = argc > 2 && std::atoi(argv[2]) != 0;
  if (sends <= 0) {
    std::fprintf(stderr, "usage: %s [sends per case] [busy 0|1]\n", argv[0]);
    return 2;
  }
  const auto n = static_cast<std::size_t>(sends);
  integration::PtpNetwork net;
  const auto a = net.AddBareNode("wa");
  const auto b = net.AddBareNode("wb");
  net.Link({a, "eth0", "10.0.9.1/24", "02:00:00:00:09:01"}, {b, "eth0", "10.0.9.2/24", "02:00:00:00:09:02"});
  Sink sink(b);
  std::optional<integration::BusyCores> load;
  if (busy) load.emplace(0, std::chrono::hours(1));
  fmt::print("kernel transmit stamp -> peer's kernel receive stamp over a veth pair, {} sends a case{}\n", n,
             busy ? ", every core busy" : "");
  BatchAlone(a, sink, n);
  BatchWithReader(a, sink, n);
  SingleWithReader(a, sink, n);
  EventSocket(a, sink, n);
  fmt::print("reproduce: sudo {} {} {}\n", argv[0], n, busy ? 1 : 0);
  return 0;
}
