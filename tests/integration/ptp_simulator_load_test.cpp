// The load simulator in a whole agent, started and stopped through the
// operator's SSH command line: 200 simulated clients of the agent's unicast
// PTP port load another agent's master side, which must count every
// simulated subscription, answer every Delay_Req and drop them all again
// when the simulator stops, while the real port goes on measuring once per
// Sync interval.
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fixtures/ptp_netns.h"
#include "support/operator_agent.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

constexpr int kSimClients = 200;
constexpr const char* kSimMasterAddress = "10.0.4.1";

// The subscription counts of the last load event the agent published on
// its standard output; nothing before the first one.
std::optional<std::map<std::string, std::int64_t>> SimLatestSubscriptions(const std::string& out) {
  std::optional<std::map<std::string, std::int64_t>> latest;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats/subscriptions"_json_pointer, nlohmann::json());
    if (!s.is_object()) continue;
    latest = std::map<std::string, std::int64_t>{};
    for (const char* key : {"announce", "sync", "delay_req"}) (*latest)[key] = s.value(key, std::int64_t{0});
  }
  return latest;
}

// The Sync and Delay_Resp counts of the last `n` load events, oldest
// first, for a failure to show how the master's count went.
std::string SimSubscriptionSeries(const std::string& out, std::size_t n) {
  std::vector<std::string> series;
  for (const auto& line : Lines(out)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded()) continue;
    const auto s = doc.value("/clock_sync/host/ptpstats/subscriptions"_json_pointer, nlohmann::json());
    if (!s.is_object()) continue;
    series.push_back(fmt::format("{}/{}", s.value("sync", std::int64_t{0}), s.value("delay_req", std::int64_t{0})));
  }
  if (series.size() > n) series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(n));
  return fmt::format("the master's last load events (Sync/Delay_Resp subscriptions): {}\n", fmt::join(series, " "));
}

// Waits until the last load event counts `sync` and `delay_req`
// subscriptions equal to the number.
bool SimWaitForSubscriptions(const Process& master, std::int64_t count, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto s = SimLatestSubscriptions(master.Stdout());
    if (s && s->at("sync") == count && s->at("delay_req") == count) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The number of Syncs measured on the agent's standard output: the
// distinct receive times of its "ts," lines. A full exchange may file two
// offsets of one Sync (its forward and its reverse part), both with that
// Sync's receive time.
std::size_t SimObservations(const std::string& out) {
  std::set<std::string> measured;
  for (const auto& line : Lines(out)) {
    if (line.rfind("ts,", 0) != 0) continue;
    const auto fields = base::Split(line, ',');
    if (fields.size() > 1) measured.insert(std::string(fields[1]));
  }
  return measured.size();
}

// The "<name> <in> <out>" rows of a packet-statistics table.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> SimPacketRows(const std::string& text) {
  static const std::regex row(R"(^\s*([A-Za-z-]+)\s+([0-9]+)\s+([0-9]+)\s*$)");
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
  for (auto line : Lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, row)) rows[m[1]] = {std::stoll(m[2]), std::stoll(m[3])};
  }
  return rows;
}

// The client agent's node with its master, another agent, on a
// direct link, the client's SSH command line on its own loopback.
class SimLoadRig {
 public:
  explicit SimLoadRig(PtpNetwork& net) : net_(net) {
    master_ns_ = net.AddBareNode("simm");
    client_ns_ = net.AddBareNode("simc");
    net.Link({master_ns_, "eth0", std::string(kSimMasterAddress) + "/24", "02:00:00:00:04:01"},
             {client_ns_, "eth0", "10.0.4.2/24", "02:00:00:00:04:02"}, true, true);
    key_ = MakeClientKey(net.Dir(), "simclient", "ed25519");
    net.Dir().Write("sim_authorised_keys", ReadFile(key_ + ".pub"));
    host_key_ = MakeClientKey(net.Dir(), "simhost", "ed25519");
  }

  Process& StartAgentMaster() {
    master_ = &net_.Agent(master_ns_, "simmaster",
                          "clock_sync:\n"
                          "  primary_clocks:\n"
                          "    - protocol: ptp\n"
                          "      domain: 0\n"
                          "      server_only: true\n"
                          "      serve_unicast: true\n"
                          "      max_unicast_subscribers: 250\n");
    return *master_;
  }

  Process& StartClient() {
    client_ = &net_.Agent(client_ns_, "simagent",
                          fmt::format("clock_sync:\n"
                                      "  primary_clocks:\n"
                                      "    - protocol: ptp\n"
                                      "      domain: 0\n"
                                      "      sync_interval: 0\n"
                                      "      delayrequest_interval: 0\n"
                                      "      unicast_master_table:\n"
                                      "        - {}\n"
                                      "  advanced:\n"
                                      "    cli:\n"
                                      "      enable: true\n"
                                      "      bind_port: {}\n"
                                      "      server_key: {}\n"
                                      "      authorised_keys: {}\n",
                                      kSimMasterAddress, kSshPort, host_key_, net_.Dir().File("sim_authorised_keys")));
    return *client_;
  }

