#include "framework/host.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "base/exit_hook.h"
#include "base/go_duration.h"
#include "base/stdout.h"
#include "framework/agent_meta.h"
#include "framework/assets.h"
#include "framework/completion.h"
#include "framework/keystore.h"
#include "framework/loader.h"
#include "framework/log.h"
#include "framework/pipeline.h"
#include "framework/run_options.h"
#include "framework/settings.h"

namespace velkarin::framework {

namespace {

namespace fs = std::filesystem;
using base::MakeError;
using base::Result;
using base::Status;

int Fail(const std::string& reason) {
  std::fprintf(stderr, "Exiting: %s\n", reason.c_str());
  return 1;
}

std::string Resolve(const std::string& base_dir, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute()) return path;
  return (fs::path(base_dir) / path).string();
}

void ResolvePaths(RunOptions& o, const std::string& plugin_name) {
  if (o.home.empty()) o.home = fs::current_path().string();
  if (o.config_dir.empty()) o.config_dir = o.home;
  if (o.data_dir.empty()) o.data_dir = (fs::path(o.home) / "data").string();
  if (o.logs_dir.empty()) o.logs_dir = (fs::path(o.home) / "logs").string();
  if (o.config_file.empty()) o.config_file = plugin_name + ".yml";
  o.config_file = Resolve(o.config_dir, o.config_file);
}

Keystore OpenKeystore(const RunOptions& o, const std::string& plugin_name) {
  return Keystore((fs::path(o.data_dir) / (plugin_name + ".keystore")).string());
}

Result<LoadedConfig> Load(const RunOptions& o, const std::string& plugin_name) {
  Keystore keystore = OpenKeystore(o, plugin_name);
  LoadOptions load;
  load.path = o.config_file;
  load.strict_perms = o.strict_perms;
  load.overrides = o.overrides;
  load.keystore = [keystore](const std::string& key) { return keystore.Get(key); };
  load.keystore_path = keystore.path();
  load.environment = EnvironmentLookup;
  return LoadConfig(load);
}

Result<LogSettings> ReadLogSettings(const RunOptions& o, const YAML::Node& tree, const std::string& plugin_name) {
  const YAML::Node logging = Child(tree, "logging");
  const YAML::Node files = Child(logging, "files");
  auto level = ReadText(logging, "level", "info", "logging");
  auto to_stderr = ReadBool(logging, "to_stderr", false, "logging");
  auto to_files = ReadBool(logging, "to_files", true, "logging");
  auto dir = ReadText(files, "path", o.logs_dir, "logging.files");
  auto name = ReadText(files, "name", plugin_name, "logging.files");
  if (!level) return MakeError(level.error());
  if (!to_stderr) return MakeError(to_stderr.error());
  if (!to_files) return MakeError(to_files.error());
  if (!dir) return MakeError(dir.error());
  if (!name) return MakeError(name.error());
  if (level.value() != "debug" && level.value() != "info" && level.value() != "warning" &&
      level.value() != "error") {
    return MakeError(fmt::format("logging.level: \"{}\" is not debug, info, warning or error", level.value()));
  }
  LogSettings s;
  s.level = level.value();
  s.to_stderr = o.to_stderr || to_stderr.value();
  s.to_files = to_files.value();
  s.dir = Resolve(o.home, dir.value());
  s.name = name.value();
  s.selectors = o.selectors;
  const YAML::Node selectors = Child(logging, "selectors");
  if (selectors.IsSequence()) {
    for (const auto& sel : selectors) {
      if (sel.IsScalar()) s.selectors.push_back(sel.Scalar());
    }
  }
  return s;
}

std::vector<std::string> UnknownKeys(const YAML::Node& tree, const Plugin& plugin) {
  std::vector<std::string> unknown;
  if (!plugin.knows_key) return unknown;
  for (const auto& key : LeafKeys(tree)) {
    if (!FrameworkKnowsKey(key) && !plugin.knows_key(key)) unknown.push_back(key);
  }
  return unknown;
}

PipelineOptions PipelineOptionsFor(const RunOptions& o) {
  PipelineOptions options;
  options.default_file_dir = (fs::path(o.home) / "events").string();
  options.home = o.home;
  return options;
}

// What run reads before it starts anything, and test config with it: the
// log settings, the clock flags, the publishing settings (outputs, queue,
// processors), the agent's own start-up checks, and the keys nothing reads.
struct StartupSettings {
  LogSettings log;
  platform::ClockOptions clock;
  std::unique_ptr<EventPipeline> pipeline;
  std::vector<std::string> unknown_keys;
};

Result<StartupSettings> ReadStartupSettings(const RunOptions& o, const LoadedConfig& loaded, const Plugin& plugin,
                                            const AgentRecord& record) {
  StartupSettings s;
  auto log = ReadLogSettings(o, loaded.tree, plugin.name);
  if (!log) return MakeError(log.error());
  s.log = std::move(log.value());
  auto clock = ReadClockOptions(o);
  if (!clock) return MakeError(clock.error());
  s.clock = std::move(clock.value());
  auto pipeline = EventPipeline::Create(loaded.tree, record, PipelineOptionsFor(o));
  if (!pipeline) return MakeError(pipeline.error());
  s.pipeline = std::move(pipeline.value());
  s.unknown_keys = UnknownKeys(loaded.tree, plugin);
  return s;
}

// Whether the output can take events, as `test output` and run find it.
Status OpenForEvents(outputs::Output& output) {
  if (auto st = output.Open(); !st) return MakeError(fmt::format("{} output: {}", output.Name(), st.error()));
  return {};
}

void WarnUnknownKeys(const std::vector<std::string>& keys) {
  for (const auto& key : keys) NamedLogger("config")->warn("unknown configuration key: {}", key);
}

void WarnLoaded(const LoadedConfig& loaded) {
  for (const auto& warning : loaded.warnings) NamedLogger("config")->warn("{}", warning);
}

// Masks the keys whose values came from the keystore.
void MaskSecrets(YAML::Node& node, const std::set<std::string>& secrets) {
  for (const auto& key : secrets) {
    YAML::Node value = Lookup(node, key);
    if (value.IsDefined()) value = "xxxxxx";
  }
}

// Overlays src onto dst, recursing into maps.
void Overlay(YAML::Node dst, const YAML::Node& src) {
  for (const auto& kv : src) {
    const std::string key = kv.first.Scalar();
    YAML::Node existing = Lookup(dst, key);
    if (existing.IsMap() && kv.second.IsMap()) {
      Overlay(existing, kv.second);
    } else {
      dst[key] = YAML::Clone(kv.second);
    }
  }
}

outputs::OutputContext OutputContextFor(const RunOptions& o, const std::string& plugin_name) {
  return outputs::OutputContext{plugin_name, PipelineOptionsFor(o).default_file_dir, o.home};
}

AgentRecord PlainRecord(const Plugin& plugin) {
  AgentRecord record;
  record.type = plugin.name;
  record.name = record.hostname = HostName();
  record.version = kVersion;
  return record;
}

// The framework's own settings in force, defaults included.
YAML::Node FrameworkSettingsYaml(const RunOptions& o, const StartupSettings& s) {
  YAML::Node out(YAML::NodeType::Map);
  out["path"]["home"] = o.home;
  out["path"]["config"] = o.config_dir;
  out["path"]["data"] = o.data_dir;
  out["path"]["logs"] = o.logs_dir;
  out["logging"]["level"] = s.log.level;
  out["logging"]["to_stderr"] = s.log.to_stderr ? "true" : "false";
  out["logging"]["to_files"] = s.log.to_files ? "true" : "false";
  out["logging"]["files"]["path"] = s.log.dir;
  out["logging"]["files"]["name"] = s.log.name;
  YAML::Node selectors(YAML::NodeType::Sequence);
  for (const auto& selector : s.log.selectors) selectors.push_back(selector);
  out["logging"]["selectors"] = selectors;
  out["queue"]["mem"]["events"] = std::to_string(s.pipeline->settings().queue_events);
  const auto& output = s.pipeline->output();
  YAML::Node section = output.Settings();
  section["enabled"] = "true";
  section["bulk_max_size"] = std::to_string(s.pipeline->settings().bulk_max_size);
  out["output"][std::string(output.Name())] = section;
  return out;
}

int ExportConfig(const RunOptions& o, const Plugin& plugin) {
  auto loaded = Load(o, plugin.name);
  if (!loaded) return Fail(loaded.error());
  WarnLoaded(loaded.value());
  auto settings = ReadStartupSettings(o, loaded.value(), plugin, PlainRecord(plugin));
  if (!settings) return Fail(settings.error());
  YAML::Node out = YAML::Clone(loaded->tree);
  Overlay(out, FrameworkSettingsYaml(o, settings.value()));
  if (plugin.export_config) {
    auto effective = plugin.export_config(loaded->tree);
    if (!effective) return Fail(effective.error());
    Overlay(out, effective.value());
  }
  MaskSecrets(out, loaded->secret_keys);
  YAML::Emitter emitter;
  emitter << out;
  base::PrintLine(emitter.c_str());
  return 0;
}

int ExportFields() {
  for (const auto& asset : RegisteredAssets()) {
    std::string text = asset.yaml;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    base::PrintLine(text);
  }
  return 0;
}


// Runs every check run makes before it starts a service, and starts none.
int TestConfig(const RunOptions& o, const Plugin& plugin) {
  auto loaded = Load(o, plugin.name);
  if (!loaded) return Fail(loaded.error());
  auto settings = ReadStartupSettings(o, loaded.value(), plugin, PlainRecord(plugin));
  if (!settings) return Fail(settings.error());
  if (auto st = OpenForEvents(settings->pipeline->output()); !st) return Fail(st.error());
  // The warnings go where run's framework log would go, on stderr when
  // the log goes to files: test config's reader is at the terminal.
  LogSettings log = settings->log;
  log.to_stderr = true;
  ConfigureLog(log);
  WarnLoaded(loaded.value());
  WarnUnknownKeys(settings->unknown_keys);
  if (plugin.check) {
    if (auto st = plugin.check(loaded->tree); !st) return Fail(st.error());
  } else if (auto agent = plugin.make(PlainRecord(plugin), loaded->tree); !agent) {
    return Fail(agent.error());
  }
  base::PrintLine("Config OK");
  return 0;
}

int TestOutput(const RunOptions& o, const Plugin& plugin) {
  auto loaded = Load(o, plugin.name);
  if (!loaded) return Fail(loaded.error());
  WarnLoaded(loaded.value());
  auto output = outputs::MakeOutput(loaded->tree, OutputContextFor(o, plugin.name));
  if (!output) return Fail(output.error());
  if (auto st = OpenForEvents(*output->output); !st) return Fail(st.error());
  base::PrintLine(fmt::format("{} output... OK", output->output->Name()));
  return 0;
}

// Reads a secret: the whole of standard input with --stdin, else one line,
// without echo when standard input is a terminal.
std::string ReadSecret(const std::string& key, bool from_stdin) {
  std::string value;
  if (from_stdin) {
    value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    std::fprintf(stderr, "Enter value for %s: ", key.c_str());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::getline(std::cin, value);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fprintf(stderr, "\n");
  }
  return value;
}

// Watches SIGINT and SIGTERM: the first calls Stop once; a second one ends
// the process with status 1 at once, also while the events drain. A signal
// within 100 ms of the first is the same request delivered twice (timeout,
// systemd and a terminal's Ctrl-C can signal both the process and its
// group). The signals are blocked in every thread, so only this watcher
// receives them.
class SignalWatcher {
 public:
  static constexpr auto kSameRequest = std::chrono::milliseconds(100);

