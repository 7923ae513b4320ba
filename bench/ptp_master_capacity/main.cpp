// How many unicast clients a master serves without losing a Sync: the
// agent against ptp4l, in two network namespaces joined by a veth pair.
// The swarm (swarm.h) grows step by step; at each step, once every client
// holds its grants (or 30 s have passed), every client must get every Sync
// of a window, and every Follow_Up from a two-step master,
// but under 1 %: counted per client from the gaps between arrivals (ptp4l
// numbers its unicast Syncs across all clients, so sequence numbers cannot
// tell). A master's score is the largest count that passed. ptp4l sends each interval's
// Syncs in one burst and falls to FAULTY ("timed out while polling for tx
// timestamp") past some count, which ends its ladder. Profile A asks ptp4l's
// default rates (Sync and Delay_Resp at interval 0), B asks Sync at -4. The
// harness ceiling is what the swarm counts from a plain sender; a score
// near it says more about the harness than the master.
//
// Needs root (namespaces), ptp4l, and the agent built beside it. Nothing
// touches the host's clock: the agent runs on its simulated clock and
// ptp4l free running.
//
// Reproduce:
//   cmake --preset release && cmake --build build/release -j3 --target bench_ptp_master_capacity velkarin
//   sudo build/release/bench/bench_ptp_master_capacity [max-clients] [window-seconds] [profiles, e.g. AB] [master name part]
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ptp_netns.h"
#include "support/process.h"
#include "swarm.h"

