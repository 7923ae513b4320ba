// `test config` makes every check `run` makes before it starts a service:
// each bad file fails both the same way, and test config answers at once
// without starting anything. What run only warns about, test config warns
// about too; what run goes on without (an NTP server it cannot make), test
// config refuses with the line run logs. The shipped velkarin.yml, and each
// example in it once uncommented, passes.
#include <gtest/gtest.h>
#include <signal.h>

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "fixtures/ntp_netns.h"
#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;

struct CheckCase {
  const char* name;
  const char* yaml;      // after the output section
  int run_status;        // 1: refused by the framework; 255: ended through Critical; 0: runs
  const char* text;      // the error (or, for status 0, the line run logs)
  // With run_status 0: run logs the text and goes on without what it names,
  // which test config refuses; otherwise the text is a warning of both.
  bool refused_by_check = false;
  const char* output = "output.discard: {}\n";
  // Run binds ports: it runs in a network namespace of the test's own.
  bool isolated = false;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Moves the test into a network namespace of its own whose loopback takes
// the PTP multicast groups.
bool IsolatedWithMulticast() {
  auto ip = [](std::vector<std::string> args) { return RunToEnd({"/usr/sbin/ip", std::move(args), "", {}, {}}).status == 0; };
  return ntp::testing::EnterOwnNetworkNamespace() && ip({"link", "set", "lo", "multicast", "on"}) &&
         ip({"route", "add", "224.0.0.0/4", "dev", "lo"});
}

class ConfigCheckTest : public ::testing::TestWithParam<CheckCase> {
 protected:
  ProcessOptions Agent(std::vector<std::string> args) const {
    ProcessOptions o;
    o.program = VELKARIN_BINARY;
    o.args = {"--path.home", dir_.path(), "-c", "config.yml"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }
  TempDir dir_;
};

TEST_P(ConfigCheckTest, TestConfigAnswersAtOnceAndRunFailsTheSameWay) {
  const CheckCase& c = GetParam();
  if (c.isolated && !IsolatedWithMulticast()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  dir_.Write("config.yml", std::string(c.output) + c.yaml, 0644);
  dir_.Write("blocker", "a file where the output wants a directory\n");

  const RunResult checked = RunToEnd(Agent({"test", "config"}));
  // At once: not through Critical, which prints its line and waits 5 s
  // before it ends the process with 255 (a time bound would also measure
  // how loaded the machine is).
  EXPECT_EQ(checked.out.find("Panic: Exiting on"), std::string::npos) << checked.out;
  EXPECT_NE(checked.err.find(c.text), std::string::npos) << checked.err;
  if (c.run_status == 0 && !c.refused_by_check) {
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, "Config OK\n");
  } else {
    EXPECT_EQ(checked.status, 1) << checked.err;
    EXPECT_EQ(checked.out.find("Config OK"), std::string::npos) << checked.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("logs"))) << "test config starts no log";
  EXPECT_EQ(checked.err.find("Generated Time Sources"), std::string::npos) << "test config starts nothing";

