// One exchange through a PTP port instance: a two-step Sync, its Follow_Up
// and the Delay_Resp to the Delay_Req it caused, handled as the receive
// task handles them, with the Delay_Req leaving through the port's send
// task. Prints the time per exchange, the heap allocations per exchange and
// per observation handed to the servo. The port's sockets drop what they
// send, since the in-memory network copies and records every datagram,
// which would count its own allocations as the port's.
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ptp_client_exchange
//   build/release/bench/bench_ptp_client_exchange
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/time_base.h"
#include "base/timer_service.h"
#include "core/config/config.h"
#include "core/events/recording_sink.h"
#include "platform/udp_socket_memory.h"
#include "ptp/client/client.h"
#include "alloc_counter.h"

namespace {

using namespace velkarin;
using namespace velkarin::ptp;

constexpr std::int64_t kStart = 1'704'067'210'000'000'000;
constexpr std::int64_t kSyncSpacing = 62'500'000;  // interval -4
const PortIDField kMaster{{{0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x12, 0x34, 0x56}}, 1};
const PortIDField kLocal{{{0x02, 0x42, 0xAC, 0xFF, 0xFE, 0x11, 0x00, 0x02}}, 999};
const platform::IPAddress kMasterIP = platform::IPAddress::V4(10, 0, 0, 1);

template <class Record>
Message Datagram(const Record& r) {
  Message m;
  auto bytes = r.Encode();
  m.Data.DataBuffer.Data.assign(bytes.begin(), bytes.end());
  m.Data.DataBuffer.BytesRead = bytes.size();
  m.Data.SourceIPAddr = platform::UdpAddress{kMasterIP, kEventPort, {}};
  m.Header = r.Hdr;
  return m;
}

HeaderField Header(std::uint8_t type, std::size_t size, std::uint8_t flags0) {
  HeaderField h;
  h.MessageType = type;
  h.Ver = kVersion2008;
  h.MessageLength = static_cast<std::uint16_t>(size);
  h.FlagField = {flags0, 0};
  h.SourcePortIdentity = kMaster;
  h.LogMessageInterval = -4;
  return h;
}

// Writes a sequence number and a timestamp into a datagram in place, so the
// loop builds nothing.
void Stamp(Message& m, std::uint16_t sequence, std::int64_t ns, std::size_t timestamp_at = 34) {
  m.Header.SequenceId = sequence;
  auto& d = m.Data.DataBuffer.Data;
  d[30] = static_cast<std::uint8_t>(sequence >> 8);
  d[31] = static_cast<std::uint8_t>(sequence);
  const auto t = TimestampField::FromTime(base::WallTime::FromUnixNanos(ns));
  WireWriter w(std::span<std::uint8_t>(d).subspan(timestamp_at, TimestampField::kSize));
  t.Write(w);
}

// A socket of the in-memory network whose sends go nowhere and cost
// nothing; everything else is the network's.
class SendlessSocket final : public platform::UdpSocket {
 public:
  explicit SendlessSocket(std::unique_ptr<platform::UdpSocket> inner) : inner_(std::move(inner)) {}
  std::uint16_t LocalPort() const override { return inner_->LocalPort(); }
  base::Status JoinMulticast(const platform::IPAddress& group) override { return inner_->JoinMulticast(group); }
  base::Result<platform::ReceivedDatagram> Receive(std::span<std::uint8_t> data,
                                                   std::span<std::uint8_t> control) override {
    return inner_->Receive(data, control);
  }
  base::Status SendTo(std::span<const std::uint8_t>, const platform::UdpAddress&,
                      const platform::SendFrom&) override {
    return {};
  }
  void Stop() override { inner_->Stop(); }
  bool Stopped() const override { return inner_->Stopped(); }

