// Whole-process tests of the framework host, run with the test plug-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <thread>

#include "support/process.h"

namespace velkarin::integration {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HostTest : public ::testing::Test {
 protected:
  ProcessOptions Host(std::vector<std::string> args) const {
    ProcessOptions o;
    o.program = VELKARIN_TEST_HOST;
    o.args = {"--path.home", dir_.path(), "-c", "config.yml"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }
  void Config(const std::string& yaml, unsigned mode = 0644) const { dir_.Write("config.yml", yaml, mode); }
  static std::vector<json> Events(const std::string& out) {
    std::vector<json> events;
    for (const auto& line : Lines(out)) {
      auto doc = json::parse(line, nullptr, false);
      if (!doc.is_discarded()) events.push_back(doc);
    }
    return events;
  }
  TempDir dir_;
};

constexpr const char* kConsole = "output.console:\n  enabled: true\n";

TEST_F(HostTest, EveryEventCarriesTimestampEcsHostAndAgent) {
  Config(std::string(kConsole) + "name: probe\ntestplugin:\n  count: 3\n  exit_after_publish: true\n");
  auto r = RunToEnd(Host({}));
  ASSERT_EQ(r.status, 0) << r.err;
  auto events = Events(r.out);
  ASSERT_EQ(events.size(), 3u) << r.out;
  std::string first_id;
  for (const auto& e : events) {
    ASSERT_TRUE(e.contains("@timestamp")) << e;
    EXPECT_EQ(e.begin().key(), "@timestamp") << "the time stamp leads each line";
    EXPECT_EQ(e["ecs"]["version"], "1.12.0");
    EXPECT_FALSE(e["host"]["name"].get<std::string>().empty());
    EXPECT_EQ(e["agent"]["name"], "probe");
    EXPECT_EQ(e["agent"]["type"], "testplugin");
    EXPECT_EQ(e["agent"]["version"], "2.3.5");
    EXPECT_FALSE(e["agent"]["ephemeral_id"].get<std::string>().empty());
    first_id = e["agent"]["id"];
  }
  // The persistent id survives a restart; the ephemeral one does not.
  auto again = RunToEnd(Host({}));
  auto events2 = Events(again.out);
  ASSERT_FALSE(events2.empty());
  EXPECT_EQ(events2[0]["agent"]["id"], first_id);
  EXPECT_NE(events2[0]["agent"]["ephemeral_id"], events[0]["agent"]["ephemeral_id"]);
}

TEST_F(HostTest, OverridesVariablesAndKeystoreValuesReachThePlugin) {
  Config(std::string(kConsole) +
         "testplugin:\n  count: 1\n  exit_after_publish: true\n  message: ${MSG}\n  secret: ${ks.secret}\n"
         "  fallback: ${UNSET_VAR_FOR_TEST:dflt}\n");
  ASSERT_EQ(RunToEnd(Host({"keystore", "create"})).status, 0);
  auto add = Host({"keystore", "add", "ks.secret", "--stdin"});
  add.stdin_text = "topsecret\n";
  ASSERT_EQ(RunToEnd(add).status, 0);
  auto run = Host({"-E", "testplugin.extra=42", "-E", "testplugin.count=2"});
  run.env = {{"MSG", "hello"}};
  auto r = RunToEnd(run);
  ASSERT_EQ(r.status, 0) << r.err;
  auto events = Events(r.out);
  ASSERT_EQ(events.size(), 2u) << r.out;
  const auto& p = events[0]["testplugin"];
  EXPECT_EQ(p["message"], "hello");
  EXPECT_EQ(p["secret"], "topsecret");
  EXPECT_EQ(p["extra"], "42");
  EXPECT_EQ(p["fallback"], "dflt");

  // The keystore lists names only and export never shows its values.
  auto list = RunToEnd(Host({"keystore", "list"}));
  EXPECT_EQ(list.out, "ks.secret\n");
  auto exp = Host({"export", "config"});
  exp.env = {{"MSG", "hello"}};
  auto exported = RunToEnd(exp);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out.find("topsecret"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("hello"), std::string::npos) << exported.out;
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("data/testplugin.keystore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostTest, UnresolvedVariableIsAnErrorNamingIt) {
  Config(std::string(kConsole) + "testplugin:\n  message: ${NOT_DEFINED_ANYWHERE}\n");
  auto r = RunToEnd(Host({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("NOT_DEFINED_ANYWHERE"), std::string::npos) << r.err;
}

TEST_F(HostTest, SimulatedClockIsNamedAtStartAndTracesItsTrueState) {
  Config(std::string(kConsole) + "testplugin:\n  count: 1\n  exit_after_publish: true\n");
  auto r = RunToEnd(Host({"-e", "--clock", "simulated", "--clock.offset=-5ms", "--clock.drift=20ppm",
                          "--clock.trace=" + dir_.File("trace")}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Clock services: simulated, offset -5ms, drift 20ppm"), std::string::npos) << r.err;
  const auto lines = Lines(ReadFile(dir_.File("trace")));
  ASSERT_FALSE(lines.empty());
  long long true_ns = 0, offset_ns = 0;
  double ppb = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "%lld %lld %lf", &true_ns, &offset_ns, &ppb), 3) << lines[0];
  EXPECT_NEAR(static_cast<double>(offset_ns), -5e6, 1e5);
  EXPECT_DOUBLE_EQ(ppb, 20'000);
  EXPECT_NEAR(static_cast<double>(true_ns), 1e9 * static_cast<double>(std::time(nullptr)), 60e9);
}

TEST_F(HostTest, GroupWritableConfigIsRefusedUnlessNotStrict) {
  Config(std::string(kConsole) + "testplugin:\n  exit_after_publish: true\n", 0664);
  auto r = RunToEnd(Host({}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir_.File("config.yml")), std::string::npos) << r.err;
  EXPECT_EQ(RunToEnd(Host({"--strict.perms=false"})).status, 0);
}

TEST_F(HostTest, KeystoreOpenToOthersIsRefusedUnlessNotStrictThenWarnedOf) {
  Config(std::string(kConsole) + "testplugin:\n  count: 1\n  exit_after_publish: true\n");
  ASSERT_EQ(RunToEnd(Host({"keystore", "create"})).status, 0);
  const std::string keystore = dir_.File("data/testplugin.keystore");
  ASSERT_EQ(chmod(keystore.c_str(), 0644), 0);
  const std::string refusal = "keystore (\"" + keystore +
                              "\") can only be readable and writable by the owner but the permissions are \"0644\" "
                              "(to fix the permissions use: 'chmod go-rw " + keystore + "')";
  auto strict = RunToEnd(Host({"-e"}));
  EXPECT_EQ(strict.status, 1);
  EXPECT_EQ(strict.err, "Exiting: " + refusal + "\n");
  auto lenient = RunToEnd(Host({"-e", "--strict.perms=false"}));
  EXPECT_EQ(lenient.status, 0) << lenient.err;
  EXPECT_NE(lenient.err.find("\twarning\tconfig\t" + refusal + "\n"), std::string::npos) << lenient.err;
}

// The umask of the shell that starts the agent is no business of the
// folders that hold its identity, secrets, log and events.
TEST_F(HostTest, FoldersItMakesArePrivateUnderAnOpenUmask) {
  Config("output.file: {}\ntestplugin:\n  count: 1\n  exit_after_publish: true\n");
  const auto open_umask = [this](std::vector<std::string> args) {
    ProcessOptions o = Host(std::move(args));
    o.args.insert(o.args.begin(), {"-c", "umask 000 && exec \"$0\" \"$@\"", o.program});
    o.program = "/bin/sh";
    return RunToEnd(o);
  };
  ASSERT_EQ(open_umask({"keystore", "create"}).status, 0);
  const auto r = open_umask({});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* folder : {"data", "logs", "events"}) {
    struct stat st {};
    ASSERT_EQ(stat(dir_.File(folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// A crash can leave the event file ending in the middle of a line: the next
// run's events start on a line of their own.
TEST_F(HostTest, ATornEventFileIsEndedBeforeTheNextRunWrites) {
  Config("output.file: {}\ntestplugin:\n  count: 2\n  exit_after_publish: true\n");
  dir_.Write("events/testplugin", "{\"torn\":\"hal", 0600);
  const auto r = RunToEnd(Host({}));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(ReadFile(dir_.File("events/testplugin")));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"torn\":\"hal");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_FALSE(json::parse(lines[i], nullptr, false).is_discarded()) << lines[i];
  }
}

TEST_F(HostTest, SigtermStopsOnceAndExitsZeroWithinTwoSeconds) {
  Config(std::string(kConsole) + "testplugin:\n  count: 1\n");
  Process p(Host({}));
  ASSERT_TRUE(p.WaitForOutput("@timestamp", 10s, false)) << p.Stderr();
  auto stopped = p.SignalAndWait(SIGTERM, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << p.Stderr();
  EXPECT_LT(stopped.took, 2s);
}

TEST_F(HostTest, SecondSignalEndsTheProcessWithStatusOne) {
  Config(std::string(kConsole) + "testplugin:\n  count: 1\n  ignore_stop: true\n");
  Process p(Host({}));
  ASSERT_TRUE(p.WaitForOutput("@timestamp", 10s, false)) << p.Stderr();
  p.Signal(SIGINT);
  EXPECT_FALSE(p.Wait(300ms)) << "the plug-in ignores Stop, so the first signal does not end it";
  p.Signal(SIGINT);
  auto status = p.Wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
}

TEST_F(HostTest, TwoSignalsCloseTogetherAreOneStopRequest) {
  Config(std::string(kConsole) + "testplugin:\n  count: 1\n");
  Process p(Host({}));
  ASSERT_TRUE(p.WaitForOutput("@timestamp", 10s, false)) << p.Stderr();
  p.Signal(SIGTERM);
  std::this_thread::sleep_for(10ms);
  auto stopped = p.SignalAndWait(SIGTERM, 5s);
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(*stopped.status, 0) << p.Stderr();
}

// The console writes to /dev/full fail, so the events never drain.
class StuckDrainTest : public HostTest {
 protected:
  ProcessOptions StuckHost() const {
    std::string command = std::string("exec '") + VELKARIN_TEST_HOST + "' --path.home '" + dir_.path() +
                          "' -c config.yml -e >/dev/full";
    return ProcessOptions{"/bin/sh", {"-c", command}, dir_.path(), {}, {}};
  }
  void SetUp() override { Config(std::string(kConsole) + "testplugin:\n  count: 3\n"); }
};

TEST_F(StuckDrainTest, ADrainThatLosesEventsExitsOneWithTheCount) {
  // The plug-in returns once it has published, and the drain begins.
  Config(std::string(kConsole) + "testplugin:\n  count: 3\n  exit_after_publish: true\n");
  Process p(StuckHost());
  const auto status = p.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1) << p.Stderr();
  const auto lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Gave up draining after 5s: 3 events were not written and are lost"),
            std::string::npos)
      << p.Stderr();
}

TEST_F(StuckDrainTest, ASecondSignalDuringTheDrainEndsItAtOnce) {
  Process p(StuckHost());
  ASSERT_TRUE(p.WaitForOutput("Failed to write", 10s)) << p.Stderr();
  p.Signal(SIGTERM);
  // The second request must come well after the host has taken the first:
  // one within 100 ms of it counts as the same request.
  ASSERT_TRUE(p.WaitForOutput("Received signal, stopping", 10s)) << p.Stderr();
  std::this_thread::sleep_for(500ms);
  auto stopped = p.SignalAndWait(SIGTERM, 5s);
  ASSERT_TRUE(stopped.status);
  // The status is 1 on every run: the drain, left with nothing once the
  // watcher lets go of the queue, must not end the process with 0 first.
  EXPECT_EQ(*stopped.status, 1) << p.Stderr();
  EXPECT_LT(stopped.took, 3s) << "the drain would have waited 5 s";
  EXPECT_NE(p.Stderr().find("dropped 3"), std::string::npos) << "the lost events are counted\n" << p.Stderr();
}

TEST_F(HostTest, ConsoleOnStderrNeverSplitsALine) {
  Config("output.console:\n  stream: stderr\nqueue.mem.events: 65536\n"
         "testplugin:\n  count: 12500\n  threads: 8\n  log_each: true\n  exit_after_publish: true\n");
  const std::string command = std::string("'") + VELKARIN_TEST_HOST + "' --path.home '" + dir_.path() +
                              "' -c config.yml -e -d '*' 2>&1 >/dev/null | cat > '" + dir_.File("pipe.txt") + "'";
  auto r = RunToEnd({"/bin/sh", {"-c", command}, dir_.path(), {}, {}}, 120s);
  ASSERT_EQ(r.status, 0) << r.err;
  // "2026-01-02T03:04:05.123456Z<TAB>level<TAB>name<TAB>message"
  auto whole_log_line = [](const std::string& line) {
    return line.size() > 31 && line[4] == '-' && line[10] == 'T' && line[19] == '.' && line.substr(26, 2) == "Z\t" &&
           std::count(line.begin(), line.end(), '\t') >= 3 && line.find('{') == std::string::npos;
  };
  std::size_t events = 0, logs = 0;
  for (const auto& line : Lines(ReadFile(dir_.File("pipe.txt")))) {
    if (json::parse(line, nullptr, false).is_object()) {
      ++events;
    } else {
      ASSERT_TRUE(whole_log_line(line)) << "a split line: " << line;
      ++logs;
    }
  }
  EXPECT_GT(events, 1000u);
  EXPECT_GE(logs, 100'000u) << "every publish logs a debug line";
}

TEST_F(HostTest, HelpShowsEachFlagOnceInItsRealForm) {
  auto r = RunToEnd(Host({"--help"}));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* form : {"-c FILE", "-d SELECTORS", "-E KEY=VALUE", "--clock system|simulated ", "-V,--version"}) {
    EXPECT_NE(r.out.find(form), std::string::npos) << form << "\n" << r.out;
  }
  for (const char* doubled : {"-c,--c", "-e,--e", "-d,--d", "-E,--E", "{system,simulated}"}) {
    EXPECT_EQ(r.out.find(doubled), std::string::npos) << doubled << "\n" << r.out;
  }
}

TEST_F(HostTest, FileOutputRotationKeepsNumberOfFiles) {
  Config("output.file:\n  path: " + dir_.File("out") +
         "\n  filename: events\n  rotate_every_kb: 1\n  number_of_files: 3\n"
         "testplugin:\n  count: 30\n  interval_ms: 5\n  exit_after_publish: true\n  message: " +
         std::string(1500, 'x') + "\n");
  auto r = RunToEnd(Host({}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.File("out"))) {
    ++files;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(files, 3u);
}

struct VerbCase {
  const char* name;
  std::vector<std::string> args;
  const char* config;
  int status;
  const char* expected;  // in stdout for status 0, in stderr otherwise
};

void PrintTo(const VerbCase& c, std::ostream* os) { *os << c.name; }

class VerbTest : public HostTest, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(VerbTest, AnswersAsExpected) {
  const auto& c = GetParam();
  Config(c.config);
  auto r = RunToEnd(Host(c.args));
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const std::string& text = c.status == 0 ? r.out : r.err;
  EXPECT_NE(text.find(c.expected), std::string::npos) << "stdout: " << r.out << "\nstderr: " << r.err;
  if (c.status != 0) {
    EXPECT_EQ(Lines(r.err).size(), 1u) << "a failed verb gives a one-line reason: " << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerbTest,
    ::testing::Values(
        VerbCase{"version", {"version"}, "", 0, "testplugin version 2.3.5 (amd64)"},
        VerbCase{"version_flag", {"--version"}, "", 0, "testplugin version 2.3.5 (amd64)"},
        VerbCase{"version_short_flag", {"-V"}, "", 0, "testplugin version 2.3.5 (amd64)"},
        VerbCase{"help_says_where_the_log_goes", {"--help"}, "", 0, "-e                          Log to stderr instead of the log files"},
        VerbCase{"test_config_ok", {"test", "config"}, kConsole, 0, "Config OK"},
        VerbCase{"test_config_bad_yaml", {"test", "config"}, "a: [1\n", 1, "line"},
        VerbCase{"test_config_twice", {"test", "config"}, "a.b: 1\na:\n  b: 2\n", 1, "given twice"},
        VerbCase{"no_output", {"test", "config"}, "a: 1\n", 1, "output"},
        VerbCase{"two_outputs", {"run"}, "output.console: {}\noutput.discard: {}\n", 1, "output"},
        VerbCase{"test_output", {"test", "output"}, kConsole, 0, "OK"},
        VerbCase{"setup", {"setup"}, kConsole, 0, "Nothing to set up"},
        VerbCase{"export_fields", {"export", "fields"}, kConsole, 0, "ecs.version"},
        VerbCase{"completion", {"completion", "bash"}, "", 0, "complete -F"},
        VerbCase{"bad_verb", {"frobnicate"}, kConsole, 1, "frobnicate"},
        VerbCase{"keystore_remove_missing", {"keystore", "remove", "nope"}, kConsole, 1, "keystore"},
        VerbCase{"bad_clock", {"--clock", "sundial"}, kConsole, 1, "sundial"},
        VerbCase{"bad_drift", {"--clock", "simulated", "--clock.drift=fast"}, kConsole, 1, "--clock.drift"},
        VerbCase{"bad_offset", {"--clock", "simulated", "--clock.offset=5 parsecs"}, kConsole, 1,
                 "--clock.offset"},
        VerbCase{"bad_log_level", {"run"}, "output.discard: {}\nlogging.level: loud\n", 1, "logging.level"},
        VerbCase{"bad_log_flag", {"run"}, "output.discard: {}\nlogging.to_stderr: maybe\n", 1,
                 "logging.to_stderr"},
        VerbCase{"offset_needs_simulated", {"--clock.offset=5ms"}, kConsole, 1, "--clock simulated"},
        VerbCase{"trace_needs_simulated", {"--clock.trace=trace"}, kConsole, 1, "--clock simulated"},
        VerbCase{"bare_offset", {"--clock", "simulated", "--clock.offset=5"}, kConsole, 1, "such as 5ms"},
        VerbCase{"huge_offset", {"--clock", "simulated", "--clock.offset=2562047h"}, kConsole, 1, "±1000s"},
        VerbCase{"bare_drift", {"--clock", "simulated", "--clock.drift=20"}, kConsole, 1, "such as 20ppm"},
        VerbCase{"huge_drift", {"--clock", "simulated", "--clock.drift=1001ppm"}, kConsole, 1, "±1000ppm"},
        VerbCase{"ppb_drift", {"--clock", "simulated", "--clock.drift=-3ppb", "test", "config"}, kConsole, 0,
                 "Config OK"},
        VerbCase{"strict_perms_word", {"--strict.perms=Off", "test", "config"}, kConsole, 0, "Config OK"},
        VerbCase{"strict_perms_bad", {"--strict.perms=maybe", "test", "config"}, kConsole, 1,
                 "--strict.perms"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkarin::integration
