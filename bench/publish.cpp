// Publishing costs: the latency of Publish with 1 and 8 producers against a
// full queue (the drop path, which must never wait on the output), how many
// events per second the file output writes, processors included, and the
// memory a pipeline takes at start with the default queue and with the
// largest one accepted.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "framework/pipeline.h"

namespace {

using velkarin::framework::AgentRecord;
using velkarin::framework::Client;
using velkarin::framework::Event;
using velkarin::framework::EventPipeline;
using velkarin::framework::PublishMode;
using Clock = std::chrono::steady_clock;

const AgentRecord kAgent{"bench", "velkarin", "2.3.5", "bench-host", "id", "ephemeral"};

// The argument goes only into clock.offset_ns, so events differ in value but have the same fields
// and text. Callers build events before their clock starts, which keeps the map insertions and the
// timestamp out of the figures.
Event SampleEvent(int n) {
  Event e;
  e.timestamp = velkarin::base::Now();
  e.fields["message"] = "Adjusted the clock frequency by -12.5 ppb";
  e.fields["log.level"] = "info";
  e.fields["log.logger"] = "servo";
  e.fields["clock.offset_ns"] = n;
  e.fields["clock.source"] = "ptp";
  return e;
}

std::unique_ptr<EventPipeline> MakePipeline(const std::string& yaml) {
  auto pipeline = EventPipeline::Create(YAML::Load(yaml), kAgent);
  // A pipeline that can't be made ends the process with status 1, so callers use the returned
  // pointer without a check.
  if (!pipeline) {
    fmt::print(stderr, "bench: {}\n", pipeline.error());
    std::exit(1);
  }
  return std::move(pipeline.value());
}

// Drop mode matters in PublishLatency: nothing drains that queue, so a client that waited for room
// would never return.
std::shared_ptr<Client> ConnectTo(EventPipeline& pipeline) {
  return pipeline.Connect({PublishMode::kDropIfFull}).value();
}

// Picks an actual sample by truncating the rank, without interpolation: for 1,000,000 samples and
// p = 0.99 the rank is 989,999.01, so index 989,999 is read. The input must be in ascending order
// and not empty, since size() - 1 is unsigned and would wrap.
double Percentile(const std::vector<std::int64_t>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]);
}

// The cost of reading the clock, which every measured call includes once.
std::int64_t ClockReadNanos() {
  constexpr int kReads = 1'000'000;
  const auto start = Clock::now();
  for (int i = 0; i < kReads; ++i) (void)Clock::now();
  // Integer division drops the fraction: 23,700,000 ns for the million reads is reported as 23 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() /
         kReads;
}

// A dropped event is freed inside Publish; this is that part of its cost.
void EventFreeCost(int count) {
  // All events exist before the first timing, so building them isn't measured.
  std::vector<Event> events;
  events.reserve(count);
  for (int i = 0; i < count; ++i) events.push_back(SampleEvent(i));
  std::vector<std::int64_t> all;
  all.reserve(count);
  for (auto& e : events) {
    // The move empties the vector's element into a local that dies at its closing brace, so the
    // destructor has run before the second clock read. Without the inner scope the event would be
    // freed after the measurement.
    const auto t0 = Clock::now();
    { Event gone = std::move(e); }
    all.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  std::sort(all.begin(), all.end());
  fmt::print("Freeing one sample event (part of every drop): p50 {:.0f} ns, p99 {:.0f} ns\n",
             Percentile(all, 0.50), Percentile(all, 0.99));
}

void PublishLatency(int producers, int per_producer) {
  // Never started: the queue fills once and every further event is dropped.
  auto pipeline = MakePipeline("output: {discard: {}}\nqueue: {mem: {events: 4096}}");
  auto filler = ConnectTo(*pipeline);
  // The count must match the queue size in the YAML above; with fewer events the first timed calls
  // would find room and not take the drop path.
  for (int i = 0; i < 4096; ++i) filler->Publish(SampleEvent(i));

  // One vector per producer, all created before the threads start: each thread writes only to its
  // own element and the outer vector never reallocates, so no lock is needed.
  std::vector<std::vector<std::int64_t>> samples(producers);
  // Each producer arrives once its events are built, so the timed loops start together and no
  // thread measures while another is still building.
  std::latch ready(producers);
  {
    // The threads join when this scope closes; only then may the samples be read. The vector is
    // declared after the latch, so the threads end before the latch is destroyed.
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, p] {
        auto client = ConnectTo(*pipeline);
        std::vector<Event> events;
        events.reserve(per_producer);
        for (int i = 0; i < per_producer; ++i) events.push_back(SampleEvent(i));
        auto& mine = samples[p];
        mine.reserve(per_producer);
        ready.arrive_and_wait();
        for (auto& e : events) {
          const auto t0 = Clock::now();
          client->Publish(std::move(e));
          mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        }
      });
    }
  }
  std::vector<std::int64_t> all;
  // Percentiles are taken over the calls of all producers together, not averaged per thread.
  // Sorting also makes the last element the maximum printed below.
  for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  const auto stats = pipeline->Stats();
  fmt::print("Publish, full queue, {} producer{}: p50 {:.0f} ns, p99 {:.0f} ns, p99.9 {:.0f} ns, "
             "max {} ns ({} calls, {} dropped)\n",
             producers, producers == 1 ? "" : "s", Percentile(all, 0.50), Percentile(all, 0.99),
             Percentile(all, 0.999), all.back(), all.size(), stats.dropped);
}