namespace {

using namespace velkarin;
using namespace velkarin::integration;
using namespace std::chrono_literals;

struct Profile {
  const char* name;
  int sync_interval;
  int delay_interval;
};

struct Master {
  std::string name;
  // Starts the master in the namespace; returns its process.
  std::function<Process&(PtpNetwork&, const std::string& ns, const Profile&)> start;
  double warm_up_s;  // before it sends anything
};

void Ip(std::vector<std::string> args) {
  auto r = RunToEnd({"/usr/sbin/ip", std::move(args), {}, {}, {}}, 120s);
  if (r.status != 0) std::fprintf(stderr, "ip: %s\n", r.err.c_str());
}

// Every client address on the swarm's interface, in one ip -batch run.
void AddClientAddresses(const TempDir& dir, const std::string& ns, int n) {
  std::string batch;
  for (int i = 0; i < n; ++i) batch += fmt::format("address add {}/32 dev eth0\n", bench::ClientAddress(i));
  dir.Write("addresses.batch", batch);
  Ip({"-n", ns, "-batch", dir.File("addresses.batch")});
}

bool Faulty(const Process& p) {
  const auto out = p.Stdout();
  return out.find("timed out while polling for tx timestamp") != std::string::npos ||
         out.find("FAULTY") != std::string::npos;
}

// Client i's misses within the window, as `missed_of` of ClientCounts
// counts them: Syncs or Follow_Ups, either kind.
std::uint64_t InWindow(const std::vector<bench::ClientCounts>& before, const std::vector<bench::ClientCounts>& after,
                       int i, std::uint64_t bench::ClientCounts::* missed_of = &bench::ClientCounts::missed) {
  const std::uint64_t earlier = i < static_cast<int>(before.size()) ? before[i].*missed_of : 0;
  return after[i].*missed_of > earlier ? after[i].*missed_of - earlier : 0;
}

// The clients (first n) that missed 1 % or more of the window's messages.
int Missed(const std::vector<bench::ClientCounts>& before, const std::vector<bench::ClientCounts>& after, int n,
           double expected, std::uint64_t bench::ClientCounts::* missed_of = &bench::ClientCounts::missed) {
  int missed = 0;
  for (int i = 0; i < n; ++i) missed += static_cast<double>(InWindow(before, after, i, missed_of)) >= expected / 100;
  return missed;
}

// The first few of them, with their misses in the window, to tell a
// burst's tail or the newest clients from ones spread through.
std::string MissedClients(const std::vector<bench::ClientCounts>& before, const std::vector<bench::ClientCounts>& after,
                          int n, double expected) {
  std::string out;
  int listed = 0;
  for (int i = 0; i < n && listed < 8; ++i) {
    const std::uint64_t in_window = InWindow(before, after, i);
    if (static_cast<double>(in_window) < expected / 100) continue;
    out += fmt::format(" {}({})", i, in_window);
    ++listed;
  }
  return out;
}

struct Score {
  int passed = 0;
  std::string ended;
};

Score Ladder(PtpNetwork& net, const std::string& master_ns, const std::string& swarm_ns, const Master& m,
             const Profile& profile, int max_clients, double window) {
  Process& process = m.start(net, master_ns, profile);
  if (auto early = process.Wait(1s)) {
    std::printf("  %s ended at start with status %d: %s\n", m.name.c_str(), *early, process.Stderr().c_str());
    return {0, "ended at start"};
  }
  bench::Swarm swarm({swarm_ns, "10.0.4.1", profile.sync_interval, profile.delay_interval, 1, 300});
  const double expected = window * std::pow(2.0, -profile.sync_interval);
  Score score;
  bool first = true;
  for (double target = 16; static_cast<int>(target) <= max_clients; target *= std::sqrt(2.0)) {
    const int n = static_cast<int>(target);
    swarm.Grow(n);
    // A client's open gap before its first Sync counts as misses, so the
    // window starts only once every client holds its grants.
    const auto grown = std::chrono::steady_clock::now();
    const auto deadline = grown + 30s;
    while (swarm.FullyGranted() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const double grant_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - grown).count();
    if (first) {
      std::this_thread::sleep_for(std::chrono::duration<double>(m.warm_up_s));
      first = false;
    }
    std::this_thread::sleep_for(2s);  // the new clients' slots settle
    const int granted_at_start = swarm.FullyGranted();
    const auto before = swarm.Counts();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const auto after = swarm.Counts();
    const int missed = Missed(before, after, n, expected);
    const int granted = swarm.FullyGranted();
    std::uint64_t syncs = 0;
    for (int i = 0; i < n; ++i) syncs += after[i].syncs - (i < static_cast<int>(before.size()) ? before[i].syncs : 0);
    std::printf("  %-30s %s %6d clients: %6d granted (in %.1f s), %6d missed 1 %% (%d of Syncs, %d of Follow_Ups), "
                "%.0f Syncs/s\n",
                m.name.c_str(), profile.name, n, granted, grant_s, missed,
                Missed(before, after, n, expected, &bench::ClientCounts::missed_syncs),
                Missed(before, after, n, expected, &bench::ClientCounts::missed_follow_ups),
                static_cast<double>(syncs) / window);
    if (missed > 0) std::printf("    clients that missed (misses):%s\n", MissedClients(before, after, n, expected).c_str());
    std::fflush(stdout);
    if (Faulty(process)) {
      score.ended = "FAULTY";
      break;
    }
    if (granted_at_start < n) {
      score.ended = fmt::format("grants missing: {} of {} granted when the window began", granted_at_start, n);
      break;
    }
    if (missed > 0 || granted < n) {
      score.ended = missed > 0 ? "missed Syncs" : "grants missing";
      break;
    }
    score.passed = n;
  }
  if (score.ended.empty()) score.ended = "reached the ladder's top";
  // The next master needs the ports: one that hangs in its fault is killed.
  if (!process.SignalAndWait(SIGTERM, 10s).status) process.SignalAndWait(SIGKILL, 10s);
  return score;
}

}  // namespace

