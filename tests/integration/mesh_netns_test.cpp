// Three agents of the mesh on one bridge, each on the simulated clock with
// its HTTP show path in its namespace. A has a primary NTP source (chronyd
// beside it) and so advertises "utcsource:direct"; B and C find it by mDNS,
// ask it for feeds and measure it through their PTP engines. With one seat
// on A, the agent left out is fed by the one A feeds. A stopped agent's
// feed goes at once; a killed one's when its keepalives are missed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/go_duration.h"
#include "fixtures/ptp_netns.h"
#include "support/mesh_agents.h"
#include "support/process.h"

namespace velkarin::integration::mesh_netns {
namespace {

using namespace std::chrono_literals;

// From start to feeds that measure: A's first NTP samples, its first
// announcement (10 s), a control-loop pass (5 s), the set-up exchange and
// the feed's master side, silent for its first 2000 ticks (about 16 s).
constexpr auto kFedBound = 120s;

std::string IpOf(int octet) { return fmt::format("192.0.2.{}", octet); }

// One agent of the mesh: its namespace, address and process.
struct Agent {
  std::string ns;
  std::string ip;
  Process* process = nullptr;
  std::string Show(const std::string& words) const { return ShowIn(ns, words); }
};

// The bridge with A, B and C on it, chronyd in A's namespace serving the
// real clock at stratum 1 on its loopback, and the agents as configured.
class MeshOfThree {
 public:
  static constexpr int kA = 11, kB = 12, kC = 13;

  MeshOfThree(const std::string& tag, const std::string& a_extra, const std::vector<std::string>& a_flags) {
    a_.ns = net_.AddNode(tag + "a", kA);
    b_.ns = net_.AddNode(tag + "b", kB);
    c_.ns = net_.AddNode(tag + "c", kC);
    a_.ip = IpOf(kA);
    b_.ip = IpOf(kB);
    c_.ip = IpOf(kC);
    const auto& dir = net_.Dir();
    dir.Write("chrony.conf", "port 123\nbindaddress 127.0.0.1\nallow all\nlocal stratum 1\ncmdport 0\npidfile " +
                                 dir.File("chronyd.pid") + "\ndriftfile " + dir.File("chronyd.drift") + "\n");
    net_.Start(a_.ns, {"/usr/sbin/chronyd", "-x", "-u", "root", "-d", "-f", dir.File("chrony.conf")});
    a_.process = &net_.AgentWith(
        a_.ns, "a",
        MeshAgentConfig("clock_sync.primary_clocks: [{protocol: ntp, ip: 127.0.0.1, interface: lo, pollinterval: 1s}]\n" +
                        a_extra),
        a_flags);
    // One upstream each: what they are fed is then the test's to name.
    for (Agent* agent : {&b_, &c_}) {
      agent->process = &net_.Agent(agent->ns, agent == &b_ ? "b" : "c",
                                   MeshAgentConfig("clock_sync.tessarin.seats_to_fill: 1\n"));
    }
  }

  Agent& A() { return a_; }
  Agent& B() { return b_; }
  Agent& C() { return c_; }

  // Everything the agents logged, for a failure to show.
  std::string Logs() const {
    std::string text;
    for (const Agent* agent : {&a_, &b_, &c_}) {
      text += "--- " + agent->ip + " ---\n" + agent->process->Stderr().substr(0, 6000) + "\n";
    }
    return text;
  }

