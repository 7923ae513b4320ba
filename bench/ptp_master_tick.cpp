// One tick of a master side serving 1,000 and 10,000 unicast Sync
// subscribers at interval -4 (16 a second each, spread over 8 offsets of
// the 128 fractional slots): time per tick, time per Sync built and handed
// to the socket layer, and heap allocations per tick. The master side has
// no sockets here, so the figures are the tick's own work (slot walk,
// template copy, stamping, encoding) without the system call.
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ptp_master_tick
//   build/release/bench/bench_ptp_master_tick
#include <benchmark/benchmark.h>

#include <memory>

#include "base/virtual_time_base.h"
#include "platform/net_interfaces.h"
#include "ptp/server/server.h"
#include "alloc_counter.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

struct Master {
  base::VirtualTimeBase time;
  platform::FakeNetInterfaces interfaces;
  Statistics stats{0, nullptr, true, false, "bench"};
  std::stop_source done;
  std::unique_ptr<Server> server;

  explicit Master(int subscribers) {
    core::ClockConfig config;
    config.serve_unicast = true;
    config.sync_interval = -4;
    config.delayrequest_interval = -4;
    ServerEnvironment env;
    env.time = &time;
    env.precise_time = [] { return base::WallTime::FromUnixNanos(1'704'067'210'000'000'000); };
    env.interfaces = &interfaces;
    server = Server::NewServer({done.get_token(), nullptr}, {}, nullptr, &stats, nullptr, config, {}, env);
    for (int i = 0; i < subscribers; ++i) {
      RequestUnicastTransmissionTLV tlv;
      tlv.MessageType = kSync << 4;
      tlv.LogMessageInterval = -4;
      tlv.Duration = 3600;
      PortIDField from;
      from.ClockIdentity.Id[6] = static_cast<std::uint8_t>(i >> 8);
      from.ClockIdentity.Id[7] = static_cast<std::uint8_t>(i);
      from.PortNumber = 1;
      auto bytes = EncodeRequest({kVersion2008, 0, from, 1}, {}, tlv);
      Message m;
      m.Data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
      m.Data.SourceIPAddr = platform::UdpAddress{platform::IPAddress::V4(198, 18, i >> 8, i & 0xFF), 320, {}};
      (void)m.Header.Decode(m.Data.DataBuffer.Data);
      server->HandleMessage(m);
      if (i % 512 == 0) server->Drain();
    }
    server->Drain();
    for (int i = 0; i < 2000; ++i) server->DoPeriodicTasks();
  }
};

void BM_Tick(benchmark::State& state) {
  Master master(static_cast<int>(state.range(0)));
  const long allocations = bench::Allocations();
  std::int64_t ticks = 0;
  for (auto _ : state) {
    master.server->DoPeriodicTasks();
    ++ticks;
  }
  const double per_tick = static_cast<double>(state.range(0)) * 16.0 / 128.0;
  state.counters["allocations_per_tick"] =
      static_cast<double>(bench::Allocations() - allocations) / static_cast<double>(ticks);
  state.counters["syncs_per_tick"] = per_tick;
  state.counters["ns_per_sync"] = benchmark::Counter(static_cast<double>(ticks) * per_tick,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  master.server->Drain();
}
BENCHMARK(BM_Tick)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