int main(int argc, char** argv) {
  const int max_clients = argc > 1 ? std::atoi(argv[1]) : 16384;
  const double window = argc > 2 ? std::atof(argv[2]) : 3.0;
  const std::string which = argc > 3 ? argv[3] : "AB";  // the profiles to run
  const std::string only = argc > 4 ? argv[4] : "";     // masters whose name holds it
  if (max_clients < 16 || max_clients > bench::kMaxClients || window <= 0) {
    std::fprintf(stderr, "usage: %s [max-clients 16..%d] [window-seconds>0] [profiles AB] [master]\n", argv[0],
                 bench::kMaxClients);
    return 2;
  }
  PtpNetwork net;
  const std::string master_ns = net.AddBareNode("capm");
  const std::string swarm_ns = net.AddBareNode("caps");
  net.Link({master_ns, "eth0", "10.0.4.1/24", "02:00:00:00:04:01"}, {swarm_ns, "eth0", "10.0.4.2/24", "02:00:00:00:04:02"},
           true, true);
  // The whole client range lies behind the swarm's end: one neighbour entry.
  Ip({"-n", master_ns, "route", "add", "198.18.0.0/15", "via", "10.0.4.2"});
  AddClientAddresses(net.Dir(), swarm_ns, max_clients);

  double ceiling = 0;
  {
    bench::Swarm plain({swarm_ns});
    ceiling = bench::HarnessCeiling(plain, master_ns, max_clients, 3.0);
  }
  std::printf("harness ceiling: %.0f Syncs/s counted from a plain sender over %d clients\n", ceiling, max_clients);

  const std::string agent_yaml =
      "clock_sync:\n"
      "  primary_clocks:\n"
      "    - protocol: ptp\n"
      "      domain: 0\n"
      "      server_only: true\n"
      "      serve_unicast: true\n"
      "      sync_interval: -4\n"
      "      delayrequest_interval: -4\n"
      "      announce_interval: 0\n";
  auto ptp4l = [](const std::string& extra) {
    return [extra](PtpNetwork& net, const std::string& ns, const Profile&) -> Process& {
      static int n = 0;
      return net.Ptp4l(ns, fmt::format("ptp4l{}", n++), "masterOnly 1\nunicast_listen 1\n" + extra);
    };
  };
  const std::vector<Master> masters = {
      {"agent",
       [&](PtpNetwork& net, const std::string& ns, const Profile&) -> Process& {
         static int n = 0;
         return net.AgentWith(ns, fmt::format("agent{}", n++), agent_yaml, {});
       },
       16.0},
      // ptp4l serves only once its port has become master (announce receipt
      // time-out, 6 s at its default rates).
      {"ptp4l", ptp4l(""), 10.0},
      {"ptp4l tx_timestamp_timeout 100", ptp4l("tx_timestamp_timeout 100\n"), 10.0},
  };
  const std::vector<Profile> profiles = {{"A", 0, 0}, {"B", -4, 0}};
  for (const auto& profile : profiles) {
    if (which.find(profile.name) == std::string::npos) continue;
    std::printf("profile %s: Sync at %d, Delay_Resp at %d, window %.1f s\n", profile.name, profile.sync_interval,
                profile.delay_interval, window);
    std::vector<Score> scores;
    for (const auto& m : masters) {
      scores.push_back(m.name.find(only) != std::string::npos
                           ? Ladder(net, master_ns, swarm_ns, m, profile, max_clients, window)
                           : Score{0, "not run"});
    }
    const int best_ptp4l = std::max(scores[1].passed, scores[2].passed);
    for (std::size_t i = 0; i < masters.size(); ++i) {
      std::printf("profile %s %-30s score %6d clients (%s)\n", profile.name, masters[i].name.c_str(), scores[i].passed,
                  scores[i].ended.c_str());
    }
    std::printf("profile %s ratio agent / best ptp4l: %s\n", profile.name,
                best_ptp4l > 0 ? fmt::format("{:.1f}", static_cast<double>(scores[0].passed) / best_ptp4l).c_str()
                               : "n/a (ptp4l scored 0)");
  }
  std::printf("harness ceiling: %.0f Syncs/s\n", ceiling);
  return 0;
}
