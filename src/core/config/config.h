#pragma once
// The agent's configuration record. The nesting of the records follows the
// dotted keys of the file: the key clock_sync.advanced.cli.bind_port is the
// member clock_sync.advanced.cli.bind_port. Members start at zero, empty or
// false (the steering coefficients at their "unset" value): the defaults of
// the keys live in the key table (config_keys.h) and DefaultConfig() applies
// them.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace velkarin::core {

// A flag that one task may change while others read it. Copies take the
// value, so records holding one stay copyable.
class AtomicFlag {
 public:
  AtomicFlag(bool value = false) noexcept : value_(value) {}  // NOLINT: implicit by design
  AtomicFlag(const AtomicFlag& other) noexcept : value_(other.load()) {}
  AtomicFlag& operator=(const AtomicFlag& other) noexcept {
    store(other.load());
    return *this;
  }
  AtomicFlag& operator=(bool value) noexcept {
    store(value);
    return *this;
  }
  bool load() const noexcept { return value_.load(); }
  void store(bool value) noexcept { value_.store(value); }
  operator bool() const noexcept { return load(); }  // NOLINT: reads like a bool

 private:
  std::atomic<bool> value_;
};

// A framework configuration section, kept as its YAML subtree. The agent
// never reads it; copies are deep so two Configs never share a tree.
class FrameworkSection {
 public:
  FrameworkSection() = default;
  explicit FrameworkSection(const YAML::Node& tree) : tree_(YAML::Clone(tree)) {}
  FrameworkSection(const FrameworkSection& other) : tree_(YAML::Clone(other.tree_)) {}
  FrameworkSection& operator=(const FrameworkSection& other) {
    if (this != &other) tree_.reset(YAML::Clone(other.tree_));
    return *this;
  }
  // A null node when the section is absent.
  const YAML::Node& tree() const { return tree_; }
  bool present() const { return tree_.IsDefined() && !tree_.IsNull(); }

 private:
  YAML::Node tree_{YAML::NodeType::Null};
};

struct PPSPin {
  std::string interface;
  std::int64_t index = 0;
  std::int64_t pin = 0;
  std::int64_t cable_delay = 0;
  std::string edge_mode;
  bool channel = false;
};

struct ClockPPS {
  PPSPin input;
  PPSPin output;
};

// One time source.
struct ClockConfig {
  std::string protocol;
  bool use_layer2 = false;
  std::uint8_t domain = 0;
  std::string ip;
  bool serve_unicast = false;
  std::int64_t max_unicast_subscribers = 0;
  bool serve_multicast = false;
  bool server_only = false;
  std::int8_t announce_interval = 0;
  std::int8_t sync_interval = 0;
  std::int8_t delayrequest_interval = 0;
  std::vector<std::string> unicast_master_table;
  std::string profile;
  std::string pollinterval;
  std::string interface;
  std::string device;
  std::int64_t index = 0;
  std::int64_t pin = 0;
  std::int64_t cable_delay = 0;
  std::string edge_mode;
  bool channel = false;
  std::int64_t baud = 0;
  std::uint8_t priority1 = 0;
  std::uint8_t priority2 = 0;
  std::string delay_strategy;
  bool hybrid_e2e = false;
  bool monitor_only = false;
  std::string logsource;
  std::int64_t asymmetry_compensation = 0;
  std::int64_t max_packets_per_second = 0;
  std::int64_t offset = 0;
  std::string peer_id;
  std::string linked_device;
  std::int64_t ocp_device = 0;
  std::vector<std::string> card_config;
  bool atomic = false;
  bool disable = false;
  bool serve_sptp = false;
  std::string group;
  std::string active_on_group;
  std::string active_on_threshold;
  std::int64_t active_on_min_sources = 0;
  ClockPPS pps;
  std::string disable_ced_after;
};

// A ClockConfig of protocol "pps" carrying the pin's six values.
ClockConfig ToPPSClockConfig(const PPSPin& pin);

struct ExternalDevice {
  std::string vendor;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;
  std::string username;
  std::string password;
  std::string enable_password;
  std::string device;
  std::int64_t baud = 0;
  std::string interface;
};

// -1 leaves the steering algorithm's own coefficient in force.
inline constexpr double kUnsetCoefficient = -1;

struct AlgoCoefficients {
  double p_coefficient = kUnsetCoefficient;
  double i_coefficient = kUnsetCoefficient;
  double d_coefficient = kUnsetCoefficient;
  double denominator = kUnsetCoefficient;
};

struct ExtendedStepLimits {
  std::string boundary;  // duration text
  std::string limit;     // duration text
};

struct TaasCustomerConfig {
  std::string name;
  std::string interface;
  std::int64_t vlan = 0;
  std::vector<std::string> ips;
  std::vector<std::string> routes;
  std::vector<ClockConfig> sources;
};

struct TaasTemplateConfig {
  std::string name;
  ClockConfig source;
};

// The sections of the file, one record per level of the dotted keys.

struct SteeringConfig {
  std::string algo;
  AlgoCoefficients master;
  AlgoCoefficients slave;
  bool algo_logging = false;
  bool outlier_filter_enabled = false;
  std::string outlier_filter_type;
  std::vector<std::string> outlier_filter_disabled_peer_ids;
  std::int64_t outlier_filter_length = 0;
  bool servo_offset_arrival_driven = false;
};

struct InterferenceMonitorConfig {
  std::string backoff_timer;  // duration text
};

struct ExtendedStepLimitsConfig {
  ExtendedStepLimits forward;
  ExtendedStepLimits backward;
};

struct WindowsSpecificConfig {
  bool disable_os_relax = false;
};

