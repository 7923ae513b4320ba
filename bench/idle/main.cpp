// What following one PTP master and one NTP server costs a host that has
// nothing else to do: the agent (simulated clock, one PTP and one NTP
// source, everything else as shipped, events discarded) beside ptp4l and
// chronyd doing the same job (ptp4l free running, chronyd -x). A server
// node runs a ptp4l master (one Sync a second) and a chronyd server; the
// agent's node and the peers' node each have a direct link to it, and both
// clients poll the NTP server once a second. After the settling time the
// bench reads, over the measured window, each process's resident memory,
// CPU time and context switches over all its threads (a voluntary one is
// a wake-up: the thread blocked and something woke it; the others are
// preemptions, which a loaded host adds), and prints them with the
// agent/peers ratios and the agent's busiest threads. CPU time is read to
// the nanosecond from each process's CPU-time clock (threads that ended
// count too), not in clock ticks: the peers use a few ticks a minute.
// Needs root (it makes namespaces) and a built agent.
//
//   bench_idle [measured s, default 60] [settling s, default 30] [agent binary, default the built one]
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ptp_netns.h"

using namespace velkarin::integration;

namespace {

// One reading of a process: its CPU-time clock and /proc.
struct Reading {
  double cpu_s = 0;  // user + system, all threads
  long rss_kb = 0;
  struct Thread {
    long switches = 0;  // voluntary
    double cpu_s = 0;
  };
  std::map<long, Thread> threads;  // by thread id
  long preempted = 0;              // involuntary, all threads
};

long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

double ProcessCpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The first field of schedstat: nanoseconds the thread ran.
double ThreadCpuSeconds(const std::string& task_dir) {
  std::ifstream in(task_dir + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

Reading Read(pid_t pid) {
  Reading r;
  const std::string base = fmt::format("/proc/{}", pid);
  r.cpu_s = ProcessCpuSeconds(pid);
  r.rss_kb = StatusField(base + "/status", "VmRSS:");
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = base + "/task/" + e->d_name;
      r.threads[std::atol(e->d_name)] = {StatusField(dir + "/status", "voluntary_ctxt_switches:"),
                                         ThreadCpuSeconds(dir)};
      r.preempted += StatusField(dir + "/status", "nonvoluntary_ctxt_switches:");
    }
    closedir(tasks);
  }
  return r;
}

struct ThreadCost {
  double wakeups = 0;  // a second
  double cpu_ms = 0;   // over the window
};

struct Cost {
  double cpu_percent = 0;
  double rss_mb = 0;
  double wakeups = 0;  // a second
  double preempted = 0;  // a second
  std::size_t threads = 0;
  std::vector<ThreadCost> per_thread;  // most wake-ups first
};

Cost Between(const Reading& a, const Reading& b, double seconds) {
  Cost c;
  c.cpu_percent = 100 * (b.cpu_s - a.cpu_s) / seconds;
  c.rss_mb = static_cast<double>(b.rss_kb) / 1024;
  c.threads = b.threads.size();
  c.preempted = static_cast<double>(b.preempted - a.preempted) / seconds;
  for (const auto& [tid, now] : b.threads) {
    const auto before = a.threads.find(tid);
    const Reading::Thread start = before == a.threads.end() ? Reading::Thread{} : before->second;
    const ThreadCost t{static_cast<double>(now.switches - start.switches) / seconds, 1000 * (now.cpu_s - start.cpu_s)};
    c.wakeups += t.wakeups;
    c.per_thread.push_back(t);
  }
  std::sort(c.per_thread.begin(), c.per_thread.end(),
            [](const ThreadCost& x, const ThreadCost& y) { return x.wakeups > y.wakeups; });
  return c;
}

Cost Sum(const Cost& a, const Cost& b) {
  Cost c;
  c.cpu_percent = a.cpu_percent + b.cpu_percent;
  c.rss_mb = a.rss_mb + b.rss_mb;
  c.wakeups = a.wakeups + b.wakeups;
  c.preempted = a.preempted + b.preempted;
  c.threads = a.threads + b.threads;
  return c;
}

std::string Line(const std::string& who, const Cost& c) {
  return fmt::format("{:<18} CPU {:>6.3f} %  RSS {:>6.1f} MB  wake-ups {:>7.1f}/s  preempted {:>6.1f}/s  threads {:>3}",
                     who, c.cpu_percent, c.rss_mb, c.wakeups, c.preempted, c.threads);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string ChronydConf(const TempDir& dir, const std::string& name, const std::string& lines) {
  dir.Write(name + ".conf", lines + fmt::format("cmdport 0\npidfile {}\ndriftfile {}\n", dir.File(name + ".pid"),
                                                dir.File(name + ".drift")));
  return dir.File(name + ".conf");
}

}  // namespace

int main(int argc, char** argv) {
  const int measured = argc > 1 ? std::atoi(argv[1]) : 60;
  const int settling = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::string binary = argc > 3 ? argv[3] : VELKARIN_BINARY;
  if (measured <= 0 || settling < 0) {
    std::fprintf(stderr, "usage: %s [measured s] [settling s] [agent binary]\n", argv[0]);
    return 2;
  }
  PtpNetwork net;
  const TempDir& dir = net.Dir();
  const std::string server = net.AddBareNode("is");
  const std::string agent_ns = net.AddBareNode("ia");
  const std::string peers_ns = net.AddBareNode("ip");
  net.Link({server, "eth0", "10.0.1.1/24", "02:00:00:00:01:01"}, {agent_ns, "eth0", "10.0.1.2/24", "02:00:00:00:01:02"},
           true, true);
  net.Link({server, "eth1", "10.0.2.1/24", "02:00:00:00:02:01"}, {peers_ns, "eth0", "10.0.2.2/24", "02:00:00:00:02:02"},
           true, true);

  net.Ptp4lOn(server, "master", "masterOnly 1\n", {"eth0", "eth1"});
  net.Start(server, {"/usr/sbin/chronyd", "-x", "-u", "root", "-d", "-f",
                     ChronydConf(dir, "server", "allow all\nlocal stratum 1\n")});

  const std::string home = dir.File("agent");
  RunToEnd({"/bin/mkdir", {"-p", home}, {}, {}, {}});
  dir.Write("agent/velkarin.yml",
            "output.discard.enabled: true\n"
            "clock_sync:\n"
            "  adjust_clock: true\n"
            "  primary_clocks:\n"
            "    - protocol: ptp\n"
            "      domain: 0\n"
            "  secondary_clocks:\n"
            "    - protocol: ntp\n"
            "      ip: 10.0.1.1\n"
            "      pollinterval: 1s\n");
  Process& agent = net.Start(agent_ns, {binary, "--path.home", home, "-e", "--clock", "simulated"});
  Process& ptp4l = net.Ptp4lOn(peers_ns, "slave", "slaveOnly 1\n", {"eth0"});
  Process& chronyd = net.Start(
      peers_ns, {"/usr/sbin/chronyd", "-x", "-u", "root", "-d", "-f",
                 ChronydConf(dir, "client", "server 10.0.2.1 iburst minpoll 0 maxpoll 0\n")});

  std::this_thread::sleep_for(std::chrono::seconds(settling));
  const auto start = std::chrono::steady_clock::now();
  const Reading a0 = Read(agent.pid()), p0 = Read(ptp4l.pid()), c0 = Read(chronyd.pid());
  std::this_thread::sleep_for(std::chrono::seconds(measured));
  const Reading a1 = Read(agent.pid()), p1 = Read(ptp4l.pid()), c1 = Read(chronyd.pid());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (a1.threads.empty() || p1.threads.empty() || c1.threads.empty()) {
    std::fprintf(stderr, "a process ended early\nagent:\n%s\nptp4l:\n%s\nchronyd:\n%s\n", agent.Stderr().c_str(),
                 ptp4l.Stderr().c_str(), chronyd.Stderr().c_str());
    return 1;
  }
  const Cost agent_cost = Between(a0, a1, seconds);
  const Cost ptp4l_cost = Between(p0, p1, seconds);
  const Cost chronyd_cost = Between(c0, c1, seconds);
  const Cost peers = Sum(ptp4l_cost, chronyd_cost);

  fmt::print("Idle cost of one PTP and one NTP source, {:.0f} s measured from {} s after start "
             "(Sync 1/s, NTP poll 1 s)\n",
             seconds, settling);
  fmt::print("{}\n{}\n{}\n{}\n", Line("agent", agent_cost), Line("ptp4l", ptp4l_cost), Line("chronyd", chronyd_cost),
             Line("ptp4l + chronyd", peers));
  fmt::print("agent / (ptp4l + chronyd): CPU {:.1f} x, RSS {:.1f} x, wake-ups {:.1f} x. Goal: CPU at most 3 x ({})\n",
             Ratio(agent_cost.cpu_percent, peers.cpu_percent), Ratio(agent_cost.rss_mb, peers.rss_mb),
             Ratio(agent_cost.wakeups, peers.wakeups),
             agent_cost.cpu_percent <= 3 * peers.cpu_percent ? "met" : "missed");
  std::string busiest;
  for (std::size_t i = 0; i < std::min<std::size_t>(8, agent_cost.per_thread.size()); ++i) {
    busiest += fmt::format(" {:.1f} ({:.0f})", agent_cost.per_thread[i].wakeups, agent_cost.per_thread[i].cpu_ms);
  }
  fmt::print("agent's busiest threads, wake-ups a second (CPU ms over the window):{}\n", busiest);
  fmt::print("reproduce: sudo {} {} {} {}\n", argv[0], measured, settling, binary);
  return 0;
}
