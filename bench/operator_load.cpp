// Load on the operator interfaces of a running agent: 10,000 "/status"
// requests over 32 keep-alive connections, then 200 SSH logins one after the
// other, each running "show version". Prints requests per second, p50 and
// p99 per kind, and the agent's resident memory before and after.
//
// Reproduce: make build && ./build/release/bench/bench_operator_load ./build/release/velkarin
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHttpRequests = 10'000;
constexpr int kHttpConnections = 32;
constexpr int kSshLogins = 200;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Runs a program; stdout and stderr go to /dev/null unless asked for.
pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      std::FILE* null = std::fopen("/dev/null", "w");
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Run(const std::vector<std::string>& args) {
  int status = 0;
  waitpid(Spawn(args, true), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Figures {
  double per_second;
  double p50_ms;
  double p99_ms;
};

Figures Summarise(std::vector<double> ms, double seconds) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&ms](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  return {static_cast<double>(ms.size()) / seconds, at(0.50), at(0.99)};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Figures HttpLoad(int port, int& failures) {
  std::vector<std::vector<double>> per_connection(kHttpConnections);
  std::vector<int> failed(kHttpConnections, 0);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int c = 0; c < kHttpConnections; ++c) {
      workers.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int i = c; i < kHttpRequests; i += kHttpConnections) {
          const auto t0 = Clock::now();
          auto res = client.Get("/status");
          per_connection[c].push_back(Ms(Clock::now() - t0));
          if (!res || res->status != 200) ++failed[c];
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per_connection) all.insert(all.end(), v.begin(), v.end());
  for (int f : failed) failures += f;
  return Summarise(all, seconds);
}

Figures SshLoad(const std::vector<std::string>& ssh, int& failures) {
  std::vector<double> ms;
  const auto start = Clock::now();
  for (int i = 0; i < kSshLogins; ++i) {
    const auto t0 = Clock::now();
    if (Run(ssh) != 0) ++failures;
    ms.push_back(Ms(Clock::now() - t0));
  }
  return Summarise(ms, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent_path = argc > 1 ? argv[1] : "./build/release/velkarin";
  const std::string dir = fmt::format("/tmp/velkarin-bench-operator-{}", getpid());
  std::filesystem::create_directories(dir);
  Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/client"});
  Run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host"});
  std::filesystem::copy_file(dir + "/client.pub", dir + "/authorised_keys");
  const int http_port = FreePort();
  const int ssh_port = FreePort();
  std::ofstream(dir + "/velkarin.yml") << fmt::format(
      "output.discard: {{}}\n"
      "clock_sync.advanced.http.enable: true\nclock_sync.advanced.http.bind_port: {}\n"
      "clock_sync.advanced.cli.enable: true\nclock_sync.advanced.cli.bind_port: {}\n"
      "clock_sync.advanced.cli.server_key: {}/host\nclock_sync.advanced.cli.authorised_keys: {}/authorised_keys\n",
      http_port, ssh_port, dir, dir);
  std::filesystem::permissions(dir + "/velkarin.yml", std::filesystem::perms(0644));
  const pid_t agent = Spawn({agent_path, "--path.home", dir, "-c", dir + "/velkarin.yml", "--clock", "simulated"}, true);
  {
    httplib::Client probe("127.0.0.1", http_port);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!probe.Get("/status") && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long rss_before = RssKiB(agent);
  int http_failures = 0;
  int ssh_failures = 0;
  const Figures http = HttpLoad(http_port, http_failures);
  const std::vector<std::string> ssh = {
      "/usr/bin/ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
      "-o", "LogLevel=ERROR", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", dir + "/client",
      "-p", std::to_string(ssh_port), "op@127.0.0.1", "show version"};
  const Figures logins = SshLoad(ssh, ssh_failures);
  const long rss_after = RssKiB(agent);
  kill(agent, SIGINT);
  waitpid(agent, nullptr, 0);
  std::filesystem::remove_all(dir);

  fmt::print("operator_load: agent {}\n", agent_path);
  fmt::print("http /status: {} requests over {} connections: {:.0f} requests/s, p50 {:.3f} ms, p99 {:.3f} ms, "
             "{} failed\n",
             kHttpRequests, kHttpConnections, http.per_second, http.p50_ms, http.p99_ms, http_failures);
  fmt::print("ssh exec logins: {} sequential: {:.1f} logins/s, p50 {:.1f} ms, p99 {:.1f} ms, {} failed\n", kSshLogins,
             logins.per_second, logins.p50_ms, logins.p99_ms, ssh_failures);
  fmt::print("agent RSS: {} KiB before, {} KiB after\n", rss_before, rss_after);
  fmt::print("reproduce: ./build/release/bench/bench_operator_load ./build/release/velkarin\n");
  return http_failures + ssh_failures == 0 ? 0 : 1;
}
