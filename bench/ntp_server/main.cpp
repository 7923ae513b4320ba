// Our NTP server against chronyd on the same load, in one run: each is
// loaded by the generator of bench_ntp_load at 1, 2 and 4 threads (16
// sockets x 16 requests in flight, 1 s warm-up, 5 s counted), one after
// the other on 127.0.0.1:123 inside a network namespace this program makes
// for itself. chronyd runs with -x; our server runs in-process on the
// simulated clock. Prints both best rates, the ratio ours/chronyd and the
// heap allocations per reply during our runs (generator included). Needs
// root (for the namespace) and chronyd.
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ntp_server
//   sudo build/release/bench/bench_ntp_server
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "../../tests/fixtures/ntp_netns.h"
#include "../ntp_load/load_generator.h"
#include "base/virtual_time_base.h"
#include "discipline/adjusttime/adjusttime.h"
#include "framework/log.h"
#include "ntp/server.h"
#include "platform/simulated_clock_services.h"

#include "../alloc_counter.h"

namespace {

using velkarin::bench::LoadOptions;
using velkarin::bench::LoadResult;
using velkarin::bench::RunLoad;

constexpr int kThreads[] = {1, 2, 4};

LoadResult Load(int threads) {
  LoadOptions o;
  o.threads = threads;
  o.sockets = 16;
  o.in_flight = 16;
  o.seconds = 5;
  return RunLoad(o, 1.0);
}

void Print(const char* who, int threads, const LoadResult& r) {
  std::printf("%-8s %d thread(s): %9.0f replies/s  bad %llu  lost %llu\n", who, threads, r.Rate(),
              static_cast<unsigned long long>(r.bad), static_cast<unsigned long long>(r.lost));
}

double RunChronyd() {
  char dir_template[] = "/tmp/bench_ntp_server.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::ofstream(dir + "/chrony.conf") << "port 123\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                                         "cmdport 0\npidfile " << dir << "/chronyd.pid\ndriftfile " << dir
                                      << "/drift\n";
  const std::string conf = dir + "/chrony.conf";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    ::execl("/usr/sbin/chronyd", "chronyd", "-x", "-u", "root", "-d", "-f", conf.c_str(), nullptr);
    ::_exit(127);
  }
  ::sleep(1);
  double best = 0;
  for (int t : kThreads) {
    const LoadResult r = Load(t);
    Print("chronyd", t, r);
    best = std::max(best, r.Rate());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  return best;
}

double RunOurs(double* allocs_per_reply) {
  using namespace velkarin;
  static platform::SimulatedClockServices services(base::RealTimeBase(),
                                                   {.offset = base::kMillisecond * 5, .drift_ppb = 20'000});
  static discipline::adjusttime::AdjustTime unit(services, base::RealTimeBase());
  unit.Start(false);
  base::VirtualTimeBase time;
  ntp::ServerEnvironment env = ntp::DefaultServerEnvironment();
  env.clock = [] { return unit.GetPreciseTime(); };
  env.time = &time;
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
  time.Advance(ntp::NTPServer::kStartDelay);
  ::usleep(100'000);
  double best = 0;
  long allocations = 0;
  std::uint64_t replies = 0;
  for (int t : kThreads) {
    const long before = velkarin::bench::g_allocations.load();
    const LoadResult r = Load(t);
    allocations += velkarin::bench::g_allocations.load() - before;
    replies += r.good;
    Print("ours", t, r);
    best = std::max(best, r.Rate());
  }
  *allocs_per_reply = replies > 0 ? static_cast<double>(allocations) / static_cast<double>(replies) : 0;
  done.request_stop();
  return best;
}

}  // namespace

int main() {
  velkarin::framework::LogSettings quiet;
  quiet.to_stderr = false;
  quiet.to_files = false;
  velkarin::framework::ConfigureLog(quiet);
  if (!velkarin::ntp::testing::EnterOwnNetworkNamespace()) {
    std::fprintf(stderr, "needs root: a network namespace of its own holds port 123\n");
    return 1;
  }
  std::printf("NTP server throughput, chronyd -x vs ours in-process, 127.0.0.1:123 in a private namespace\n");
  std::printf("load: 16 sockets x 16 in flight per generator thread, 1 s warm-up, 5 s counted\n");
  std::printf("reproduce: cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo && "
              "cmake --build build/release -j3 --target bench_ntp_server && sudo build/release/bench/bench_ntp_server\n");
  const double chronyd = RunChronyd();
  double allocs = 0;
  const double ours = RunOurs(&allocs);
  std::printf("best: chronyd %.0f replies/s, ours %.0f replies/s, ratio ours/chronyd %.2f\n", chronyd, ours,
              chronyd > 0 ? ours / chronyd : 0);
  std::printf("allocations per reply (ours, generator included): %.4f\n", allocs);
  return 0;
}