  // One command on the client agent's SSH command line.
  RunResult Command(const std::string& command) const {
    std::vector<std::string> args = {"netns", "exec", client_ns_, "/usr/bin/ssh"};
    for (auto& o : SshOptions(net_.Dir(), kSshPort)) args.push_back(o);
    args.insert(args.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                             "-i", key_, "op@127.0.0.1", command});
    return RunToEnd({"/usr/sbin/ip", args, net_.Dir().path(), {}, {}});
  }

  // The simulator's Delay_Req out and Delay_Resp in so far, from
  // "show ptp peer simulator"; nothing when the answer holds no table.
  struct SimCounts {
    std::int64_t delay_req_out = 0;
    std::int64_t delay_resp_in = 0;
    std::string text;
  };
  std::optional<SimCounts> Counts() const {
    const RunResult r = Command("show ptp peer simulator 999 0");
    if (r.out.find(fmt::format("Simulated clients: {}", kSimClients)) == std::string::npos) return std::nullopt;
    const auto rows = SimPacketRows(r.out);
    SimCounts c;
    c.text = r.out;
    if (auto it = rows.find("Delay-request"); it != rows.end()) c.delay_req_out = it->second.second;
    if (auto it = rows.find("Delay-response"); it != rows.end()) c.delay_resp_in = it->second.first;
    return c;
  }

  bool WaitForObservations(std::size_t n, std::chrono::seconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (SimObservations(client_->Stdout()) >= n) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  Process& Master() { return *master_; }
  Process& Client() { return *client_; }

 private:
  // Each node has its own loopback, so a fixed port is free there.
  static constexpr int kSshPort = 2222;
  PtpNetwork& net_;
  std::string master_ns_, client_ns_;
  std::string key_, host_key_;
  Process* master_ = nullptr;
  Process* client_ = nullptr;
};

// Over a measured stretch of the running simulator, Delay_Resp in keeps
// up with Delay_Req out. The stretch starts a few seconds after every
// client holds its grants, past the start-up of 200 clients (each one's
// first Delay_Req goes out before its grant), which it does not measure.
void SimExpectAnswered(const SimLoadRig& rig, const std::string& against) {
  std::this_thread::sleep_for(5s);
  std::optional<SimLoadRig::SimCounts> first;
  for (int i = 0; i < 20 && !(first = rig.Counts()); ++i) std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(first) << rig.Command("show ptp peer simulator 999 0").out;
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);  // the stretch measured
  const auto second = rig.Counts();
  ASSERT_TRUE(second);
  // Each count was taken during its command, which takes up to a second
  // or two over SSH: the stretch is counted between the commands' starts.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const auto out = second->delay_req_out - first->delay_req_out;
  const auto in = second->delay_resp_in - first->delay_resp_in;
  const double ratio = out > 0 ? static_cast<double>(in) / static_cast<double>(out) : 0;
  fmt::print("simulator against {}: {} Delay_Req out, {} Delay_Resp in over {:.1f} s ({:.2f} %)\n", against, out, in,
             seconds, 100 * ratio);
  // 200 clients at interval 0 send 200 a second.
  EXPECT_GE(static_cast<double>(out), 150 * seconds) << second->text;
  EXPECT_GE(ratio, 0.99) << first->text << second->text;
}

TEST(PtpSimulatorLoad, TwoHundredClientsLoadAnotherAgentsMasterSide) {
  PtpNetwork net;
  SimLoadRig rig(net);
  Process& master = rig.StartAgentMaster();
  Process& client = rig.StartClient();
  // The master side is silent for its first 2000 ticks (about 16 s).
  ASSERT_TRUE(SimWaitForSubscriptions(master, 1, 60s)) << master.Stderr() << client.Stderr();
  ASSERT_TRUE(rig.WaitForObservations(3, 30s)) << client.Stderr();

  // The port must know its Sync interval before a simulator can take it.
  RunResult started;
  for (int i = 0; i < 30 && started.out.find("Simulator started") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    started = rig.Command(fmt::format("set ptp peer simulator 999 0 {} enable", kSimClients));
  }
  ASSERT_NE(started.out.find("Simulator started"), std::string::npos) << started.out << started.err;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(SimWaitForSubscriptions(master, kSimClients + 1, 30s))
      << master.Stdout().substr(master.Stdout().size() > 4000 ? master.Stdout().size() - 4000 : 0);
  fmt::print("master counts {} Sync and Delay_Resp subscriptions {:.1f} s after the start\n", kSimClients + 1,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());

  const std::size_t before = SimObservations(client.Stdout());
  const auto loaded_from = std::chrono::steady_clock::now();
  SimExpectAnswered(rig, "the agent's master side");
  const std::size_t during = SimObservations(client.Stdout()) - before;
  const double loaded = std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded_from).count();
  // One Sync a second: the simulated clients' Syncs must not reach the
  // real port, nor may the real port lose its own.
  fmt::print("real port: {} Syncs measured in {:.1f} s of simulated load\n", during, loaded);
  EXPECT_GE(static_cast<double>(during), 0.65 * loaded);
  EXPECT_LE(static_cast<double>(during), 1.35 * loaded + 1);

  const RunResult stopped = rig.Command(fmt::format("set ptp peer simulator 999 0 {} disable", kSimClients));
  ASSERT_NE(stopped.out.find("Simulator stopped"), std::string::npos) << stopped.out << stopped.err;
  // Every simulated subscription is cancelled at the stop: the master
  // must be back to the real port's one of each within 5 s.
  const auto stop_asked = std::chrono::steady_clock::now();
  const bool back_to_one = SimWaitForSubscriptions(master, 1, 5s);
  const auto left = SimLatestSubscriptions(master.Stdout());
  fmt::print("5 s after the stop the master counts {} Sync and {} Delay_Resp subscriptions{}\n", left->at("sync"),
             left->at("delay_req"),
             back_to_one ? fmt::format(" (1 each after {:.1f} s)",
                                       std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_asked).count())
                         : "");
  EXPECT_TRUE(back_to_one) << SimSubscriptionSeries(master.Stdout(), 30) << "client: "
                          << client.Stderr().substr(client.Stderr().size() > 6000 ? client.Stderr().size() - 6000 : 0);
  EXPECT_NE(rig.Command("show ptp peer simulator 999 0").out.find("simulator not running"), std::string::npos);
}

}  // namespace
}  // namespace velkarin::integration