// Each round fills a queue sized for exactly its events before the pipeline starts, then times
// from Start to the end of Drain, so the producer's work isn't part of the rate. The rounds share
// one directory and their times and counts are summed.
void FileThroughput(int rounds, int events) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkarin-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  double seconds = 0;
  std::uint64_t published = 0;
  bool drained = true;
  for (int round = 0; round < rounds; ++round) {
    // Doubled braces are fmt's escape for the literal braces of the YAML.
    auto pipeline = MakePipeline(fmt::format(
        "output: {{file: {{path: '{}'}}}}\nqueue: {{mem: {{events: {}}}}}", dir.string(), events));
    auto client = ConnectTo(*pipeline);
    for (int i = 0; i < events; ++i) client->Publish(SampleEvent(i));
    const auto start = Clock::now();
    pipeline->Start();
    // Drain stands first so that it runs in each round; with the operands swapped, one round that
    // timed out would skip the wait in the rounds after it.
    drained = pipeline->Drain(600 * velkarin::base::kSecond) && drained;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    published += pipeline->Stats().published;
  }
  // Each round's client and pipeline are destroyed at the end of its iteration, so the files are
  // sized after the pipelines are gone and before the directory is removed.
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) bytes += entry.file_size();
  std::filesystem::remove_all(dir);
  fmt::print("File output: {:.0f} events/s ({} events in {:.3f} s{}; {:.1f} MB/s kept on disk "
             "after rotation)\n",
             static_cast<double>(published) / seconds, published, seconds, drained ? "" : ", NOT fully drained",
             static_cast<double>(bytes) / seconds / 1e6);
}

// Resident memory of this process, from /proc/self/statm.
double ResidentMiB() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  // The first two numbers are total and resident size, both in pages: 2,560 resident pages of 4096
  // bytes give 10 MiB. If either is missing the result is 0, as when the file can't be opened.
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What a started pipeline adds to the resident memory, with nothing
// published: the queue is allocated whole when the pipeline is made.
void StartupMemory(std::size_t queue_events) {
  const double before = ResidentMiB();
  auto pipeline = MakePipeline(fmt::format("output: {{discard: {{}}}}\nqueue: {{mem: {{events: {}}}}}", queue_events));
  pipeline->Start();
  const double after = ResidentMiB();
  fmt::print("Start-up RSS with queue.mem.events {}: +{:.2f} MiB for the pipeline (process {:.1f} MiB)\n",
             queue_events, after - before, after);
}

}  // namespace

int main() {
  // Memory is measured first, and the small queue before the large one: heap that earlier work
  // freed but the process kept could be reused by a later pipeline and hide its growth.
  StartupMemory(velkarin::framework::PipelineSettings{}.queue_events);
  StartupMemory(velkarin::framework::kMaxQueueEvents);
  fmt::print("Each Publish timing includes one clock read of about {} ns.\n", ClockReadNanos());
  EventFreeCost(1'000'000);
  PublishLatency(1, 1'000'000);
  PublishLatency(8, 250'000);
  FileThroughput(5, 60'000);
  fmt::print(
      "Reproduce: cmake -S /work/main -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "
      "-DVELKARIN_TESTS=ON && cmake --build build/release -j4 --target bench_publish && "
      "build/release/bench/bench_publish\n");
  return 0;
}
