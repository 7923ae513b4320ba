// The mesh's control loop and announcement receiver with 20 announcers
// filed and 4 upstreams (2 steering, 2 monitor-only, 100 error-of-source
// samples each, as a feed's port keeps), on virtual time:
//   - one control-loop pass, as the 5 s tick runs it (the upstream check
//     every second pass and the upstream events every sixth included),
//     and its two heaviest steps alone: the t-test ranking (4 sample
//     copies, 6 pairs) and the 4 upstream events;
//   - one received announcement: decoded, authenticated and filed as the
//     topic reader and the receiver do it (an announcer already filed
//     announcing again), and filed alone: again with the same quality,
//     with a new distance (the order rebuilt), and a newcomer better than
//     the worst of the full table pushing that one out;
//   - one Welch t-test pair of two 100-sample sets.
// Each with the heap allocations it makes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/timer_service.h"
#include "base/virtual_time_base.h"
#include "core/events/event_sink.h"
#include "discipline/statistics/std_dev.h"
#include "discipline/statistics/welch_ttest.h"
#include "framework/log.h"
#include "fuzz/identity_host.h"
#include "mesh/control_loop.h"
#include "mesh/foreign_seats.h"
#include "mesh/node.h"
#include "mesh/scores.h"
#include "mesh/state.h"
#include "mesh/mesh_support.h"
#include "ptp/client/offsets.h"
#include "../alloc_counter.h"

namespace {

using namespace velkarin;

constexpr int kAnnouncers = 20;
constexpr int kUpstreams = 4;
constexpr std::uint32_t kDomain = 115;
const std::vector<std::pair<std::string, std::string>> kUtc = {{"utcsource", "direct"}};

// A sample set of the port's size, normally spread.
discipline::StdDev Samples(std::mt19937_64& random, double mean, double sd) {
  discipline::StdDev samples(ptp::kErrorOfSourceSamples);
  std::normal_distribution<double> value(mean, sd);
  for (std::size_t i = 0; i < ptp::kErrorOfSourceSamples; ++i) samples.AddValue(value(random));
  return samples;
}

// A feed's port as the loop reads it: an error of source and a copy of
// its samples.
struct SampledPort final : mesh::FeedPort {
  explicit SampledPort(discipline::StdDev s) : samples(std::move(s)) {}
  float GetErrorOfSource() override { return 2; }
  std::optional<discipline::StdDev> GetStdDev() override { return samples; }
  discipline::StdDev samples;
};

// Events are built in full and dropped at the hand-over.
class DroppingSink final : public core::EventSink {
 public:
  void Publish(framework::Event) override { ++published; }
  core::UriRegister* Pruning() override { return nullptr; }
  bool StdoutEnabled() override { return false; }
  void PrintLine(std::string_view) override {}
  void SubmitAssociationsUpdate(core::AssociationUpdate) override {}
  base::WallTime Now() override { return base::WallTime::FromUnixNanos(1'704'067'200'000'000'000); }
  long published = 0;
};

// Discovery's choice and blacklist from the foreign-seat table; the sends
// and removals a steady mesh never asks for are counted, so a fixture that
// stops being steady shows.
class TablePeers final : public mesh::ControlPeers {
 public:
  explicit TablePeers(mesh::ForeignSeatTable& table) : table_(table) {}
  bool SendRequestFeed(const p2p::PeerId&) override {
    ++unexpected;
    return true;
  }
  void SendCancelFeed(const p2p::PeerId&) override { ++unexpected; }
  void Delete(const std::shared_ptr<mesh::ConnectedPeer>&) override { ++unexpected; }
  void removeServer(const std::shared_ptr<mesh::ConnectedPeer>&) override { ++unexpected; }
  void CancelAllPeers() override { ++unexpected; }
  base::Result<mesh::Pair> GetBestServerAvailable(bool any) override { return table_.GetBestServerAvailable(any); }
  void BlacklistPeer(const p2p::PeerId& peer) override { table_.BlacklistPeer(peer); }
  int unexpected = 0;