 private:
  PtpNetwork net_;
  Agent a_, b_, c_;
};

// The row for the address in a "show tessarin servers" or "clients" answer.
std::optional<PeerRow> RowFor(const std::string& answer, const std::string& ip) {
  for (auto& row : PeerRows(answer)) {
    if (row.address == ip) return row;
  }
  return std::nullopt;
}

std::vector<std::string> AddressesIn(const std::string& answer) {
  std::vector<std::string> out;
  for (const auto& row : PeerRows(answer)) out.push_back(row.address);
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the agent is fed by the one at the address, steering by it, with
// those capabilities; the answer seen goes to `servers`.
bool FedBy(const Agent& agent, const std::string& ip, const std::string& capabilities, std::string& servers) {
  servers = agent.Show("tessarin servers");
  const auto row = RowFor(servers, ip);
  return row && row->active && row->capabilities == capabilities && PeerRows(servers).size() == 1;
}

// The "ts" lines of a mesh feed on the agent's standard output: source,
// offset and the line.
struct FeedSample {
  std::string source;
  base::Duration offset{};
  std::string line;
};

std::vector<FeedSample> FeedSamples(const std::string& out) {
  std::vector<FeedSample> samples;
  for (const auto& line : Lines(out)) {
    if (line.rfind("ts,", 0) != 0) continue;
    std::vector<std::string> f;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, ',');) f.push_back(part);
    if (f.size() != 8 || f[2].rfind("tessarin:", 0) != 0) continue;
    if (const auto offset = base::ParseDuration(f[4])) samples.push_back({f[2], *offset, line});
  }
  return samples;
}

bool From(const FeedSample& sample, const std::string& source) { return sample.source.rfind(source, 0) == 0; }

// The offsets of the feed from `source` (a prefix of the source key) once
// it has settled: the store reports 0 while it warms up, and the first
// measured samples carry the path delay before it has settled. At least n
// of them within the timeout, or what came.
std::vector<double> SettledOffsets(const Agent& agent, const std::string& source, std::size_t n,
                                   std::chrono::seconds timeout) {
  std::vector<double> settled;
  Eventually(
      [&] {
        std::vector<double> offsets;
        for (const auto& s : FeedSamples(agent.process->Stdout())) {
          if (From(s, source)) offsets.push_back(static_cast<double>(s.offset.count()));
        }
        const auto measured = std::find_if(offsets.begin(), offsets.end(), [](double v) { return v != 0; });
        const auto from = std::distance(measured, offsets.end()) > 4 ? measured + 4 : offsets.end();
        settled.assign(from, offsets.end());
        return settled.size() >= n;
      },
      timeout, 500ms);
  return settled;
}

// The agent's last feed lines, for a failure to show.
std::string LastFeedLines(const Agent& agent, std::size_t n = 20) {
  const auto samples = FeedSamples(agent.process->Stdout());
  std::string text = fmt::format("{} feed lines; the last:\n", samples.size());
  for (std::size_t i = samples.size() > n ? samples.size() - n : 0; i < samples.size(); ++i) {
    text += samples[i].line + "\n";
  }
  return text;
}

// The median: one sample whose exchange a busy moment stretched moves it
// no more than any other.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string Figures(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += fmt::format(" {:.0f}", v / 1e3);
  return text + " (us)";
}

// Seconds from now until done holds, or nothing within the bound.
std::optional<double> SecondsUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto from = std::chrono::steady_clock::now();
  if (!Eventually(done, bound, 100ms)) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

