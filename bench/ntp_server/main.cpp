// Our NTP server against chronyd on the same load, in one run: each is
// loaded by the generator of bench_ntp_load at 1, 2 and 4 threads (16
// sockets x 16 requests in flight, 1 s warm-up, 5 s counted), one after
// the other on 127.0.0.1:123 inside a network namespace this program makes
// for itself, while a chronyd client (-x, polling 16 times a second)
// measures the server's offset. chronyd serves the host clock; our server
// runs in-process on a simulated clock 100 us ahead of it without drift
// (small, as chronyd logs offsets to four digits). For each load it prints
// the replies/s and, beside them, the offset the client measured during
// that load (less the server's true offset) against the figure it measured
// idle; then both best rates, the ratio ours/chronyd and the heap
// allocations per reply during our runs (generator included). Needs root
// (for the namespace) and chronyd.
//
// Reproduce:
//   cmake --preset release && cmake --build build/release -j4 --target bench_ntp_server
//   sudo build/release/bench/bench_ntp_server
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/fixtures/ntp_netns.h"
#include "../ntp_load/load_generator.h"
#include "base/virtual_time_base.h"
#include "discipline/adjusttime/adjusttime.h"
#include "framework/log.h"
#include "ntp/server.h"
#include "platform/simulated_clock_services.h"
#include "platform/udp_socket.h"
#include "ptp/sockets/ptp_socket.h"
#include "support/ntp_rig.h"

#include "../alloc_counter.h"

namespace {

using namespace velkarin;
using velkarin::bench::LoadOptions;
using velkarin::bench::LoadResult;
using velkarin::bench::RunLoad;
using namespace velkarin::integration;
using namespace std::chrono_literals;

constexpr int kThreads[] = {1, 2, 4};
constexpr std::int64_t kOurOffsetNs = 100'000;

LoadResult Load(int threads) {
  LoadOptions o;
  o.threads = threads;
  o.sockets = 16;
  o.in_flight = 16;
  o.seconds = 5;
  return RunLoad(o, 1.0);
}

// The offsets (ns, less the server's true offset) in a measurements log
// from line `from` on, and the count of lines there now.
std::vector<double> OffsetsFrom(const std::string& log, std::size_t from, double true_offset_ns, std::size_t* now) {
  const auto all = MeasuredOffsets(log);
  *now = all.size();
  std::vector<double> out;
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].value * 1e9 - true_offset_ns);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Sd(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double mean = 0, sq = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(v.size()));
}

// A chronyd client of 127.0.0.1 measuring a server whose true offset from
// the host clock is known, idle and under each load.
class MeasuredServer {
 public:
  MeasuredServer(const TempDir& dir, const std::string& name, double true_offset_ns)
      : log_(dir.File(name + "/measurements.log")), true_offset_ns_(true_offset_ns) {
    dir.Write(name + ".conf", ChronydClientConfig(dir, name, "127.0.0.1", -4, ChronydRole::kMeasures));
    client_.emplace(ProcessOptions{"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File(name + ".conf")},
                                   dir.path(), {}, {}});
    // The initial burst, then 3 s of polls as the idle figure.
    std::size_t lines = 0;
    for (int i = 0; i < 100 && lines < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      OffsetsFrom(log_, 0, 0, &lines);
    }
    std::this_thread::sleep_for(3s);
    const auto idle = OffsetsFrom(log_, lines, true_offset_ns_, &mark_);
    idle_ = Median(idle);
  }

  // Runs the load and prints its rate beside the offset measured meanwhile.
  LoadResult Run(const char* who, int threads) {
    const long before = velkarin::bench::g_allocations.load();
    const LoadResult r = Load(threads);
    allocations_ += velkarin::bench::g_allocations.load() - before;
    const auto during = OffsetsFrom(log_, mark_, true_offset_ns_, &mark_);
    std::printf("%-8s %d thread(s): %9.0f replies/s  bad %llu  lost %llu | client's offset %8.1f us (sd %7.1f us, "
                "%zu samples), idle %6.1f us, shift %7.1f us\n",
                who, threads, r.Rate(), static_cast<unsigned long long>(r.bad),
                static_cast<unsigned long long>(r.lost), Median(during) / 1e3, Sd(during) / 1e3, during.size(),
                idle_ / 1e3, (Median(during) - idle_) / 1e3);
    std::fflush(stdout);
    return r;
  }

  // Heap allocations during the loads (generator included).
  long Allocations() const { return allocations_; }

