// The PTP socket's hot path on loopback: heap allocations per datagram in
// steady state (after a warm-up) and datagrams per second, for
//   - datagrams read and handed to the queue, one at a time (the taker
//     waits on the queue) and in bursts that the queue buffers;
//   - own marked sends coming back from the error queue with their stamp;
//   - a datagram moved on as a port instance moves one to its master side;
//   - the queue alone (no socket), for its share of the figures.
// The allocations are the whole process's (bench/alloc_counter.h), so they
// include the test's sender and taker, which allocate nothing themselves.
//
// Reproduce:
//   scripts/configure release
//   cmake --build build/release -j2 --target bench_ptp_socket_receive
//   build/release/bench/bench_ptp_socket_receive [datagrams per case, default 100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "alloc_counter.h"
#include "base/time.h"
#include "framework/log.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;
using Clock = std::chrono::steady_clock;

const platform::IPAddress kLoopback = platform::IPAddress::V4(127, 0, 0, 1);

struct Figures {
  double allocations_per_datagram = 0;
  double datagrams_per_second = 0;
  long lost = 0;  // datagrams that did not arrive in time
};

// A PTP socket on a free loopback port, its queue and a plain sender.
struct Rig {
  std::stop_source done;
  MessageDataQueue queue{20};
  std::unique_ptr<PTPSocket> socket;
  std::unique_ptr<platform::UdpSocket> sender;
  platform::UdpAddress to{};

  Rig() {
    auto probe = platform::HostUdpNetwork().Bind({});
    const std::uint16_t port = (*probe)->LocalPort();
    probe.value().reset();
    socket = PTPSocket::NewGeneralSocket(port, done.get_token(), &queue, false, false,
                                         SocketEnvironment{nullptr, [] { return base::Now(); }});
    socket->RunSocket();
    sender = std::move(platform::HostUdpNetwork().Bind({})).value();
    to = {kLoopback, port, {}};
  }
  ~Rig() { done.request_stop(); }

  // Takes one datagram, waiting at most a second.
  std::optional<MessageData> Take() {
    return queue.ReceiveFor(base::RealTimeBase(), base::kSecond, done.get_token());
  }
};

// Runs `step` (which handles `per_step` datagrams) warm-up times, then
// enough times for `n` datagrams, counting allocations over the latter.
template <class Step>
Figures Measure(long n, long per_step, Step step) {
  Figures f;
  for (long i = 0; i < 1000 / per_step + 1; ++i) f.lost += step();
  f.lost = 0;
  const long steps = n / per_step;
  const long before = velkarin::bench::Allocations();
  const auto start = Clock::now();
  for (long i = 0; i < steps; ++i) f.lost += step();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long allocations = velkarin::bench::Allocations() - before;
  const double datagrams = static_cast<double>(steps * per_step);
  f.allocations_per_datagram = static_cast<double>(allocations) / datagrams;
  f.datagrams_per_second = datagrams / seconds;
  return f;
}

const std::vector<std::uint8_t> kSync(44, 0x10);

Figures OneAtATime(long n) {
  Rig rig;
  return Measure(n, 1, [&] {
    (void)rig.sender->SendTo(kSync, rig.to);
    return rig.Take() ? 0L : 1L;
  });
}

// Bursts the queue holds whole (it buffers what the taker has not yet
// asked for).
Figures Bursts(long n) {
  constexpr long kBurst = 16;
  Rig rig;
  return Measure(n, kBurst, [&] {
    for (long i = 0; i < kBurst; ++i) (void)rig.sender->SendTo(kSync, rig.to);
    long lost = 0;
    for (long i = 0; i < kBurst; ++i) lost += rig.Take() ? 0 : 1;
    return lost;
  });
}

// A marked send to a loopback sink; what counts is the stamped datagram
// coming back to the queue.
Figures OwnTransmissions(long n) {
  Rig rig;
  const platform::UdpAddress sink{kLoopback, rig.sender->LocalPort(), {}};
  std::vector<std::uint8_t> drain(platform::kMaxDatagram);
  return Measure(n, 1, [&] {
    rig.socket->WriteMarkedMessage(kSync, sink);
    (void)rig.sender->Receive(drain, {});
    auto got = rig.Take();
    return got && got->MsgQueue == 1 ? 0L : 1L;
  });
}

// As a port instance hands a datagram to its master side: moved through a
// rendezvous channel to a task that handles it.
Figures MovedToTheMasterSide(long n) {
  Rig rig;
  base::Channel<Message> master_side(0);
  std::jthread server([&](std::stop_token stop) {
    while (auto message = master_side.Receive(stop)) (void)message->Data.DataBuffer.Data[0];
  });
  const auto f = Measure(n, 1, [&] {
    (void)rig.sender->SendTo(kSync, rig.to);
    auto got = rig.Take();
    if (!got) return 1L;
    Message message{std::move(*got), {}};
    return master_side.Send(std::move(message), rig.done.get_token()) ? 0L : 1L;
  });
  server.request_stop();
  return f;
}

// The queue alone, with no socket: items of MessageData's size buffered
// and taken, to tell its share of the figures above from the socket's.
Figures QueueAlone(long n) {
  constexpr long kBurst = 16;
  MessageDataQueue queue(20);
  return Measure(n, kBurst, [&] {
    for (long i = 0; i < kBurst; ++i) (void)queue.TrySend(MessageData{});
    long lost = 0;
    for (long i = 0; i < kBurst; ++i) lost += queue.TryReceive() ? 0 : 1;
    return lost;
  });
}

void Print(const char* what, const Figures& f) {
  std::printf("%-58s %8.3f allocs/datagram %10.0f datagrams/s %6ld lost\n", what, f.allocations_per_datagram,
              f.datagrams_per_second, f.lost);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: %s [datagrams per case]\n", argv[0]);
    return 2;
  }
  velkarin::framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  std::printf("PTP socket on loopback: heap allocations per datagram after a warm-up, %ld datagrams per case\n", n);
  std::printf("sizeof(MessageData) %zu bytes, sizeof(Message) %zu bytes\n", sizeof(MessageData), sizeof(Message));
  Print("received, taken one at a time", OneAtATime(n));
  Print("received, taken in bursts of 16 (the queue buffers them)", Bursts(n));
  Print("own marked send returned with its stamp", OwnTransmissions(n));
  Print("received, then moved on to a master-side task", MovedToTheMasterSide(n));
  Print("the queue alone: empty items buffered 16 at a time, taken", QueueAlone(n));
  return 0;
}