 private:
  mesh::ForeignSeatTable& table_;
};

core::TessarinConfig Settings() {
  core::TessarinConfig config;
  config.domains = {kDomain};
  config.seats_to_fill = kUpstreams;
  config.concurrent_sources = 2;
  config.preference_score = 50;
  config.advanced.is_better_factor = 1.4f;
  config.active_sync_interval = -3;
  config.active_delayrequest_interval = -3;
  config.monitor_sync_interval = 0;
  config.monitor_delayrequest_interval = 1;
  return config;
}

// One announcer: its own identity, and a signed announcement of two seats
// for the mesh domain at its distance.
struct Announcer {
  Announcer(std::uint8_t seed, float distance) : host(seed), node(host) {
    announcement.set_seatsavailable(2);
    *announcement.mutable_upstreamquality() = mesh::testing::Quality(distance, kUtc);
    auto* dms = announcement.add_domainminimumscores();
    dms->set_domain(kDomain);
    dms->set_minimumscore(0);
    *announcement.mutable_messagedata() = node.NewMessageData("bench", false);
    announcement.mutable_messagedata()->set_sign(*node.signProtoMessage(announcement));
    bytes = announcement.SerializeAsString();
  }
  fuzz::IdentityHost host;
  mesh::Node node;
  tessarin::PTPSetupCapacityAnnounceMessage announcement;
  std::string bytes;
};

// The receiving node's mesh: the full foreign-seat table, the first four
// announcers as its upstreams (the nearest ones, so no move is due), the
// score store and the loop.
struct Mesh {
  Mesh() {
    for (int i = 0; i < kAnnouncers; ++i) {
      announcers.push_back(std::make_unique<Announcer>(static_cast<std::uint8_t>(i + 1), 10.0f + 2.0f * i));
      table->Receive(announcers.back()->announcement);
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < kUpstreams; ++i) AddUpstream(i, Samples(random, 100 + 5 * i, 20));
    // The loop settles which upstreams steer in its first passes.
    for (int i = 0; i < 12; ++i) loop.Pass();
    sink.published = 0;
  }

  void AddUpstream(int i, discipline::StdDev samples) {
    const auto& announcer = *announcers[i];
    auto record = std::make_shared<mesh::ConnectedPeer>(announcer.host.Id());
    record->upstreamQuality = announcer.announcement.upstreamquality();
    record->ptpClient = std::make_shared<SampledPort>(std::move(samples));
    record->friendlyName = "upstream-" + std::to_string(i);
    record->addr = platform::IPAddress::V4(10, 0, 0, static_cast<std::uint8_t>(i + 1));
    std::lock_guard tables(state.tablesLock);
    state.serverPeers.emplace(record->peerID, record);
    scores.CalculateServerPeerMinMaxAverageRootDistanceValues();
  }

  base::VirtualTimeBase time;
  base::TimerService timers{time};
  core::TessarinConfig config = Settings();
  mesh::State state{config, ptp::ClockIDField{}};
  mesh::ScoreStore scores{state, {"hqosc-10000"},
                          mesh::ScoreEnvironment{[] { return 0; }, [] { return false; }, [](std::string_view) {}}};
  std::shared_ptr<mesh::ForeignSeatTable> table = mesh::ForeignSeatTable::Make(state, timers);
  TablePeers peers{*table};
  DroppingSink sink;
  std::stop_source done;
  mesh::ControlLoop loop{done.get_token(), mesh::MakeControlSettings(config),
                         mesh::ControlParts{&state, &scores, &peers, &time, &timers, &sink, 7}};
  fuzz::IdentityHost receiver_host{0x42};
  mesh::Node receiver{receiver_host};
  std::vector<std::unique_ptr<Announcer>> announcers;
};

void CountAllocations(benchmark::State& state, long before) {
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(bench::Allocations() - before),
                                                     benchmark::Counter::kAvgIterations);
}

template <class Step>
void Timed(benchmark::State& state, Step&& step) {
  const long before = bench::Allocations();
  for (auto _ : state) step();
  CountAllocations(state, before);
}

// The loop's figures hold for a mesh that keeps its upstreams.
void CheckSteady(benchmark::State& state, Mesh& mesh) {
  std::lock_guard tables(mesh.state.tablesLock);
  if (mesh.peers.unexpected != 0 || mesh.state.serverPeers.size() != kUpstreams) {
    state.SkipWithError("the fixture mesh changed its upstreams");
  }
}

