// The PTP controller's dispatch: datagrams per second and heap allocations
// per datagram routed to 1 and to 100 port instances, then the highest
// rate at which a PTP socket on loopback hands every datagram on to the
// dispatcher (the loss-free rate). No peer does this job alone, so there is
// no ratio to print.
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ptp_dispatch
//   build/release/bench/bench_ptp_dispatch
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "framework/log.h"
#include "platform/udp_socket_memory.h"
#include "ptp/controller/controller.h"
#include "alloc_counter.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

// A controller over fakes with one source per domain 0..n-1; nothing is
// bound, datagrams enter through dispatchMessage.
struct Bench {
  core::Config config = core::DefaultConfig();
  platform::FakeNetInterfaces interfaces;
  platform::MemoryUdpFabric fabric;
  std::unique_ptr<platform::UdpNetwork> host = fabric.Host(platform::IPAddress::V4(192, 0, 2, 10));
  base::TimerService timers{base::RealTimeBase()};
  core::RecordingEventSink sink;
  ForeignClocksUnit foreign{ForeignClocksEnvironment{&timers, &sink, {}}};
  std::stop_source done;
  std::unique_ptr<Controller> controller;

  explicit Bench(int instances) {
    config.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets = true;
    ControllerEnvironment env;
    env.config = &config;
    env.interfaces = &interfaces;
    env.sockets.network = host.get();
    env.sockets.precise_time = [] { return base::Now(); };
    env.foreign_clocks = &foreign;
    env.clients.sink = &sink;
    env.sink = &sink;
    env.sources = [] { return std::vector<core::sources::TimeSourceConfiguration>{}; };
    env.print_line = [](std::string_view) {};
    controller = std::make_unique<Controller>(done.get_token(), false,
                                              std::map<std::string, core::sources::MulticastIface>{}, env);
    for (int d = 0; d < instances; ++d) {
      core::sources::TimeSourceConfiguration s;
      s.ExternalClockConfig.protocol = "ptp";
      s.ExternalClockConfig.domain = static_cast<std::uint8_t>(d);
      controller->ConfigureTimeSource(s);
    }
  }
  ~Bench() { done.request_stop(); }
};

MessageData SyncDatagram(std::uint8_t domain) {
  SyncMessage sync;
  sync.Hdr.MessageType = kSync;
  sync.Hdr.Ver = kVersion2008;
  sync.Hdr.MessageLength = SyncMessage::kSize;
  sync.Hdr.DomainNumber = domain;
  const auto bytes = sync.Encode();
  MessageData data;
  data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
  data.DataBuffer.BytesRead = bytes.size();
  data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(192, 0, 2, 1), 319, {}};
  return data;
}

void BM_Dispatch(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  Bench bench(instances);
  std::vector<MessageData> templates;
  for (int d = 0; d < instances; ++d) templates.push_back(SyncDatagram(static_cast<std::uint8_t>(d)));
  std::size_t i = 0;
  long copies = 0;
  const long before = velkarin::bench::Allocations();
  for (auto _ : state) {
    // The copy stands for the socket's copy of each datagram.
    MessageData data = templates[i++ % templates.size()];
    ++copies;
    bench.controller->dispatchMessage(std::move(data));
  }
  const double allocs = static_cast<double>(velkarin::bench::Allocations() - before) /
                        static_cast<double>(state.iterations());
  state.counters["allocs/datagram"] = benchmark::Counter(allocs);
  state.counters["allocs/datagram beyond the copy"] = benchmark::Counter(allocs - 1.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  (void)copies;
}
BENCHMARK(BM_Dispatch)->Arg(1)->Arg(100)->UseRealTime();

// Sends `rate` datagrams a second for a second to a PTP socket on loopback;
// true when every one reached the dispatcher's queue.
bool LossFree(int rate) {
  std::stop_source done;
  MessageDataQueue queue(20);
  auto probe = platform::HostUdpNetwork().Bind({});
  if (!probe.ok()) return false;
  const std::uint16_t port = (*probe)->LocalPort();
  probe.value().reset();
  auto socket = PTPSocket::NewGeneralSocket(port, done.get_token(), &queue, false, false,
                                            SocketEnvironment{nullptr, [] { return base::Now(); }});
  socket->RunSocket();
  std::atomic<long> received{0};
  std::jthread consumer([&](std::stop_token) {
    while (queue.Receive(done.get_token())) ++received;
  });
  auto sender = std::move(platform::HostUdpNetwork().Bind({})).value();
  const auto bytes = SyncDatagram(0).DataBuffer.Data;
  const platform::UdpAddress to{platform::IPAddress::V4(127, 0, 0, 1), port, {}};
  const auto start = std::chrono::steady_clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (int n = 0; n < rate; ++n) {
    std::this_thread::sleep_until(start + n * gap);
    (void)sender->SendTo(bytes, to);
  }
  for (int i = 0; i < 100 && received.load() < rate; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool all = received.load() == rate;
  done.request_stop();
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  velkarin::framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  std::printf("PTP dispatch: datagrams/s and allocations per datagram to 1 and 100 instances\n");
  std::printf("reproduce: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
              "cmake --build build/release -j3 --target bench_ptp_dispatch && "
              "build/release/bench/bench_ptp_dispatch\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int best = 0;
  for (int rate : {1000, 5000, 10000, 20000, 50000, 100000, 200000}) {
    if (!LossFree(rate)) break;
    best = rate;
  }
  std::printf("loss-free rate over loopback (PTP socket to dispatcher queue, 1 s each step): %d datagrams/s\n",
              best);
  return 0;
}