  if (c.run_status == 0) {
    Process agent(Agent({"-e"}));
    ASSERT_TRUE(agent.WaitForOutput("Generated Time Sources", 20s)) << agent.Stderr();
    // Logged as the sources start, after the line above.
    EXPECT_TRUE(agent.WaitForOutput(c.text, 20s)) << agent.Stderr();
    auto stopped = agent.SignalAndWait(SIGTERM, 10s);
    EXPECT_EQ(stopped.status, 0);
    return;
  }
  const RunResult run = RunToEnd(Agent({"-e"}), 60s);
  EXPECT_EQ(run.status, c.run_status) << run.err;
  EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigCheckTest,
    ::testing::Values(
        CheckCase{"bad_logging_level", "logging.level: loud\n", 1, "logging.level: \"loud\""},
        CheckCase{"unknown_protocol", "clock_sync.primary_clocks: [{protocol: sundial}]\n", 255,
                  "Unknown time source protocol: sundial"},
        CheckCase{"missing_ntp_interface",
                  "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, interface: velk-none0}]\n", 255,
                  "Unknown interface: velk-none0 - route ip+net: no such network interface"},
        CheckCase{"bad_poll_interval", "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, pollinterval: banana}]\n",
                  255, "Poll interval banana is invalid: time string is not valid: banana"},
        CheckCase{"bad_step_limit", "clock_sync.step_limit: lots\n", 255, "time string is not valid: lots"},
        CheckCase{"zero_step_limit", "clock_sync.step_limit: 0s\n", 255, "time string is not valid: 0s"},
        CheckCase{"bad_step_boundary", "clock_sync.advanced.extended_step_limits.backward.boundary: soon\n", 255,
                  "time string is not valid: soon"},
        CheckCase{"huge_queue", "queue.mem.events: 16000000\n", 1, "queue.mem.events: 16000000 is outside 1..65536"},
        CheckCase{"unknown_key", "clock_sync.adjust_clok: true\n", 0,
                  "unknown configuration key: clock_sync.adjust_clok"},
        CheckCase{"unknown_key_in_a_source", "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, poll: 8s}]\n",
                  0, "unknown configuration key: clock_sync.primary_clocks.0.poll"},
        CheckCase{"ntp_server_without_interface",
                  "clock_sync.primary_clocks: [{protocol: ntp, ip: 192.0.2.20, serve_unicast: true}]\n", 0,
                  "unable to configure: unable to find interface : route ip+net: invalid network interface name",
                  true},
        CheckCase{"output_that_cannot_be_made", "", 1,
                  "file output: creating directory ", false, "output.file: {path: blocker/events}\n"},
        CheckCase{"ntp_source_without_ip", "clock_sync.primary_clocks: [{protocol: ntp}]\n", 0,
                  "clock_sync.primary_clocks.0: an NTP source without ip has no server to poll"},
        CheckCase{"ntp_host_that_does_not_resolve",
                  "clock_sync.secondary_clocks: [{protocol: ntp, ip: 192.0.2.20}, {protocol: ntp, ip: not..a..host}]\n", 0,
                  "clock_sync.secondary_clocks.1.ip: not..a..host does not resolve (lookup not..a..host:123: "},
        CheckCase{"upper_case_delay_strategy", "clock_sync.primary_clocks: [{protocol: ptp, delay_strategy: P2P}]\n", 0,
                  "clock_sync.primary_clocks.0.delay_strategy: unknown value \"P2P\" (accepted: e2e, p2p); e2e is used",
                  false, "output.discard: {}\n", true},
        CheckCase{"unknown_steering_algo", "clock_sync.advanced.steering.algo: delta\n", 0,
                  "clock_sync.advanced.steering.algo: unknown value \"delta\" (accepted: sigma, rho, alpha, gamma, "
                  "beta); sigma is used"},
        CheckCase{"unknown_device_vendor", "clock_sync.external_devices: [{vendor: juniper, host: 192.0.2.30}]\n", 0,
                  "clock_sync.external_devices.0.vendor: unknown value \"juniper\" (accepted: arista_eos, "
                  "orolia_securesync, ocptap_temperature_sensor_v1); the device is not watched"}),
    [](const auto& info) { return info.param.name; });

// An example of velkarin.yml: commented lines that read as configuration
// once "# " is taken off, a list item or a key with the lines below it.
// Prose comments start with a capital letter or a word that no colon
// follows, so they are not taken for examples.
struct Example {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  std::string title;     // the first line, uncommented
};

const std::regex kCommented(R"(^(\s*)# (.*)$)");
const std::regex kExampleStart(R"(^(\s*)(- )?[a-z_][a-z0-9_.]*:(\s|$))");

std::size_t Indent(const std::string& text) { return text.find_first_not_of(' '); }

std::vector<Example> Examples(const std::vector<std::string>& lines) {
  std::vector<Example> examples;
  std::optional<std::size_t> base;  // the indent of the open example's first line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, kCommented)) {
      base.reset();
      continue;
    }
    const std::string text = m[2];
    if (base && !text.empty() && Indent(text) > *base) {
      examples.back().last = i;
      continue;
    }
    base.reset();
    if (!std::regex_search(text, kExampleStart)) continue;
    base = Indent(text);
    examples.push_back({i, i, text});
  }
  return examples;
}