void BM_ControlPass(benchmark::State& state) {
  Mesh mesh;
  Timed(state, [&] { mesh.loop.Pass(); });
  CheckSteady(state, mesh);
  state.counters["events"] = benchmark::Counter(static_cast<double>(mesh.sink.published), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ControlPass)->Unit(benchmark::kMicrosecond);

void BM_TTestRanking(benchmark::State& state) {
  Mesh mesh;
  Timed(state, [&] { mesh.loop.calculateServerWelchTwoSampleTTests(); });
  CheckSteady(state, mesh);
}
BENCHMARK(BM_TTestRanking)->Unit(benchmark::kMicrosecond);

void BM_UpstreamEvents(benchmark::State& state) {
  Mesh mesh;
  Timed(state, [&] { mesh.loop.logTessarinStats(); });
  if (mesh.sink.published != kUpstreams * state.iterations()) state.SkipWithError("not one event per upstream");
}
BENCHMARK(BM_UpstreamEvents)->Unit(benchmark::kMicrosecond);

// An announcer already filed announces again, from its bytes on the topic.
void BM_ReceiveAnnouncement(benchmark::State& state) {
  Mesh mesh;
  std::size_t next = 0;
  long genuine = 0;
  Timed(state, [&] {
    tessarin::PTPSetupCapacityAnnounceMessage announcement;
    const auto& bytes = mesh.announcers[next++ % kAnnouncers]->bytes;
    if (!announcement.ParseFromString(bytes) || !mesh::Authenticate(mesh.receiver, announcement, std::nullopt)) return;
    ++genuine;
    mesh.table->Receive(announcement);
  });
  if (genuine != state.iterations()) state.SkipWithError("an announcement did not authenticate");
}
BENCHMARK(BM_ReceiveAnnouncement)->Unit(benchmark::kMicrosecond);

enum Filing { kSameQuality, kNewDistance, kPushOut };

// Filing an authenticated announcement. A newcomer pushing out the worst
// needs one announcer more than the table holds, each coming back nearer
// than the last: announcer n mod 21 is the one pushed out one step before.
void BM_FileAnnouncement(benchmark::State& state) {
  Mesh mesh;
  const auto filing = static_cast<Filing>(state.range(0));
  if (filing == kPushOut) mesh.announcers.push_back(std::make_unique<Announcer>(kAnnouncers + 1, 1e9f));
  std::vector<tessarin::PTPSetupCapacityAnnounceMessage> announcements;
  for (const auto& announcer : mesh.announcers) announcements.push_back(announcer->announcement);
  // Whole numbers stay exact in a float below 2^24.
  float distance = 1.6e7f;
  std::size_t next = 0;
  const auto file = [&] {
    auto& announcement = announcements[next++ % announcements.size()];
    if (filing != kSameQuality) announcement.mutable_upstreamquality()->set_rootdistance(distance--);
    mesh.table->Receive(announcement);
  };
  // The filed announcers announce once first, so the 21st comes in nearer
  // than all of them.
  for (int i = 0; i < kAnnouncers; ++i) file();
  Timed(state, file);
  if (distance < -1.6e7f) state.SkipWithError("the distances ran out of exact whole numbers");
  std::lock_guard lock(mesh.state.lock);
  if (mesh.state.foreignSeats.size() != mesh::kForeignSeatsLimit) state.SkipWithError("the table is not full");
}
BENCHMARK(BM_FileAnnouncement)
    ->ArgName("filing")
    ->Arg(kSameQuality)
    ->Arg(kNewDistance)
    ->Arg(kPushOut)
    ->Unit(benchmark::kMicrosecond);

void BM_WelchPair(benchmark::State& state) {
  std::mt19937_64 random(11);
  const auto a = Samples(random, 100, 20);
  const auto b = Samples(random, 105, 30);
  Timed(state, [&] {
    auto result = discipline::TwoSampleWelchTTest(a, b, discipline::LocationHypothesis::kDifferent);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_WelchPair)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  framework::ConfigureLog(quiet);
  std::printf("Mesh control loop, 20 announcers and 4 upstreams: per pass, per received announcement, per t-test pair\n");
  std::printf("reproduce: scripts/configure release && "
              "cmake --build build/release -j3 --target bench_mesh_control_loop && "
              "build/release/bench/bench_mesh_control_loop\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