 private:
  std::string log_;
  double true_offset_ns_;
  std::optional<Process> client_;
  double idle_ = 0;
  std::size_t mark_ = 0;
  long allocations_ = 0;
};

double RunChronyd(const TempDir& dir) {
  dir.Write("server.conf", "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\npidfile " +
                               dir.File("server.pid") + "\ndriftfile " + dir.File("server.drift") + "\n");
  Process server({"/usr/sbin/chronyd", {"-x", "-u", "root", "-d", "-f", dir.File("server.conf")}, dir.path(), {}, {}});
  std::this_thread::sleep_for(1s);
  MeasuredServer measured(dir, "chronyd-client", 0);
  double best = 0;
  for (int t : kThreads) best = std::max(best, measured.Run("chronyd", t).Rate());
  return best;
}

double RunOurs(const TempDir& dir, double* allocs_per_reply) {
  static platform::SimulatedClockServices services(base::RealTimeBase(),
                                                   {.offset = base::Duration(kOurOffsetNs), .drift_ppb = 0});
  static discipline::adjusttime::AdjustTime unit(services, base::RealTimeBase());
  unit.Start(false);
  base::VirtualTimeBase time;
  ntp::ServerEnvironment env = ntp::DefaultServerEnvironment();
  env.clock = [] { return unit.GetPreciseTime(); };
  env.time = &time;
  // A clock good to the microsecond: a client polls no faster than the
  // precision a server claims allows (the record's initial 0 is 1 s).
  env.host_clock = [] { return ntp::HostClockReading{1'000, 100}; };
  core::sources::TimeSourceConfiguration cfg;
  cfg.ExternalClockConfig.protocol = "ntp";
  cfg.ExternalClockConfig.interface = "lo";
  cfg.ExternalClockConfig.serve_unicast = true;
  std::stop_source done;
  auto server = ntp::NewServer(done.get_token(), cfg, env);
  if (!server) {
    std::fprintf(stderr, "our server: %s\n", server.error().c_str());
    return 0;
  }
  (*server)->RunServer();
  time.WaitForSleepers(2);
  (*server)->UpdateTimeSource(0x20, {});  // answer as stratum 1
  (*server)->UpdateReference();
  time.Advance(ntp::NTPServer::kStartDelay);
  std::this_thread::sleep_for(100ms);
  // The simulated clock starts from one reading of the host clock, a few
  // microseconds off what it was set to on a loaded machine: its true
  // offset is read against the host clock.
  const ptp::ClockReadings now =
      ptp::ReadClocksTogether([] { return unit.GetPreciseTime(); }, platform::KernelStampClockNs);
  MeasuredServer measured(dir, "ours-client", static_cast<double>(now.precise.UnixNanos() - now.realtime_ns));
  double best = 0;
  std::uint64_t replies = 0;
  for (int t : kThreads) {
    const LoadResult r = measured.Run("ours", t);
    replies += r.good;
    best = std::max(best, r.Rate());
  }
  *allocs_per_reply = replies > 0 ? static_cast<double>(measured.Allocations()) / static_cast<double>(replies) : 0;
  done.request_stop();
  return best;
}

}  // namespace

int main() {
  velkarin::framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  if (!Have("/usr/sbin/chronyd")) {
    std::fprintf(stderr, "needs /usr/sbin/chronyd\n");
    return 1;
  }
  if (!velkarin::ntp::testing::EnterOwnNetworkNamespace()) {
    std::fprintf(stderr, "needs root: a network namespace of its own holds port 123\n");
    return 1;
  }
  std::printf("NTP server throughput, chronyd -x vs ours in-process, 127.0.0.1:123 in a private namespace\n");
  std::printf("load: 16 sockets x 16 in flight per generator thread, 1 s warm-up, 5 s counted; a chronyd client\n"
              "polls 16 times a second throughout (its offset: median of its raw measurements less the server's\n"
              "true offset)\n");
  std::printf("reproduce: cmake --preset release && cmake --build build/release -j4 --target bench_ntp_server && "
              "sudo build/release/bench/bench_ntp_server\n");
  TempDir dir;
  const double chronyd = RunChronyd(dir);
  double allocs = 0;
  const double ours = RunOurs(dir, &allocs);
  std::printf("best: chronyd %.0f replies/s, ours %.0f replies/s, ratio ours/chronyd %.2f\n", chronyd, ours,
              chronyd > 0 ? ours / chronyd : 0);
  std::printf("allocations per reply (ours, generator included): %.4f\n", allocs);
  return 0;
}