// The file with one example uncommented; a list that the file gives as []
// takes its item.
std::string Uncomment(std::vector<std::string> lines, const Example& e) {
  for (std::size_t i = e.first; i <= e.last; ++i) lines[i] = std::regex_replace(lines[i], kCommented, "$1$2");
  if (e.title.find("- ") == Indent(e.title)) {
    std::size_t parent = e.first;
    while (parent > 0 && std::regex_match(lines[parent - 1], kCommented)) --parent;
    if (parent > 0) lines[parent - 1] = std::regex_replace(lines[parent - 1], std::regex(R"(: \[\])"), ":");
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Runs test config on a file; the ${NAME}s it uses come from the
// environment, as an operator's keystore would give them.
RunResult TestConfig(const TempDir& dir, const std::string& text, bool console_off) {
  dir.Write("config.yml", text, 0644);
  ProcessOptions o{VELKARIN_BINARY, {"--path.home", dir.path(), "-c", "config.yml", "test", "config"}, dir.path(), {}, {}};
  if (console_off) o.args.insert(o.args.begin(), {"-E", "output.console.enabled=false"});
  const std::regex variable(R"(\$\{([^}:]+)\})");
  for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) o.env[(*it)[1]] = "example";
  return RunToEnd(o);
}

TEST(ShippedConfiguration, PassesTestConfigAndSoDoesEachOfItsExamplesUncommented) {
  const std::vector<std::string> lines = Lines(ReadFile(std::string(VELKARIN_SOURCE_DIR) + "/velkarin.yml"));
  const auto examples = Examples(lines);
  // The PTP and NTP sources, the three devices, the trust bridge, the
  // operator settings and the file output.
  ASSERT_GE(examples.size(), 14u);
  TempDir dir;
  auto passes = [&](const std::string& what, const std::string& text, bool console_off) {
    const RunResult r = TestConfig(dir, text, console_off);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err << "\n" << text;
    EXPECT_EQ(r.out, "Config OK\n") << what;
    // Nothing in an example is unknown or unusable.
    EXPECT_EQ(r.err.find("\twarning\t"), std::string::npos) << what << "\n" << r.err;
  };
  std::string whole;
  for (const auto& line : lines) whole += line + "\n";
  passes("as shipped", whole, false);
  bool ntp_server = false;
  for (const auto& e : examples) {
    // Exactly one output: the file output replaces the console.
    passes(e.title, Uncomment(lines, e), e.title.rfind("output.", 0) == 0);
    std::string text;
    for (std::size_t i = e.first; i <= e.last; ++i) text += lines[i] + "\n";
    ntp_server |= text.find("protocol: ntp") != std::string::npos &&
                  text.find("serve_unicast: true") != std::string::npos && text.find("interface: ") != std::string::npos;
  }
  EXPECT_TRUE(ntp_server) << "an NTP source that serves names its interface";
}

// Every event type of the agent has its fields listed, after the common ones.
TEST(ExportFields, ListTheFieldsOfEachEventTypeOfTheAgent) {
  const RunResult r = RunToEnd({VELKARIN_BINARY, {"export", "fields"}, "", {}, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  for (const auto& group : YAML::Load(r.out)) {
    for (const auto& field : group["fields"]) names.insert(field["name"].Scalar());
  }
  for (const char* name : {"@timestamp", "ecs.version", "host.name", "agent.id", "clock_sync.source.offset",
                           "clock_sync.source.specific_peer_identity", "clock_sync.host.raw.accuracy",
                           "clock_sync.host.algo.adjustment", "clock_sync.host.compliance.accuracy",
                           "clock_sync.host.annotation.text", "clock_sync.host.log.msg",
                           "clock_sync.host.ptpstats.packets.sync.in", "clock_sync.host.tessarin.latency.distance",
                           "clock_sync.host.tessarin.peer.eos", "clock_sync.external_device.offset"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST(ConfigOverrides, AListIndexChangesOneFieldOfOneElement) {
  TempDir dir;
  dir.Write("config.yml",
            "output.discard: {}\nclock_sync.primary_clocks:\n  - {protocol: ntp, ip: 192.0.2.1}\n"
            "  - {protocol: ntp, ip: 192.0.2.2}\n",
            0644);
  const RunResult r = RunToEnd({VELKARIN_BINARY,
                                {"--path.home", dir.path(), "-c", "config.yml", "-E",
                                 "clock_sync.primary_clocks.0.ip=198.51.100.7", "export", "config"},
                                dir.path(), {}, {}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto first = r.out.find("198.51.100.7");
  const auto second = r.out.find("192.0.2.2");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(r.out.find("192.0.2.1\n"), std::string::npos) << r.out;
  const RunResult beyond = RunToEnd({VELKARIN_BINARY,
                                     {"--path.home", dir.path(), "-c", "config.yml", "-E",
                                      "clock_sync.primary_clocks.5.ip=198.51.100.7", "test", "config"},
                                     dir.path(), {}, {}});
  EXPECT_EQ(beyond.status, 1);
  EXPECT_NE(beyond.err.find("clock_sync.primary_clocks.5.ip"), std::string::npos) << beyond.err;
}

}  // namespace
}  // namespace velkarin::integration
