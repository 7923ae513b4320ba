// NTP load generator: prints replies/s, bad and lost replies for a server
// on a loopback address (or any address from inside a network namespace).
//
// Reproduce:
//   cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/release -j3 --target bench_ntp_load
//   build/release/bench/bench_ntp_load [host] [port] [threads] [sockets] [in-flight] [seconds] [max-requests]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_generator.h"

int main(int argc, char** argv) {
  velkarin::bench::LoadOptions o;
  if (argc > 1) o.host = argv[1];
  if (argc > 2) o.port = std::atoi(argv[2]);
  if (argc > 3) o.threads = std::atoi(argv[3]);
  if (argc > 4) o.sockets = std::atoi(argv[4]);
  if (argc > 5) o.in_flight = std::atoi(argv[5]);
  if (argc > 6) o.seconds = std::atof(argv[6]);
  if (argc > 7) o.max_requests = std::strtoull(argv[7], nullptr, 10);
  if (o.threads < 1 || o.sockets < 1 || o.in_flight < 1 || o.seconds <= 0 || o.port <= 0 || o.port > 65535) {
    std::fprintf(stderr, "usage: %s [host] [port] [threads>0] [sockets>0] [in-flight>0] [seconds>0] [max-requests]\n",
                 argv[0]);
    return 2;
  }
  if (!velkarin::bench::TargetAllowed(o.host)) {
    std::fprintf(stderr, "refusing %s: only loopback targets, or any from inside a network namespace\n",
                 o.host.c_str());
    return 2;
  }
  const auto r = velkarin::bench::RunLoad(o);
  std::printf("target %s:%d, %d threads x %d sockets x %d in flight, %.1f s\n", o.host.c_str(), o.port, o.threads,
              o.sockets, o.in_flight, r.seconds);
  std::printf("replies/s %.0f  sent %llu  good %llu  bad %llu  lost %llu\n", r.Rate(),
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.good),
              static_cast<unsigned long long>(r.bad), static_cast<unsigned long long>(r.lost));
  return 0;
}