 private:
  std::unique_ptr<platform::UdpSocket> inner_;
};

class SendlessNetwork final : public platform::UdpNetwork {
 public:
  explicit SendlessNetwork(std::unique_ptr<platform::UdpNetwork> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<platform::UdpSocket>> Bind(const platform::UdpSocketOptions& options) override {
    auto bound = inner_->Bind(options);
    if (!bound.ok()) return bound;
    return std::unique_ptr<platform::UdpSocket>(std::make_unique<SendlessSocket>(std::move(bound).value()));
  }

 private:
  std::unique_ptr<platform::UdpNetwork> inner_;
};

struct Bench {
  core::Config config = core::DefaultConfig();
  platform::FakeNetInterfaces interfaces;
  platform::MemoryUdpFabric fabric;
  std::unique_ptr<platform::UdpNetwork> host =
      std::make_unique<SendlessNetwork>(fabric.Host(platform::IPAddress::V4(10, 0, 0, 2)));
  base::TimerService timers{base::RealTimeBase()};
  core::RecordingEventSink sink;
  ForeignClocksUnit foreign{ForeignClocksEnvironment{&timers, &sink, {}}};
  std::stop_source done;
  MessageDataQueue queue{20};
  std::unique_ptr<PTPSocket> event =
      PTPSocket::NewGeneralSocket(kEventPort, done.get_token(), &queue, false, false, {host.get()});
  std::unique_ptr<PTPSocket> general =
      PTPSocket::NewGeneralSocket(kGeneralPort, done.get_token(), &queue, false, false, {host.get()});
  std::atomic<std::int64_t> now{kStart};
  std::atomic<long> observations{0};
  std::shared_ptr<Client> client;

  Bench() {
    core::sources::TimeSourceConfiguration source;
    source.ClockType = 1;
    source.ExternalClockConfig.protocol = "ptp";
    source.ExternalClockConfig.sync_interval = -4;
    source.ExternalClockConfig.delayrequest_interval = -4;
    source.ExternalClockConfig.hybrid_e2e = true;  // Delay_Req to the master, no tempered wait
    ClientEnvironment env;
    env.sink = &sink;
    env.foreign_clocks = &foreign;
    env.config = &config;
    env.interfaces = &interfaces;
    env.precise_time = [this] { return base::WallTime::FromUnixNanos(now.load()); };
    env.servo.register_observation = [this](core::sources::SingleObservation o) {
      benchmark::DoNotOptimize(o);
      ++observations;
    };
    Channels channels;
    client = Client::NewClient(done.get_token(), channels, {general.get(), event.get()},
                               std::make_shared<CommonOrigin>(), source, kLocal, std::nullopt, env);
    client->Start();
    ForeignClock best;
    best.PortID = kMaster;
    best.announceMessage.Hdr = Header(kAnnounce, AnnounceMessage::kSize, 0);
    best.FirstMessage = Datagram(best.announceMessage);
    client->DoBMCReset(best);
  }
  ~Bench() { done.request_stop(); }
};

void BM_Exchange(benchmark::State& state) {
  Bench b;
  SyncMessage syncRecord;
  syncRecord.Hdr = Header(kSync, SyncMessage::kSize, kFlagTwoStep);
  FollowUpMessage followRecord;
  followRecord.Hdr = Header(kFollowUp, FollowUpMessage::kSize, 0);
  DelayResponseMessage respRecord;
  respRecord.Hdr = Header(kDelayResp, DelayResponseMessage::kSize, 0);
  respRecord.RequestingPortIdentity = kLocal;
  Message sync = Datagram(syncRecord);
  Message follow = Datagram(followRecord);
  Message resp = Datagram(respRecord);

  std::uint16_t seq = 0;
  std::int64_t local = kStart;
  auto one = [&] {
    local += kSyncSpacing;
    b.now = local + 100'000;
    Stamp(sync, seq, 0);
    sync.Data.CMsgData.AppTimestamp = base::WallTime::FromUnixNanos(local + 50'000);
    b.client->HandleMessage(sync);
    Stamp(follow, seq, local + 1'000'000);
    b.client->HandleMessage(follow);
    // The Delay_Req's number follows the Sync's one for one here.
    Stamp(resp, seq, local + 100'000 + 1'030'000);
    b.client->HandleMessage(resp);
    ++seq;
  };
  // Warm up past the store's warm-up and the first windows.
  for (int i = 0; i < 2000; ++i) one();
  const long before = velkarin::bench::Allocations();
  const long observationsBefore = b.observations.load();
  std::int64_t exchanges = 0;
  for (auto _ : state) {
    one();
    ++exchanges;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double total = static_cast<double>(velkarin::bench::Allocations() - before) / static_cast<double>(exchanges);
  state.counters["allocs/exchange"] = benchmark::Counter(total);
  const double observations = static_cast<double>(b.observations.load() - observationsBefore);
  // The loop outruns the send task (a port sees at most 128 Syncs a second),
  // so some exchanges lose their Delay_Req; the allocations per observation
  // show where the heap is used.
  state.counters["observations/exchange"] = benchmark::Counter(observations / static_cast<double>(exchanges));
  state.counters["allocs/observation"] =
      benchmark::Counter(observations > 0 ? total * static_cast<double>(exchanges) / observations : 0.0);
}
BENCHMARK(BM_Exchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