  static void BlockSignals() {
    sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // `abandon` runs before a second signal ends the process: it lets go of
  // what is still queued, so the exit does not wait for it.
  SignalWatcher(Agent& agent, std::function<void()> abandon)
      : abandon_(std::move(abandon)), thread_([this, &agent](std::stop_token stop) { Watch(stop, agent); }) {}

 private:
  static sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }
  void Watch(std::stop_token stop, Agent& agent) {
    const sigset_t set = StopSignals();
    std::optional<std::chrono::steady_clock::time_point> first;
    // The wait blocks until a signal comes; the watcher's own end sends
    // this thread one, so nothing wakes it in between.
    const std::stop_callback wake(stop, [self = pthread_self()] { pthread_kill(self, SIGTERM); });
    while (true) {
      if (sigwaitinfo(&set, nullptr) < 0) continue;
      if (stop.stop_requested()) return;
      const auto now = std::chrono::steady_clock::now();
      if (!first) {
        first = now;
        NamedLogger("service")->info("Received signal, stopping");
        agent.Stop();
      } else if (now - *first < kSameRequest) {
        NamedLogger("service")->debug("Received the same stop request again");
      } else {
        NamedLogger("service")->warn("Received a second signal, exiting at once");
        abandon_();
        base::Exit(1);
      }
    }
  }
  std::function<void()> abandon_;
  std::jthread thread_;  // last: starts once everything above is set
};

// How long the events still queued at shutdown may take to be written.
constexpr base::Duration kDrainLimit = 5 * base::kSecond;

int RunAgent(RunOptions& o, const Plugin& plugin) {
  SignalWatcher::BlockSignals();
  auto loaded = Load(o, plugin.name);
  if (!loaded) return Fail(loaded.error());
  auto record = MakeAgentRecord(loaded->tree, plugin.name, o.data_dir);
  if (!record) return Fail(record.error());
  auto settings = ReadStartupSettings(o, loaded.value(), plugin, record.value());
  if (!settings) return Fail(settings.error());
  // Events published to an output that cannot take them would be lost.
  if (auto st = OpenForEvents(settings->pipeline->output()); !st) return Fail(st.error());
  ConfigureLog(settings->log);
  auto clock = platform::ConfigureClockServices(settings->clock);
  if (!clock) return Fail(clock.error());
  NamedLogger("clock")->info(ClockBanner(settings->clock));
  WarnLoaded(loaded.value());
  WarnUnknownKeys(settings->unknown_keys);
  auto& pipeline = settings->pipeline;
  auto agent = plugin.make(record.value(), loaded->tree);
  if (!agent) return Fail(agent.error());
  auto framework_log = NamedLogger(plugin.name);
  framework_log->info("{} version {} ({}) starting", plugin.name, kVersion, ArchitectureName());
  pipeline->Start();
  // The watcher lives on through the drain, so a second signal still ends
  // a drain that cannot finish.
  std::atomic<bool> abandoned{false};
  SignalWatcher watcher(*agent.value(), [&pipeline, &abandoned] {
    abandoned = true;
    pipeline->Stop();
  });
  const Status status = agent.value()->Run(*pipeline);
  if (!status) framework_log->error("{} stopped with error: {}", plugin.name, status.error());
  const std::uint64_t dropped_before = pipeline->Stats().dropped;
  const bool drained = pipeline->Drain(kDrainLimit);
  // Once the watcher has let go of the queue the drain ends with nothing
  // left, but what it held was dropped, not written: this thread must not
  // race the watcher's exit with a status 0.
  if (abandoned) base::Exit(1);
  if (!drained) {
    NamedLogger("publisher")
        ->error("Gave up draining after {}: {} events were not written and are lost",
                base::FormatDuration(kDrainLimit), pipeline->Stats().dropped - dropped_before);
  }
  if (!status) std::fprintf(stderr, "Exiting: %s\n", status.error().c_str());
  base::Exit(status && drained ? 0 : 1);
}

void AddGlobalFlags(CLI::App& app, RunOptions& o) {
  app.add_option("-c", o.config_file, "Configuration file, relative to path.config (default: velkarin.yml)")
      ->type_name("FILE");
  app.add_flag("-e", o.to_stderr, "Log to stderr instead of the log files");
  app.add_option("-d", o.selectors, "Enable debug output for the selected components ('*' for all)")
      ->type_name("SELECTORS")
      ->delimiter(',');
  app.add_option("-E", o.overrides, "Configuration override (value read as YAML); repeatable")
      ->type_name("KEY=VALUE");
  app.add_option("--path.home", o.home, "Home path (default: the working directory)")->type_name("DIR");
  app.add_option("--path.config", o.config_dir, "Configuration path (default: path.home)")->type_name("DIR");
  app.add_option("--path.data", o.data_dir, "Data path (default: path.home/data)")->type_name("DIR");
  app.add_option("--path.logs", o.logs_dir, "Logs path (default: path.home/logs)")->type_name("DIR");
  app.add_option("--strict.perms", o.strict_perms_text,
                 "Strict permission checking on configuration files (default: true)")
      ->type_name("true|false");
  app.add_option("--clock", o.clock.backend, "Clock services backend (default: system)")
      ->check(CLI::IsMember({"system", "simulated"}).description(""))
      ->type_name("system|simulated");
  app.add_option("--clock.offset", o.clock_offset_text,
                 "Initial offset of the simulated clock, e.g. 5ms (within ±1000s)")
      ->type_name("DURATION");
  app.add_option("--clock.drift", o.clock_drift_text,
                 "Initial frequency error of the simulated clock, e.g. 20ppm or -3ppb (within ±1000ppm)")
      ->type_name("FREQUENCY");
  app.add_option("--clock.trace", o.clock_trace_path,
                 "Append the simulated clock's true time, offset and frequency error to FILE each second")
      ->type_name("FILE");
}

}  // namespace