struct LinuxSpecificConfig {
  AtomicFlag hardware_timestamping;  // changed at run time by the servo
  bool external_software_timestamping = false;
  bool sync_nic_slaves = false;
  std::vector<std::string> disable_adjustment;
  std::vector<std::string> phc_offset_strategy;
  std::vector<std::string> phc_local_pref;
  std::vector<std::string> phc_smoothing_strategy;
  bool phc_lp_filter_enabled = false;
  bool phc_ng_filter_enabled = false;
  std::vector<std::string> phc_samples;
  std::vector<std::string> phc_one_step;
  std::string tai_offset;
  std::vector<std::string> phc_offsets;
  std::vector<std::string> pps_config;
};

struct DscpConfig {
  std::string general;
  std::string event;
};

struct ClockQualityConfig {
  bool automatic = false;        // key "auto"
  std::int64_t clock_class = 0;  // key "class"
  std::int64_t accuracy = 0;
  std::int64_t variance = 0;
  std::int64_t timesource = 0;
  bool traceable = false;
};

struct PtpTuningConfig {
  AtomicFlag enable_ptp_global_sockets;  // changed at run time by the PTP controller
  bool relax_delay_requests = false;
  bool auto_discover_enabled = false;
  std::int64_t multicast_ttl = 0;
  DscpConfig dscp;
  std::int64_t transactions_per_second = 0;
  std::string multicast_interface;
  std::vector<std::string> synchronise_tx;
  std::string ptp_standard;
  ClockQualityConfig clock_quality;
};

struct SynchroniseRtcConfig {
  bool enable = false;
  std::string clock_interval;  // duration text
};

struct CliConfig {
  bool enable = false;
  std::uint16_t bind_port = 0;
  std::string bind_host;
  std::string server_key;
  std::string authorised_keys;
  std::string username;
  std::string password;
};

struct HttpConfig {
  bool enable = false;
  std::uint16_t bind_port = 0;
  std::string bind_host;
  bool cli_show_enable = false;
};

struct StdoutLogConfig {
  bool enable = false;
};

struct SyslogConfig {
  bool enable = false;
  std::string host;
  std::uint16_t port = 0;
};

struct PruningConfig {
  std::uint64_t factor = 0;
  bool log_monitor_only_sources = false;
};

struct LoggingConfig {
  StdoutLogConfig std_out;  // key "stdout" (a macro name in <cstdio>)
  std::int64_t buffer_size = 0;
  SyslogConfig syslog;
  PruningConfig pruning;
};

struct AdvancedConfig {
  SteeringConfig steering;
  InterferenceMonitorConfig interference_monitor;
  ExtendedStepLimitsConfig extended_step_limits;
  WindowsSpecificConfig windows_specific;
  LinuxSpecificConfig linux_specific;
  PtpTuningConfig ptp_tuning;
  bool stepandexit_enable = false;
  std::string stepandexit_timeout;  // duration text
  SynchroniseRtcConfig synchronise_rtc;
  CliConfig cli;
  HttpConfig http;
  LoggingConfig logging;
};

struct TessarinDiscoveryConfig {
  bool mdns = false;
  bool dht = false;
  std::vector<std::string> dht_seed_list;
  std::int64_t desired_connectedness = 0;
  std::string peer_timeout;  // duration text
};

struct TessarinAdvancedConfig {
  float is_better_factor = 0;
  float eos_weight = 0;
  float base_hop_cost = 0;
  float swts_cost = 0;
  float hwts_cost = 0;
  std::int64_t asymmetry_compensation = 0;
  bool latency_analysis_enable = false;
};

struct TessarinConfig {
  bool enable = false;
  std::string keypath;
  TessarinDiscoveryConfig discovery;
  std::vector<std::uint8_t> domains;
  std::string interface;
  std::int64_t seats_to_offer = 0;
  std::int64_t seats_to_fill = 0;
  std::int64_t concurrent_sources = 0;
  std::vector<std::string> capabilities;
  bool debug = false;
  std::int8_t active_sync_interval = 0;
  std::int8_t active_delayrequest_interval = 0;
  std::int8_t monitor_sync_interval = 0;
  std::int8_t monitor_delayrequest_interval = 0;
  std::int64_t preference_score = 0;
  std::vector<std::string> reservations;
  TessarinAdvancedConfig advanced;
};

struct TaasConfig {
  bool enable = false;
  std::vector<TaasCustomerConfig> clients;
  std::vector<TaasTemplateConfig> templates;
};

struct TrustBridgeConfig {
  AtomicFlag osnma_enabled;  // changed at run time by the OSNMA handlers
  std::string proxy_url;
  std::int64_t retry_attempts = 0;
};

struct ClockSyncConfig {
  bool adjust_clock = false;
  std::string adjust_clock_delay;  // duration text
  std::string step_limit;          // duration text
  std::vector<ClockConfig> primary_clocks;
  std::vector<ClockConfig> secondary_clocks;
  std::vector<ExternalDevice> external_devices;
  AdvancedConfig advanced;
  TessarinConfig tessarin;
  TaasConfig taas;
  TrustBridgeConfig trust_bridge;
};

// The keys under "config": the agent's peerids and one framework section.
struct ConfigFileSection {
  std::string peerids;
  FrameworkSection modules;
};

struct Config {
  ConfigFileSection config;
  ClockSyncConfig clock_sync;
  // Framework keys, unpacked with the rest and never read by the agent.
  std::vector<FrameworkSection> modules;
  base::Duration max_start_delay{};
  FrameworkSection autodiscover;
};

// The built-in defaults: every key of the key table at its default. Built
// once; never changed.
const Config& DefaultConfig();

}  // namespace velkarin::core
