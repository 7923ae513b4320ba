// The PTP client in its four modes side by side, each beside a ptp4l slave
// of the same ptp4l master (direct links in network namespaces; every clock
// runs free, the agent's on the simulated clock, 2 ms off and 20 ppm fast).
// Prints, per mode, the agent's true-offset mean, sd and p99 beside
// ptp4l's measured offset, and the ratio of the two sds. Needs root (it
// makes namespaces) and a built agent.
//
// After lock it lets the port's path-delay warm-up (60 window openers,
// about a minute) pass before it measures.
//
//   bench_ptp_client [measured s, default 120] [lock time-out s, default 240] [settling s, default 60]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <thread>
#include <vector>

#include "support/ptp_client_harness.h"

using namespace velkarin::integration;

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::atoi(argv[1]) : 120;
  const int lock_timeout = argc > 2 ? std::atoi(argv[2]) : 240;
  const int settling = argc > 3 ? std::atoi(argv[3]) : 60;
  if (measured <= 0 || lock_timeout <= 0 || settling < 0) {
    std::fprintf(stderr, "usage: %s [measured s] [lock time-out s] [settling s]\n", argv[0]);
    return 2;
  }
  PtpNetwork net;
  std::vector<std::unique_ptr<ClientRig>> rigs;
  for (const auto& mode : ClientModes()) {
    rigs.push_back(std::make_unique<ClientRig>(net, mode, fmt::format("r{}", rigs.size())));
  }
  for (auto& rig : rigs) rig->StartAgent();

  // Lock: the true offset within 100 µs for 5 s running.
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> locked_after(rigs.size(), -1);
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(lock_timeout)) {
    bool all = true;
    for (std::size_t i = 0; i < rigs.size(); ++i) {
      if (locked_after[i] < 0 && ClientRig::Locked(rigs[i]->AgentOffsets(), 100'000, 5)) {
        locked_after[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      all = all && locked_after[i] >= 0;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(settling));
  std::vector<ClientRig::Mark> marks;
  for (auto& rig : rigs) marks.push_back(rig->Now());
  std::this_thread::sleep_for(std::chrono::seconds(measured));

  fmt::print("PTP client beside ptp4l, {} s measured from {} s after lock (sync interval -4, software stamps)\n",
             measured, settling);
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    const auto c = rigs[i]->Since(marks[i]);
    fmt::print("{}  [{}]\n", ComparisonLine(rigs[i]->Mode().name, c),
               locked_after[i] < 0 ? std::string("never locked") : fmt::format("locked after {:.0f} s", locked_after[i]));
  }
  // How the agent got there: a lock counts only the last 5 s, so a slow
  // settle after it shows here and not in the lock time.
  fmt::print("agent true offset, mean of each 10 s from its start (us):\n");
  for (auto& rig : rigs) {
    const auto offsets = rig->AgentOffsets();
    std::string line;
    for (std::size_t from = 0; from + 10 <= offsets.size(); from += 10) {
      double sum = 0;
      for (std::size_t i = from; i < from + 10; ++i) sum += offsets[i];
      line += fmt::format(" {:.1f}", sum / 10 / 1000);
    }
    fmt::print("  {:<14}{}\n", rig->Mode().name, line);
  }
  fmt::print("agent: true offset of its clock; ptp4l: its measured offset of the same host clock. Goal: "
             "|agent mean + ptp4l mean| <= 10 us, agent sd <= 2x ptp4l's or <= 1 us.\n"
             "reproduce: sudo {} {} {} {}\n",
             argv[0], measured, lock_timeout, settling);
  return 0;
}