TEST(MeshNetns, TwoAgentsFollowThePrimarySourceAgentUntilOneStopsAndItIsKilled) {
  // A runs 2 ms ahead of true time, chronyd's time; nobody steers.
  MeshOfThree mesh("mnf", "", {"--clock.offset=2ms"});
  Agent& a = mesh.A();
  Agent& b = mesh.B();
  Agent& c = mesh.C();
  std::string servers;
  for (Agent* follower : {&b, &c}) {
    SCOPED_TRACE(follower->ip);
    ASSERT_TRUE(Eventually([&] { return FedBy(*follower, a.ip, "utcsource:direct", servers); }, kFedBound))
        << servers << mesh.Logs();
  }
  std::string clients;
  EXPECT_TRUE(Eventually(
      [&] {
        clients = a.Show("tessarin clients");
        return AddressesIn(clients) == std::vector<std::string>{b.ip, c.ip};
      },
      10s))
      << clients;

  // B's and C's PTP engines measure A's clock 2 ms ahead of theirs: the
  // step that would put them right is +2 ms. The feed is of the mesh's
  // protocol, from A's address.
  const std::string source = "tessarin:" + a.ip + ":";
  for (Agent* follower : {&b, &c}) {
    SCOPED_TRACE(follower->ip);
    // From the grant: the master side's silent start (16 s), the store's
    // warm-up and 20 samples about a second apart.
    const auto settled = SettledOffsets(*follower, source, 16, 60s);
    ASSERT_GE(settled.size(), 16u) << LastFeedLines(*follower) << mesh.Logs();
    // Before it found A, a follower may have been fed for a while by the
    // other one: until its own feed has measured, an agent A feeds may
    // advertise as short a distance as A does, and the follower moves to A
    // only once the other's distance has grown. Once A's feed measures,
    // the other's has ended.
    const auto samples = FeedSamples(follower->process->Stdout());
    const auto measured = std::find_if(samples.begin(), samples.end(),
                                       [&](const FeedSample& s) { return From(s, source) && s.offset.count() != 0; });
    EXPECT_TRUE(std::all_of(measured, samples.end(), [&](const FeedSample& s) { return From(s, source); }))
        << LastFeedLines(*follower, samples.size()) << mesh.Logs();
    std::printf("%s measures A at %.1f us (median of %zu)\n", follower->ip.c_str(), Median(settled) / 1e3,
                settled.size());
    EXPECT_NEAR(Median(settled), 2e6, 100e3) << Figures(settled);
  }

  // B's stop cancels its feed: A forgets it within 5 s.
  b.process->Signal(SIGTERM);
  const auto b_gone = SecondsUntil([&] { return AddressesIn(a.Show("tessarin clients")) == std::vector{c.ip}; }, 5s);
  EXPECT_TRUE(b_gone.has_value()) << a.Show("tessarin clients") << mesh.Logs();
  if (b_gone) std::printf("B off A's clients %.2f s after SIGTERM\n", *b_gone);
  const auto b_ended = b.process->Wait(10s);
  EXPECT_EQ(b_ended, std::optional<int>(0)) << b.process->Stderr();

  // Killed, A sends nothing more: C's feed of it ends by its dead timer.
  a.process->Signal(SIGKILL);
  const auto a_gone = SecondsUntil([&] { return PeerRows(c.Show("tessarin servers")).empty(); }, 20s);
  EXPECT_TRUE(a_gone.has_value()) << c.Show("tessarin servers") << mesh.Logs();
  if (a_gone) std::printf("A off C's servers %.2f s after SIGKILL\n", *a_gone);
}

TEST(MeshNetns, WithOneSeatOnTheSourceTheAgentLeftOutIsFedByTheOneItFeeds) {
  MeshOfThree mesh("mns", "clock_sync.tessarin.seats_to_offer: 1\n", {});
  Agent& a = mesh.A();
  std::string clients;
  ASSERT_TRUE(Eventually([&] { return PeerRows(clients = a.Show("tessarin clients")).size() == 1; }, kFedBound))
      << clients << mesh.Logs();
  const std::string first = PeerRows(clients).front().address;
  ASSERT_TRUE(first == mesh.B().ip || first == mesh.C().ip) << clients;
  Agent& fed = first == mesh.B().ip ? mesh.B() : mesh.C();
  Agent& other = first == mesh.B().ip ? mesh.C() : mesh.B();

  std::string servers;
  EXPECT_TRUE(Eventually([&] { return FedBy(fed, a.ip, "utcsource:direct", servers); }, 20s)) << servers;
  // The other asks A in vain until A's announcement, which stopped with
  // its last seat, ages out of its table (30 s); then it asks the agent A
  // feeds, which passes A's capability on.
  EXPECT_TRUE(Eventually([&] { return FedBy(other, fed.ip, "utcsource:indirect", servers); }, kFedBound))
      << servers << mesh.Logs();
  EXPECT_TRUE(Eventually([&] { return AddressesIn(clients = fed.Show("tessarin clients")) == std::vector{other.ip}; },
                         10s))
      << clients;
  EXPECT_EQ(AddressesIn(a.Show("tessarin clients")), std::vector{fed.ip});
}

}  // namespace
}  // namespace velkarin::integration::mesh_netns