int RunHost(int argc, char** argv, const Plugin& plugin) {
  signal(SIGPIPE, SIG_IGN);
  base::AddExitFlusher(FlushLog);
  CLI::App app{fmt::format("{} is a clock-synchronisation agent.", plugin.name), plugin.name};
  app.fallthrough();
  app.require_subcommand(0, 1);
  RunOptions o;
  AddGlobalFlags(app, o);
  const std::string version_line = fmt::format("{} version {} ({})", plugin.name, kVersion, ArchitectureName());
  app.set_version_flag("-V,--version", version_line, "Print the version and exit");

  auto* run = app.add_subcommand("run", "Run the agent (the default)");
  auto* setup = app.add_subcommand("setup", "Set up the outputs");
  auto* test = app.add_subcommand("test", "Test the configuration or the output");
  test->require_subcommand(1);
  auto* test_config = test->add_subcommand("config", "Test the configuration");
  auto* test_output = test->add_subcommand("output", "Test that the output works");
  auto* exp = app.add_subcommand("export", "Export the configuration or the field definitions");
  exp->require_subcommand(1);
  auto* export_config = exp->add_subcommand("config", "Export the effective configuration");
  auto* export_fields = exp->add_subcommand("fields", "Export the field definitions");
  auto* ks = app.add_subcommand("keystore", "Manage the secrets keystore");
  ks->require_subcommand(1);
  bool force = false;
  bool from_stdin = false;
  std::string key;
  auto* ks_create = ks->add_subcommand("create", "Create the keystore");
  ks_create->add_flag("--force", force, "Replace an existing keystore");
  auto* ks_add = ks->add_subcommand("add", "Add a secret");
  ks_add->add_option("KEY", key, "The key name")->required();
  ks_add->add_flag("--stdin", from_stdin, "Read the value from standard input");
  ks_add->add_flag("--force", force, "Replace an existing key");
  auto* ks_list = ks->add_subcommand("list", "List the key names");
  auto* ks_remove = ks->add_subcommand("remove", "Remove a secret");
  ks_remove->add_option("KEY", key, "The key name")->required();
  auto* version = app.add_subcommand("version", "Show the version");
  std::string shell;
  auto* completion = app.add_subcommand("completion", "Print a shell completion script");
  completion->add_option("SHELL", shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(e.what());
  }
  if (!o.strict_perms_text.empty()) {
    auto strict = ParseFlag(o.strict_perms_text);
    if (!strict) return Fail(NotAFlag("--strict.perms", o.strict_perms_text).message);
    o.strict_perms = *strict;
  }
  ResolvePaths(o, plugin.name);

  if (*version) {
    base::PrintLine(version_line);
    return 0;
  }
  if (*completion) {
    base::PrintLine(CompletionScript(shell, plugin.name));
    return 0;
  }
  if (*setup) {
    base::PrintLine("Nothing to set up: the configured outputs need no setup.");
    return 0;
  }
  if (*test_config) return TestConfig(o, plugin);
  if (*test_output) return TestOutput(o, plugin);
  if (*export_config) return ExportConfig(o, plugin);
  if (*export_fields) return ExportFields();
  if (*ks) {
    Keystore keystore = OpenKeystore(o, plugin.name);
    Status st;
    if (*ks_create) {
      st = keystore.Create(force);
      if (st) base::PrintLine(fmt::format("Created {} keystore", plugin.name));
    } else if (*ks_add) {
      if (!keystore.Exists()) return Fail("the keystore does not exist; use 'keystore create' first");
      st = keystore.Add(key, ReadSecret(key, from_stdin), force);
      if (st) base::PrintLine(fmt::format("Successfully updated the keystore"));
    } else if (*ks_remove) {
      st = keystore.Remove(key);
    } else if (*ks_list) {
      auto keys = keystore.List();
      if (!keys) return Fail(keys.error());
      for (const auto& k : keys.value()) base::PrintLine(k);
    }
    return st ? 0 : Fail(st.error());
  }
  (void)run;
  return RunAgent(o, plugin);
}

}  // namespace velkarin::framework
