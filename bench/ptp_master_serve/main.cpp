// The time the master side serves, against ptp4l's as a master: in one run
// a ptp4l slave follows the agent (multicast E2E, the agent's simulated
// clock 2 ms ahead) and another follows a ptp4l master, each pair on a
// direct veth link of its own namespaces, first idle and then with every
// core kept busy. Prints each slave's offset mean (less the set offset),
// sd and p99 from pmc once a second, and the ratios agent/ptp4l. Needs
// root (it makes namespaces) and a built agent.
//
//   bench_ptp_master_serve [measured s, default 60] [settling s, default 20]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/busy_cores.h"
#include "support/ptp_master_harness.h"

using namespace velkarin::integration;
using namespace std::chrono_literals;

namespace {

// One master-slave pair on its own link: the master is the agent or ptp4l.
struct Pair {
  std::string name;
  std::string slave;
  std::int64_t set_offset_ns = 0;  // what the slave should read
};

struct Figures {
  double mean = 0, sd = 0, p99 = 0;
  std::size_t count = 0;
};

Figures Of(std::vector<std::int64_t> offsets, std::int64_t set_offset) {
  Figures f;
  f.count = offsets.size();
  if (offsets.empty()) return f;
  for (auto& o : offsets) o -= set_offset;
  double sum = 0;
  for (auto o : offsets) sum += static_cast<double>(o);
  f.mean = sum / static_cast<double>(offsets.size());
  double square = 0;
  for (auto o : offsets) square += (static_cast<double>(o) - f.mean) * (static_cast<double>(o) - f.mean);
  f.sd = std::sqrt(square / static_cast<double>(offsets.size()));
  std::vector<double> magnitudes;
  for (auto o : offsets) magnitudes.push_back(std::abs(static_cast<double>(o)));
  std::sort(magnitudes.begin(), magnitudes.end());
  f.p99 = magnitudes[std::min(magnitudes.size() - 1, magnitudes.size() * 99 / 100)];
  return f;
}

std::optional<std::int64_t> MasterOffset(const PtpNetwork& net, const std::string& slave) {
  auto fields = master::PmcGet(net.Dir(), slave, "TIME_STATUS_NP");
  if (!fields.count("master_offset")) return std::nullopt;
  return std::stoll(fields["master_offset"]);
}

// Samples every pair's slave once a second for `seconds`.
std::map<std::string, std::vector<std::int64_t>> Sample(const PtpNetwork& net, const std::vector<Pair>& pairs,
                                                        int seconds) {
  std::map<std::string, std::vector<std::int64_t>> out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i + 1));
    for (const auto& p : pairs) {
      if (auto o = MasterOffset(net, p.slave)) out[p.name].push_back(*o);
    }
  }
  return out;
}


void Print(const char* phase, const std::map<std::string, std::vector<std::int64_t>>& samples,
           const std::vector<Pair>& pairs) {
  std::map<std::string, Figures> f;
  for (const auto& p : pairs) {
    auto it = samples.find(p.name);
    f[p.name] = Of(it == samples.end() ? std::vector<std::int64_t>{} : it->second, p.set_offset_ns);
  }
  fmt::print("{}:\n", phase);
  for (const auto& p : pairs) {
    const Figures& x = f[p.name];
    fmt::print("  slave of {:<6} mean {:>9.0f} ns  sd {:>8.0f} ns  p99 {:>8.0f} ns  ({} s)\n", p.name, x.mean, x.sd,
               x.p99, x.count);
  }
  const Figures& a = f["agent"];
  const Figures& p = f["ptp4l"];
  fmt::print("  agent/ptp4l: sd ratio {:.2f}, p99 ratio {:.2f}; agent mean {:.1f} us off the set offset\n",
             p.sd > 0 ? a.sd / p.sd : 0.0, p.p99 > 0 ? a.p99 / p.p99 : 0.0, a.mean / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::atoi(argv[1]) : 60;
  const int settling = argc > 2 ? std::atoi(argv[2]) : 20;
  if (measured <= 0 || settling < 0) {
    std::fprintf(stderr, "usage: %s [measured s] [settling s]\n", argv[0]);
    return 2;
  }
  PtpNetwork net;
  const master::MasterMode& mode = master::MasterModes().front();  // multicast E2E
  master::MasterRig agent(net, mode);
  agent.Start();

  // The same layout with ptp4l as the master.
  const auto master_ns = net.AddBareNode("pm");
  const auto slave_ns = net.AddBareNode("ps");
  net.Link({master_ns, "eth0", "10.0.4.1/24", "02:00:00:00:04:01"},
           {slave_ns, "eth0", "10.0.4.2/24", "02:00:00:00:04:02"}, true, true);
  net.Ptp4l(master_ns, "pmaster", "masterOnly 1\n");
  net.Ptp4l(slave_ns, "pslave", "slaveOnly 1\n");

  const std::vector<Pair> pairs = {{"agent", "slave", -2'000'000}, {"ptp4l", "pslave", 0}};
  // Both slaves have chosen their master and measured a first offset.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(MasterOffset(net, "slave").value_or(0) != 0 && MasterOffset(net, "pslave").value_or(0) != 0)) {
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(settling));

  fmt::print("ptp4l slaves of the agent (two-step, simulated clock 2 ms ahead) and of a ptp4l master, "
             "multicast E2E, software stamps, {} s each phase after {} s settling\n",
             measured, settling);
  Print("idle", Sample(net, pairs, measured), pairs);
  {
    BusyCores load(0, std::chrono::seconds(measured + 60));
    std::this_thread::sleep_for(std::chrono::seconds(std::min(settling, 5)));
    Print("all cores busy", Sample(net, pairs, measured), pairs);
  }
  fmt::print("goal: sd ratio at most 1.5 idle and 2 loaded, agent mean within 5 us of the set offset\n"
             "reproduce: sudo {} {} {}\n",
             argv[0], measured, settling);
  return 0;
}
