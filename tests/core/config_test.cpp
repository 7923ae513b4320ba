/*
 * Checks how configuration text becomes a Config and how a Config is written out again. Load
 * parses the text, expands dotted keys and unpacks the tree over the defaults; the tests then read
 * members directly or compare the export as compact text. Tables of keys, accepted values and
 * exact error messages drive the broad checks, so a changed key, default or message needs its row
 * changed too. Later tests cover nested records, input that contains itself, the round trip
 * through text, masked secrets and the lookup of key names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/config/config_keys.h"
#include "framework/loader.h"

namespace velkarin::core {
namespace {

// The tree the agent is handed: the file parsed and its dotted keys
// expanded, as the framework's loader does.
YAML::Node Tree(const std::string& yaml) {
  auto parsed = framework::ParseYaml(yaml);
  // A gtest ASSERT returns without a value, so it cannot be used in a function that returns a
  // node. EXPECT records the failure, and the empty map returned below lets the caller go on
  // without reading a value that is not there.
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  if (!parsed) return YAML::Node(YAML::NodeType::Map);
  // After this step both spellings have one shape, so a dotted `clock_sync.advanced.cli.bind_port`
  // and the same key written as nested maps reach UnpackConfig alike.
  auto expanded = framework::ExpandDottedKeys(parsed.value());
  EXPECT_TRUE(expanded.ok()) << expanded.error();
  return expanded ? expanded.value() : YAML::Node(YAML::NodeType::Map);
}

// Unpacks over a fresh copy of the defaults, so a key the file leaves out keeps its default. An
// unpacking error goes back to the caller, which lets the error tests compare its text. A parsing
// error has already failed the test inside Tree, and the load then continues with an empty map.
base::Result<Config> Load(const std::string& yaml) {
  Config config = DefaultConfig();
  auto st = UnpackConfig(Tree(yaml), config);
  if (!st) return base::MakeError(st.error());
  return config;
}

// A compact text of a YAML value: scalars as written, "~" for nothing,
// "[a, b]" for lists and "{k: v}" for maps.
std::string Text(const YAML::Node& node) {
  // Has to come first: yaml-cpp throws when the type of an invalid node is asked for, and looking
  // up a missing key can yield such a node. The marker also keeps a missing key apart from an
  // empty text, which renders as nothing at all.
  if (!node.IsDefined()) return "<absent>";
  if (node.IsNull()) return "~";
  if (node.IsScalar()) return node.Scalar();
  // What is left here is a list or a map, and the closing bracket is chosen by the same test.
  std::string out = node.IsSequence() ? "[" : "{";
  bool first = true;
  for (const auto& item : node) {
    if (!first) out += ", ";
    first = false;
    // Iterating a yaml-cpp list yields nodes, while iterating a map yields key and value pairs,
    // hence the two forms. The recursion handles nesting: a map holding a list of maps comes out
    // as `{providers: [{type: x}]}`. Entries appear in the order the node gives them, so expected
    // texts depend on that order.
    out += node.IsSequence() ? Text(item) : item.first.Scalar() + ": " + Text(item.second);
  }
  return out + (node.IsSequence() ? "]" : "}");
}

// The value of a key as exported.
std::string Exported(const Config& config, const std::string& key) {
  // Reading through the export rather than the member means a value must survive both unpacking
  // and rendering to match.
  return Text(framework::Lookup(ConfigToYaml(config), key));
}

struct KeyDefault {
  std::string key;
  std::string type;
  std::string value;
};

// Every key of the configuration in record order, with its type and its
// default as exported.
const std::vector<KeyDefault> kDefaults = {
    {"config.peerids", "text", ""},
    {"clock_sync.adjust_clock", "flag", "false"},
    {"clock_sync.adjust_clock_delay", "text", ""},
    {"clock_sync.step_limit", "text", ""},
    {"clock_sync.primary_clocks", "list of ClockConfig", "[]"},
    {"clock_sync.secondary_clocks", "list of ClockConfig", "[]"},
    {"clock_sync.external_devices", "list of ExternalDevice", "[]"},
    {"clock_sync.advanced.steering.algo", "text", "sigma"},
    {"clock_sync.advanced.steering.master.p_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.master.i_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.master.d_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.master.denominator", "float64", "-1"},
    {"clock_sync.advanced.steering.slave.p_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.slave.i_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.slave.d_coefficient", "float64", "-1"},
    {"clock_sync.advanced.steering.slave.denominator", "float64", "-1"},
    {"clock_sync.advanced.steering.algo_logging", "flag", "false"},
    {"clock_sync.advanced.steering.outlier_filter_enabled", "flag", "true"},
    {"clock_sync.advanced.steering.outlier_filter_type", "text", "strict"},
    {"clock_sync.advanced.steering.outlier_filter_disabled_peer_ids", "list of texts", "[]"},
    {"clock_sync.advanced.steering.outlier_filter_length", "int64", "150"},
    {"clock_sync.advanced.steering.servo_offset_arrival_driven", "flag", "true"},
    {"clock_sync.advanced.interference_monitor.backoff_timer", "text", "5m"},
    {"clock_sync.advanced.extended_step_limits.forward.boundary", "text", "500ms"},
    {"clock_sync.advanced.extended_step_limits.forward.limit", "text", ""},
    {"clock_sync.advanced.extended_step_limits.backward.boundary", "text", "500ms"},
    {"clock_sync.advanced.extended_step_limits.backward.limit", "text", ""},
    {"clock_sync.advanced.windows_specific.disable_os_relax", "flag", "true"},
    {"clock_sync.advanced.linux_specific.hardware_timestamping", "flag", "true"},
    {"clock_sync.advanced.linux_specific.external_software_timestamping", "flag", "true"},
    {"clock_sync.advanced.linux_specific.sync_nic_slaves", "flag", "false"},
    {"clock_sync.advanced.linux_specific.disable_adjustment", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.phc_offset_strategy", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.phc_local_pref", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.phc_smoothing_strategy", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.phc_lp_filter_enabled", "flag", "false"},
    {"clock_sync.advanced.linux_specific.phc_ng_filter_enabled", "flag", "false"},
    {"clock_sync.advanced.linux_specific.phc_samples", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.phc_one_step", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.tai_offset", "text", "auto"},
    {"clock_sync.advanced.linux_specific.phc_offsets", "list of texts", "[]"},
    {"clock_sync.advanced.linux_specific.pps_config", "list of texts", "[]"},
    {"clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets", "flag", "false"},
    {"clock_sync.advanced.ptp_tuning.relax_delay_requests", "flag", "false"},
    {"clock_sync.advanced.ptp_tuning.auto_discover_enabled", "flag", "false"},
    {"clock_sync.advanced.ptp_tuning.multicast_ttl", "int64", "1"},
    {"clock_sync.advanced.ptp_tuning.dscp.general", "text", ""},
    {"clock_sync.advanced.ptp_tuning.dscp.event", "text", ""},
    {"clock_sync.advanced.ptp_tuning.transactions_per_second", "int64", "1"},
    {"clock_sync.advanced.ptp_tuning.multicast_interface", "text", ""},
    {"clock_sync.advanced.ptp_tuning.synchronise_tx", "list of texts", "[]"},
    {"clock_sync.advanced.ptp_tuning.ptp_standard", "text", "1588-2008"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.auto", "flag", "true"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.class", "int64", "248"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.accuracy", "int64", "35"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.variance", "int64", "65535"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.timesource", "int64", "160"},
    {"clock_sync.advanced.ptp_tuning.clock_quality.traceable", "flag", "false"},
    {"clock_sync.advanced.stepandexit_enable", "flag", "false"},
    {"clock_sync.advanced.stepandexit_timeout", "text", "2m"},
    {"clock_sync.advanced.synchronise_rtc.enable", "flag", "true"},
    {"clock_sync.advanced.synchronise_rtc.clock_interval", "text", "11m"},
    {"clock_sync.advanced.cli.enable", "flag", "false"},
    {"clock_sync.advanced.cli.bind_port", "uint16", "65129"},
    {"clock_sync.advanced.cli.bind_host", "text", "127.0.0.1"},
    {"clock_sync.advanced.cli.server_key", "text", ""},
    {"clock_sync.advanced.cli.authorised_keys", "text", ""},
    {"clock_sync.advanced.cli.username", "text", ""},
    {"clock_sync.advanced.cli.password", "text", ""},
    {"clock_sync.advanced.http.enable", "flag", "false"},
    {"clock_sync.advanced.http.bind_port", "uint16", "8088"},
    {"clock_sync.advanced.http.bind_host", "text", "127.0.0.1"},
    {"clock_sync.advanced.http.cli_show_enable", "flag", "false"},
    {"clock_sync.advanced.logging.stdout.enable", "flag", "true"},
    {"clock_sync.advanced.logging.buffer_size", "int64", "10000"},
    {"clock_sync.advanced.logging.syslog.enable", "flag", "false"},
    {"clock_sync.advanced.logging.syslog.host", "text", ""},
    {"clock_sync.advanced.logging.syslog.port", "uint16", "514"},
    {"clock_sync.advanced.logging.pruning.factor", "uint64", "1"},
    {"clock_sync.advanced.logging.pruning.log_monitor_only_sources", "flag", "true"},
    {"clock_sync.tessarin.enable", "flag", "false"},
    {"clock_sync.tessarin.keypath", "text", ""},
    {"clock_sync.tessarin.discovery.mdns", "flag", "true"},
    {"clock_sync.tessarin.discovery.dht", "flag", "false"},
    {"clock_sync.tessarin.discovery.dht_seed_list", "list of texts", "[]"},
    {"clock_sync.tessarin.discovery.desired_connectedness", "int64", "0"},
    {"clock_sync.tessarin.discovery.peer_timeout", "text", ""},
    {"clock_sync.tessarin.domains", "list of uint8", "[115]"},
    {"clock_sync.tessarin.interface", "text", ""},
    {"clock_sync.tessarin.seats_to_offer", "int64", "4"},
    {"clock_sync.tessarin.seats_to_fill", "int64", "3"},
    {"clock_sync.tessarin.concurrent_sources", "int64", "1"},
    {"clock_sync.tessarin.capabilities", "list of texts", "[]"},
    {"clock_sync.tessarin.debug", "flag", "false"},
    {"clock_sync.tessarin.active_sync_interval", "int8", "-3"},
    {"clock_sync.tessarin.active_delayrequest_interval", "int8", "-3"},
    {"clock_sync.tessarin.monitor_sync_interval", "int8", "0"},
    {"clock_sync.tessarin.monitor_delayrequest_interval", "int8", "0"},
    {"clock_sync.tessarin.preference_score", "int64", "0"},
    {"clock_sync.tessarin.reservations", "list of texts", "[]"},
    {"clock_sync.tessarin.advanced.is_better_factor", "float32", "1.4"},
    {"clock_sync.tessarin.advanced.eos_weight", "float32", "1"},
    {"clock_sync.tessarin.advanced.base_hop_cost", "float32", "0"},
    {"clock_sync.tessarin.advanced.swts_cost", "float32", "0"},
    {"clock_sync.tessarin.advanced.hwts_cost", "float32", "0"},
    {"clock_sync.tessarin.advanced.asymmetry_compensation", "int64", "0"},
    {"clock_sync.tessarin.advanced.latency_analysis_enable", "flag", "false"},
    {"clock_sync.taas.enable", "flag", "false"},
    {"clock_sync.taas.clients", "list of TaasCustomerConfig", "[]"},
    {"clock_sync.taas.templates", "list of TaasTemplateConfig", "[]"},
    {"clock_sync.trust_bridge.osnma_enabled", "flag", "false"},
    {"clock_sync.trust_bridge.proxy_url", "text", ""},
    {"clock_sync.trust_bridge.retry_attempts", "int64", "3"},
    {"modules", "list of sections", "[]"},
    {"config.modules", "section", "~"},
    {"max_start_delay", "duration", "10s"},
    {"autodiscover", "section", "~"},
};

TEST(ConfigDefaults, EmptyFileYieldsEveryDefault) {
  // Four ways of saying nothing: no text, only a comment, a section without a value and a section
  // set to null. The last two show that a null section leaves the members below it alone instead
  // of clearing them.
  for (const char* file : {"", "# nothing but a comment\n", "clock_sync:\n", "clock_sync: ~\n"}) {
    auto config = Load(file);
    ASSERT_TRUE(config.ok()) << config.error();
    const YAML::Node exported = ConfigToYaml(config.value());
    for (const auto& d : kDefaults) {
      // The message carries both the key and the file text, since the same key is checked once for
      // each of the four inputs.
      EXPECT_EQ(Text(framework::Lookup(exported, d.key)), d.value) << d.key << " in [" << file << "]";
    }
  }
}

// Complements the exported texts, which cannot show how a value is stored: these comparisons read
// the members themselves.
TEST(ConfigDefaults, MembersHoldTheDefaultsInTheirOwnTypes) {
  const Config& c = DefaultConfig();
  EXPECT_EQ(c.clock_sync.advanced.cli.bind_port, 65129);
  EXPECT_EQ(c.clock_sync.advanced.logging.buffer_size, 10000);
  // The braces build a list holding the single element 115, not a list of 115 elements.
  EXPECT_EQ(c.clock_sync.tessarin.domains, std::vector<std::uint8_t>{115});
  EXPECT_EQ(c.clock_sync.tessarin.active_sync_interval, -3);
  // 1.4 has no exact binary form, so a float member would differ from the double literal 1.4. The
  // F suffix and the tolerant comparison keep the check within float precision.
  EXPECT_FLOAT_EQ(c.clock_sync.tessarin.advanced.is_better_factor, 1.4F);
  EXPECT_EQ(c.clock_sync.advanced.steering.slave.denominator, -1.0);
  EXPECT_TRUE(c.clock_sync.advanced.linux_specific.hardware_timestamping);
  EXPECT_FALSE(c.clock_sync.advanced.ptp_tuning.enable_ptp_global_sockets);
  EXPECT_EQ(c.clock_sync.advanced.logging.pruning.factor, 1U);
  EXPECT_EQ(c.max_start_delay, std::chrono::seconds(10));
  EXPECT_FALSE(c.autodiscover.present());
}

// The zero value of a key of each type, as exported.
std::string ZeroText(std::string_view type) {
  if (type == "flag") return "false";
  if (type == "text") return "";
  // Types such as "list of texts" and "list of uint8" share this prefix, so they need no case of
  // their own. Whatever falls through is taken for a number, which holds for the records checked
  // here: their remaining fields are integers. A record with a duration or a section would need
  // another case.
  if (type.substr(0, 4) == "list") return "[]";
  return "0";
}

// Walks the key table of R in step with the expected list, so names, types and order are all
// pinned. A field that is added, renamed or moved in the table fails here until the list follows.
// Every entry must also have no default text and must render a fresh R as the zero of its type.
template <class R>
void ExpectKeysAndZeroDefaults(const std::vector<std::pair<std::string, std::string>>& expected) {
  const auto& keys = KeysOf<R>();
  // Must stop the function on a mismatch, because the loop uses one index for both lists and would
  // read past the end of a shorter expected list.
  ASSERT_EQ(keys.size(), expected.size());
  // Empty braces still run the member initialisers of R, so a field given a non-zero initialiser
  // shows up in the rendering check.
  const R zero{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].key, expected[i].first) << "at " << i;
    EXPECT_EQ(keys[i].type, expected[i].second) << expected[i].first;
    EXPECT_TRUE(keys[i].default_text.empty()) << expected[i].first;
    EXPECT_EQ(Text(keys[i].render(zero, false)), ZeroText(keys[i].type)) << expected[i].first;
  }
}

TEST(ConfigDefaults, ClockConfigHasEveryFieldAtZero) {
  // Used in two ways: with a prefix for the two pins inside ClockConfig, and as it stands for
  // PPSPin alone. The nested and the standalone keys therefore cannot drift apart unnoticed.
  std::vector<std::pair<std::string, std::string>> pin_fields = {
      {"interface", "text"}, {"index", "int64"},    {"pin", "int64"},
      {"cable_delay", "int64"}, {"edge_mode", "text"}, {"channel", "flag"}};
  std::vector<std::pair<std::string, std::string>> expected = {
      {"protocol", "text"},
      {"use_layer2", "flag"},
      {"domain", "uint8"},
      {"ip", "text"},
      {"serve_unicast", "flag"},
      {"max_unicast_subscribers", "int64"},
      {"serve_multicast", "flag"},
      {"server_only", "flag"},
      {"announce_interval", "int8"},
      {"sync_interval", "int8"},
      {"delayrequest_interval", "int8"},
      {"unicast_master_table", "list of texts"},
      {"profile", "text"},
      {"pollinterval", "text"},
      {"interface", "text"},
      {"device", "text"},
      {"index", "int64"},
      {"pin", "int64"},
      {"cable_delay", "int64"},
      {"edge_mode", "text"},
      {"channel", "flag"},
      {"baud", "int64"},
      {"priority1", "uint8"},
      {"priority2", "uint8"},
      {"delay_strategy", "text"},
      {"hybrid_e2e", "flag"},
      {"monitor_only", "flag"},
      {"logsource", "text"},
      {"asymmetry_compensation", "int64"},
      {"max_packets_per_second", "int64"},
      {"offset", "int64"},
      {"peer_id", "text"},
      {"linked_device", "text"},
      {"ocp_device", "int64"},
      {"card_config", "list of texts"},
      {"atomic", "flag"},
      {"disable", "flag"},
      {"serve_sptp", "flag"},
      {"group", "text"},
      {"active_on_group", "text"},
      {"active_on_threshold", "text"},
      {"active_on_min_sources", "int64"},
  };
  // The trailing dot belongs to the prefix, so "pps.input." and "pin" join to "pps.input.pin".
  // Input comes before output because the comparison goes by position.
  for (const char* side : {"pps.input.", "pps.output."}) {
    for (const auto& [key, type] : pin_fields) expected.emplace_back(side + key, type);
  }
  // Appended after the loop since it follows the pin keys in the table. The expected total is 42
  // plain fields, 2 times 6 pin fields and this one, 55 in all.
  expected.emplace_back("disable_ced_after", "text");
  ExpectKeysAndZeroDefaults<ClockConfig>(expected);
  ExpectKeysAndZeroDefaults<PPSPin>(pin_fields);
}

// Nested records appear in two forms here. A list of records, such as the customer's sources, is a
// single key with a list type, while a single nested record, such as the template's source, is
// flattened into one dotted key for each of its fields.
TEST(ConfigDefaults, OtherElementRecordsHaveEveryFieldAtZero) {
  ExpectKeysAndZeroDefaults<ExternalDevice>({{"vendor", "text"},
                                             {"host", "text"},
                                             {"port", "uint16"},
                                             {"transport", "text"},
                                             {"username", "text"},
                                             {"password", "text"},
                                             {"enable_password", "text"},
                                             {"device", "text"},
                                             {"baud", "int64"},
                                             {"interface", "text"}});
  ExpectKeysAndZeroDefaults<TaasCustomerConfig>({{"name", "text"},
                                                 {"interface", "text"},
                                                 {"vlan", "int64"},
                                                 {"ips", "list of texts"},
                                                 {"routes", "list of texts"},
                                                 {"sources", "list of ClockConfig"}});
  const auto& template_keys = KeysOf<TaasTemplateConfig>();
  // The name plus every ClockConfig key: 1 + 55 = 56. Stopping on a mismatch also protects the
  // indexing below from a table that is too short.
  ASSERT_EQ(template_keys.size(), 1 + KeysOf<ClockConfig>().size());
  EXPECT_EQ(template_keys[0].key, "name");
  EXPECT_EQ(template_keys[1].key, "source.protocol");
  // Together with the size and the first two keys, the last key shows that the nested fields run
  // from the start of ClockConfig to its end without listing them again.
  EXPECT_EQ(template_keys.back().key, "source.disable_ced_after");
}

// These numbers start at -1, unlike the fields of the element records, so the zero check used
// above would not fit. The default table expects the same -1 for the master and slave
// coefficients.
TEST(ConfigDefaults, SteeringCoefficientsStartUnset) {
  const AlgoCoefficients unset{};
  for (double v : {unset.p_coefficient, unset.i_coefficient, unset.d_coefficient, unset.denominator}) {
    EXPECT_EQ(v, -1.0);
  }
}

TEST(ConfigDefaults, ListElementsStartAtZero) {
  // The second element is null. It still counts, so the list has two entries, and it must give a
  // ClockConfig with nothing set rather than being dropped or refused.
  auto config = Load("clock_sync.primary_clocks: [{protocol: ptp}, ~]\n");
  ASSERT_TRUE(config.ok()) << config.error();
  const auto& clocks = config->clock_sync.primary_clocks;
  ASSERT_EQ(clocks.size(), 2U);
  ClockConfig only_protocol;
  only_protocol.protocol = "ptp";
  for (const auto& spec : KeysOf<ClockConfig>()) {
    // Comparing the rendered text key by key covers the whole record without needing an equality
    // operator, and a failure names the field that differs. For the first element only the
    // protocol may depart from a fresh ClockConfig.
    EXPECT_EQ(Text(spec.render(clocks[0], false)), Text(spec.render(only_protocol, false))) << spec.key;
    EXPECT_EQ(Text(spec.render(clocks[1], false)), Text(spec.render(ClockConfig{}, false))) << spec.key;
  }
}

TEST(ConfigDefaults, PPSPinBecomesAPPSClock) {
  // Every value differs from the zero of its type, so a field that is not copied cannot pass for a
  // copied one. The integers 2, 3 and 40 also differ from each other, which exposes a swap between
  // index, pin and cable delay.
  PPSPin pin{"eth1", 2, 3, 40, "rising", true};
  ClockConfig clock = ToPPSClockConfig(pin);
  const auto& keys = KeysOf<ClockConfig>();
  const ClockConfig zero{};
  std::vector<std::string> changed;
  for (const auto& spec : keys) {
    // Collects each field that no longer has its zero value, so the test catches fields the
    // conversion should have left alone as well as those it forgot.
    if (Text(spec.render(clock, false)) != Text(spec.render(zero, false))) changed.push_back(spec.key);
  }
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas. The
  // protocol is in the list although PPSPin has no such field: the conversion itself sets it to
  // "pps".
  EXPECT_EQ(changed, (std::vector<std::string>{"protocol", "interface", "index", "pin", "cable_delay", "edge_mode",
                                               "channel"}));
  EXPECT_EQ(clock.protocol, "pps");
  EXPECT_EQ(clock.interface, "eth1");
  EXPECT_EQ(clock.index, 2);
  EXPECT_EQ(clock.pin, 3);
  EXPECT_EQ(clock.cable_delay, 40);
  EXPECT_EQ(clock.edge_mode, "rising");
  EXPECT_TRUE(clock.channel);
}

struct ValueCase {
  std::string name;
  std::string yaml;
  std::string key;
  std::string value;  // as exported
};

// Found by gtest through argument-dependent lookup when it prints a parameter. Without it gtest
// would fall back to dumping the bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ConfigValues : public testing::TestWithParam<ValueCase> {};

// The file has to load before its export is read, so a row whose text is refused stops with the
// error message instead of a confusing mismatch.
TEST_P(ConfigValues, FileSetsTheKey) {
  const ValueCase& c = GetParam();
  auto config = Load(c.yaml);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(Exported(config.value(), c.key), c.value);
}

// Its default is 65129, so a row that expects 2222 proves the file was read, and a row that
// expects 65129 proves the default survived.
constexpr const char* kCliPort = "clock_sync.advanced.cli.bind_port";

// Flag rows use a key whose default is the opposite of the expected result, so an ignored value
// cannot pass: adjust_clock starts false and is switched on, the synchronise_rtc flag starts true
// and is switched off. A leading zero does not mean octal, so 010 gives 10 and not 8. Null and
// empty differ for lists: "~" keeps [115], while "[]" replaces it with nothing. The lambda at the
// end turns the row names into test names, which gtest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigValues,
    testing::Values(
        ValueCase{"Nested", "clock_sync:\n  advanced:\n    cli:\n      bind_port: 2222\n", kCliPort, "2222"},
        ValueCase{"Dotted", "clock_sync.advanced.cli.bind_port: 2222\n", kCliPort, "2222"},
        ValueCase{"DottedInsideNested", "clock_sync:\n  advanced.cli:\n    bind_port: 2222\n", kCliPort, "2222"},
        ValueCase{"QuotedNumber", "clock_sync.advanced.cli.bind_port: \"2222\"\n", kCliPort, "2222"},
        ValueCase{"PlusSign", "clock_sync.advanced.cli.bind_port: +2222\n", kCliPort, "2222"},
        ValueCase{"LeadingZeroIsDecimal", "clock_sync.advanced.cli.bind_port: 010\n", kCliPort, "10"},
        ValueCase{"NullKeepsDefault", "clock_sync.advanced.cli.bind_port:\n", kCliPort, "65129"},
        ValueCase{"TildeKeepsDefault", "clock_sync.advanced.cli.bind_port: ~\n", kCliPort, "65129"},
        ValueCase{"NullSectionKeepsDefault", "clock_sync:\n  advanced: ~\n", kCliPort, "65129"},
        ValueCase{"UnknownKeysIgnored", "clock_sync.advanced.cli.nonsense: 1\nelsewhere: {a: 1}\n", kCliPort,
                  "65129"},
        ValueCase{"FlagOn", "clock_sync.adjust_clock: on\n", "clock_sync.adjust_clock", "true"},
        ValueCase{"FlagYesTitle", "clock_sync.adjust_clock: Yes\n", "clock_sync.adjust_clock", "true"},
        ValueCase{"FlagTrueUpper", "clock_sync.adjust_clock: TRUE\n", "clock_sync.adjust_clock", "true"},
        ValueCase{"FlagMixedCase", "clock_sync.adjust_clock: oN\n", "clock_sync.adjust_clock", "true"},
        ValueCase{"FlagOff", "clock_sync.advanced.synchronise_rtc.enable: off\n",
                  "clock_sync.advanced.synchronise_rtc.enable", "false"},
        ValueCase{"FlagNoUpper", "clock_sync.advanced.synchronise_rtc.enable: NO\n",
                  "clock_sync.advanced.synchronise_rtc.enable", "false"},
        ValueCase{"AtomicFlag", "clock_sync.trust_bridge.osnma_enabled: yes\n",
                  "clock_sync.trust_bridge.osnma_enabled", "true"},
        ValueCase{"Int8Lowest", "clock_sync.tessarin.monitor_sync_interval: -128\n",
                  "clock_sync.tessarin.monitor_sync_interval", "-128"},
        ValueCase{"Int64Lowest", "clock_sync.tessarin.preference_score: -9223372036854775808\n",
                  "clock_sync.tessarin.preference_score", "-9223372036854775808"},
        ValueCase{"Uint64Highest", "clock_sync.advanced.logging.pruning.factor: 18446744073709551615\n",
                  "clock_sync.advanced.logging.pruning.factor", "18446744073709551615"},
        ValueCase{"Float64Exponent", "clock_sync.advanced.steering.master.p_coefficient: 2.5e-3\n",
                  "clock_sync.advanced.steering.master.p_coefficient", "0.0025"},
        ValueCase{"Float64FromInteger", "clock_sync.advanced.steering.slave.denominator: +8\n",
                  "clock_sync.advanced.steering.slave.denominator", "8"},
        ValueCase{"Float32", "clock_sync.tessarin.advanced.swts_cost: -.5\n", "clock_sync.tessarin.advanced.swts_cost",
                  "-0.5"},
        ValueCase{"TextFromNumber", "clock_sync.advanced.ptp_tuning.dscp.event: 46\n",
                  "clock_sync.advanced.ptp_tuning.dscp.event", "46"},
        ValueCase{"TextThatLooksLikeAFlag", "clock_sync.advanced.steering.algo: yes\n",
                  "clock_sync.advanced.steering.algo", "yes"},
        ValueCase{"ListReplacesDefault", "clock_sync.tessarin.domains: [1, 2]\n", "clock_sync.tessarin.domains",
                  "[1, 2]"},
        ValueCase{"EmptyListReplacesDefault", "clock_sync.tessarin.domains: []\n", "clock_sync.tessarin.domains",
                  "[]"},
        ValueCase{"NullListKeepsDefault", "clock_sync.tessarin.domains: ~\n", "clock_sync.tessarin.domains",
                  "[115]"},
        ValueCase{"TextList", "clock_sync.tessarin.capabilities:\n  - hqosc=3\n  - gnss\n",
                  "clock_sync.tessarin.capabilities", "[hqosc=3, gnss]"},
        ValueCase{"Duration", "max_start_delay: 1m30s\n", "max_start_delay", "1m30s"},
        ValueCase{"FrameworkSection", "autodiscover:\n  providers: [{type: x}]\n", "autodiscover",
                  "{providers: [{type: x}]}"},
        ValueCase{"FrameworkSectionList", "modules: [{module: a}, {module: b}]\n", "modules",
                  "[{module: a}, {module: b}]"},
        ValueCase{"ConfigModulesBesidePeerids", "config:\n  peerids: ids.txt\n  modules: {path: x}\n",
                  "config.modules", "{path: x}"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// The error is the complete message, starting with the dotted path of the offending key.
struct ErrorCase {
  std::string name;
  std::string yaml;
  std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ConfigErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrors, ErrorNamesTheKey) {
  const ErrorCase& c = GetParam();
  auto config = Load(c.yaml);
  ASSERT_FALSE(config.ok());
  // Compares the whole string, so the wording, the quotes and the path are all part of what
  // callers can rely on.
  EXPECT_EQ(config.error(), c.error);
}

// Two messages are kept apart: text that does not fit the type's syntax is "not a valid" value and
// is quoted, while a well-formed number that is too big or too small is "out of range". A minus
// sign is already bad syntax for an unsigned type, so -1 is not a valid uint16, whereas -129 is
// out of range for int8. List positions join the path counting from zero: in [1, 300] the bad
// element is domains.1. 1e39 is refused for float32, whose largest value is about 3.4e38, though a
// float64 could hold it.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigErrors,
    testing::Values(
        ErrorCase{"Uint16TooLarge", "clock_sync.advanced.cli.bind_port: 70000\n",
                  "clock_sync.advanced.cli.bind_port: value 70000 out of range for uint16"},
        ErrorCase{"Uint16Negative", "clock_sync.advanced.http.bind_port: -1\n",
                  "clock_sync.advanced.http.bind_port: value \"-1\" is not a valid uint16"},
        ErrorCase{"Int8TooLow", "clock_sync.tessarin.active_sync_interval: -129\n",
                  "clock_sync.tessarin.active_sync_interval: value -129 out of range for int8"},
        ErrorCase{"Int64TooLarge", "clock_sync.tessarin.preference_score: 9223372036854775808\n",
                  "clock_sync.tessarin.preference_score: value 9223372036854775808 out of range for int64"},
        ErrorCase{"Uint64TooLarge", "clock_sync.advanced.logging.pruning.factor: 18446744073709551616\n",
                  "clock_sync.advanced.logging.pruning.factor: value 18446744073709551616 out of range for uint64"},
        ErrorCase{"HexIsNotDecimal", "clock_sync.advanced.logging.syslog.port: 0x10\n",
                  "clock_sync.advanced.logging.syslog.port: value \"0x10\" is not a valid uint16"},
        ErrorCase{"FractionIsNotAnInteger", "clock_sync.trust_bridge.retry_attempts: 1.5\n",
                  "clock_sync.trust_bridge.retry_attempts: value \"1.5\" is not a valid int64"},
        ErrorCase{"EmptyTextIsNotAnInteger", "clock_sync.trust_bridge.retry_attempts: \"\"\n",
                  "clock_sync.trust_bridge.retry_attempts: value \"\" is not a valid int64"},
        ErrorCase{"FlagWordMisspelt", "clock_sync.adjust_clock: trve\n",
                  "clock_sync.adjust_clock: value \"trve\" is not a valid flag"},
        ErrorCase{"FlagAsNumber", "clock_sync.adjust_clock: 1\n",
                  "clock_sync.adjust_clock: value \"1\" is not a valid flag"},
        ErrorCase{"FlagAsList", "clock_sync.adjust_clock: [true]\n",
                  "clock_sync.adjust_clock: expected a single value, found a list"},
        ErrorCase{"FloatNotANumber", "clock_sync.advanced.steering.master.i_coefficient: .nan\n",
                  "clock_sync.advanced.steering.master.i_coefficient: value \".nan\" is not a valid float64"},
        ErrorCase{"FloatInfinityWord", "clock_sync.advanced.steering.master.i_coefficient: inf\n",
                  "clock_sync.advanced.steering.master.i_coefficient: value \"inf\" is not a valid float64"},
        ErrorCase{"FloatTwoSigns", "clock_sync.advanced.steering.master.i_coefficient: +-1\n",
                  "clock_sync.advanced.steering.master.i_coefficient: value \"+-1\" is not a valid float64"},
        ErrorCase{"Float64TooLarge", "clock_sync.advanced.steering.master.d_coefficient: 1e400\n",
                  "clock_sync.advanced.steering.master.d_coefficient: value 1e400 out of range for float64"},
        ErrorCase{"Float32TooLarge", "clock_sync.tessarin.advanced.eos_weight: 1e39\n",
                  "clock_sync.tessarin.advanced.eos_weight: value 1e39 out of range for float32"},
        ErrorCase{"TextAsMap", "clock_sync.advanced.cli.bind_host: {a: 1}\n",
                  "clock_sync.advanced.cli.bind_host: expected a single value, found a map"},
        ErrorCase{"ListAsValue", "clock_sync.tessarin.domains: 5\n",
                  "clock_sync.tessarin.domains: expected a list, found a value"},
        ErrorCase{"ListElementOutOfRange", "clock_sync.tessarin.domains: [1, 300]\n",
                  "clock_sync.tessarin.domains.1: value 300 out of range for uint8"},
        ErrorCase{"TextListElementAsMap", "clock_sync.tessarin.reservations: [a, {b: 1}]\n",
                  "clock_sync.tessarin.reservations.1: expected a single value, found a map"},
        ErrorCase{"SectionAsValue", "clock_sync:\n  advanced: 5\n",
                  "clock_sync.advanced: expected a map, found a value"},
        ErrorCase{"ElementAsValue", "clock_sync.primary_clocks: [ptp]\n",
                  "clock_sync.primary_clocks.0: expected a map, found a value"},
        ErrorCase{"ElementFieldOutOfRange", "clock_sync.primary_clocks:\n  - {domain: 0}\n  - {domain: 256}\n",
                  "clock_sync.primary_clocks.1.domain: value 256 out of range for uint8"},
        ErrorCase{"ElementPinAsValue", "clock_sync.secondary_clocks:\n  - pps:\n      input: 3\n",
                  "clock_sync.secondary_clocks.0.pps.input: expected a map, found a value"},
        ErrorCase{"DevicePortOutOfRange", "clock_sync.external_devices:\n  - {vendor: arista, port: 70000}\n",
                  "clock_sync.external_devices.0.port: value 70000 out of range for uint16"},
        ErrorCase{"TaasSourceField", "clock_sync.taas.clients:\n  - sources:\n      - {sync_interval: x}\n",
                  "clock_sync.taas.clients.0.sources.0.sync_interval: value \"x\" is not a valid int8"},
        ErrorCase{"TaasTemplateSourceField", "clock_sync.taas.templates:\n  - source: {priority1: -1}\n",
                  "clock_sync.taas.templates.0.source.priority1: value \"-1\" is not a valid uint8"},
        ErrorCase{"Duration", "max_start_delay: soon\n", "max_start_delay: time: invalid duration \"soon\""},
        ErrorCase{"NegativeBufferSize", "clock_sync.advanced.logging.buffer_size: -1\n",
                  "clock_sync.advanced.logging.buffer_size: value -1 must not be negative"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Zero is the edge of the allowed range: the error table refuses -1 for this key, although an
// int64 can hold it, with a message of its own.
TEST(ConfigUnpack, ZeroBufferSizeIsAccepted) {
  auto config = Load("clock_sync.advanced.logging.buffer_size: 0\n");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->clock_sync.advanced.logging.buffer_size, 0);
}

// The clock sets its input pin with a dotted key and its output pin through a nested pps map. Both
// must end up in the same pps section; if one replaced the other, either the input or the output
// checks below would fail.
TEST(ConfigUnpack, ElementRecordsAreFilledFromNestedAndDottedKeys) {
  auto config = Load(R"(
clock_sync:
  primary_clocks:
    - protocol: ptp
      ip: 192.0.2.1
      domain: 24
      delayrequest_interval: -4
      unicast_master_table: [192.0.2.2, 192.0.2.3]
      pps.input.pin: 3
      pps:
        output: {edge_mode: falling, channel: true}
  taas:
    clients:
      - name: c1
        vlan: 12
        ips: [10.0.0.1]
        sources: [{protocol: ntp, pollinterval: 16s}]
    templates:
      - name: t1
        source: {protocol: ptp, serve_sptp: yes}
  external_devices:
    - {vendor: arista, host: sw1, port: 443, baud: 9600}
)");
  ASSERT_TRUE(config.ok()) << config.error();
  const ClockSyncConfig& cs = config->clock_sync;
  // The size checks before each group of lookups stop the test first, as indexing an empty vector
  // is undefined behaviour.
  ASSERT_EQ(cs.primary_clocks.size(), 1U);
  const ClockConfig& clock = cs.primary_clocks[0];
  EXPECT_EQ(clock.ip, "192.0.2.1");
  EXPECT_EQ(clock.domain, 24);
  EXPECT_EQ(clock.delayrequest_interval, -4);
  EXPECT_EQ(clock.unicast_master_table, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(clock.pps.input.pin, 3);
  EXPECT_EQ(clock.pps.output.edge_mode, "falling");
  EXPECT_TRUE(clock.pps.output.channel);
  ASSERT_EQ(cs.taas.clients.size(), 1U);
  EXPECT_EQ(cs.taas.clients[0].vlan, 12);
  ASSERT_EQ(cs.taas.clients[0].sources.size(), 1U);
  // Reaches a record inside a list inside another record, so unpacking has to recurse through both
  // lists.
  EXPECT_EQ(cs.taas.clients[0].sources[0].pollinterval, "16s");
  ASSERT_EQ(cs.taas.templates.size(), 1U);
  EXPECT_TRUE(cs.taas.templates[0].source.serve_sptp);
  ASSERT_EQ(cs.external_devices.size(), 1U);
  EXPECT_EQ(cs.external_devices[0].port, 443);
  EXPECT_EQ(cs.external_devices[0].baud, 9600);
}

TEST(ConfigUnpack, RootMustBeAMap) {
  Config config = DefaultConfig();
  // Goes straight to UnpackConfig, since the subject is its own check of the root and not the key
  // expansion done in Tree. The message has no path in front because no key leads to the root.
  auto st = UnpackConfig(YAML::Load("[1, 2]"), config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "the configuration must be a map of keys, found a list");
}

TEST(ConfigUnpack, SelfContainingSectionIsRefused) {
  // An alias can make a section contain itself; it must not be copied forever.
  Config config = DefaultConfig();
  // The anchor names the map under autodiscover and the alias inside it points back to that same
  // map, so following again, then its first element, then again has no end. The tree skips the
  // expansion step in Tree and goes directly to UnpackConfig, which must return an error instead
  // of recursing until the stack runs out.
  auto st = UnpackConfig(YAML::Load("autodiscover: &a\n  again: [*a]\n"), config);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "autodiscover: section is too large or too deeply nested");
}

// Goes from text to Config to text twice and compares the two exports, which avoids needing
// equality on Config. No password is set in the input, because an exported password is masked and
// would read back as the mask.
TEST(ConfigExport, ExportReadsBackToTheSameConfiguration) {
  // The values sit where a careless writer loses something: 255 and 0 at the ends of uint8, the
  // largest uint64, which a signed or floating type cannot hold exactly, and 0.1 and 1.3, which
  // have no exact binary form. Dotted and nested keys are mixed on purpose of covering both on the
  // way in.
  auto config = Load(R"(
config.peerids: peers.txt
clock_sync:
  adjust_clock: true
  primary_clocks:
    - {protocol: ptp, ip: 192.0.2.1, sync_interval: -7, priority1: 255, offset: -12, pps.input.index: 1}
  advanced.steering.master.p_coefficient: 0.1
  advanced.logging.pruning.factor: 18446744073709551615
  tessarin.advanced.is_better_factor: 1.3
  tessarin.domains: [0, 255]
  taas.templates: [{name: t, source: {protocol: ntp}}]
modules: [{module: system, period: 10s}]
max_start_delay: 2.5s
)");
  ASSERT_TRUE(config.ok()) << config.error();
  YAML::Emitter first;
  first << ConfigToYaml(config.value());
  // A yaml-cpp emitter records an error in its state instead of throwing, so this must hold before
  // its text is loaded again.
  ASSERT_TRUE(first.good());
  auto again = Load(first.c_str());
  ASSERT_TRUE(again.ok()) << again.error();
  YAML::Emitter second;
  second << ConfigToYaml(again.value());
  EXPECT_EQ(std::string(first.c_str()), std::string(second.c_str()));
  // Two exports could agree while both had lost the same value, so a few members are checked
  // directly as well. Using at() makes a missing clock an exception that gtest reports, not an
  // invalid read.
  EXPECT_EQ(again->clock_sync.primary_clocks.at(0).priority1, 255);
  EXPECT_FLOAT_EQ(again->clock_sync.tessarin.advanced.is_better_factor, 1.3F);
}

TEST(ConfigExport, SecretsAreMasked) {
  auto config = Load(R"(
clock_sync:
  advanced.cli: {username: admin, password: hunter2}
  external_devices:
    - {vendor: arista, username: ops, password: swordfish, enable_password: opensesame}
    - {vendor: orolia}
  primary_clocks: [{ip: 192.0.2.9}]
)");
  ASSERT_TRUE(config.ok()) << config.error();
  // The second argument names further keys to mask. The address of the first clock is masked this
  // way, in addition to the password fields, which need no mention.
  const YAML::Node out = ConfigToYaml(config.value(), {"clock_sync.primary_clocks.0.ip"});
  struct Expect {
    std::string key, value;
  };
  // The mask is six characters long for secrets of 7, 9 and 10 characters, so it does not give
  // away their length. User names stay readable.
  for (const auto& e : std::vector<Expect>{
           {"clock_sync.advanced.cli.password", "xxxxxx"},
           {"clock_sync.advanced.cli.username", "admin"},
           {"clock_sync.external_devices.0.password", "xxxxxx"},
           {"clock_sync.external_devices.0.enable_password", "xxxxxx"},
           {"clock_sync.external_devices.0.username", "ops"},
           {"clock_sync.external_devices.1.password", ""},  // unset stays visibly unset
           {"clock_sync.primary_clocks.0.ip", "xxxxxx"},
       }) {
    EXPECT_EQ(Text(framework::Lookup(out, e.key)), e.value) << e.key;
  }
  YAML::Emitter text;
  text << out;
  // Searches the complete output, so a secret that turns up under a key not listed above is caught
  // too.
  for (const char* secret : {"hunter2", "swordfish", "opensesame", "192.0.2.9"}) {
    EXPECT_EQ(std::string(text.c_str()).find(secret), std::string::npos) << secret;
  }
  // The configuration itself keeps the values.
  EXPECT_EQ(config->clock_sync.advanced.cli.password, "hunter2");
}

// Names are judged by the shape of the configuration alone, with none loaded: element 3 of a list
// is known although no list exists. A number is accepted where a list expects a position, but "x"
// is not. A path must also end where the table ends, so going below a flag or below a text in a
// list is refused.
TEST(ConfigKeyNames, TheTableKnowsItsKeysSectionsAndListElements) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"clock_sync.adjust_clock", true},
      {"clock_sync.advanced", true},  // a section on the way, written as null
      {"clock_sync.primary_clocks", true},
      {"clock_sync.primary_clocks.0", true},  // an element written as null
      {"clock_sync.primary_clocks.3.ip", true},
      {"clock_sync.primary_clocks.0.pps.input.pin", true},
      {"clock_sync.primary_clocks.0.unicast_master_table.1", true},
      {"clock_sync.advanced.linux_specific.pps_config.0", true},
      {"clock_sync.adjust_clok", false},
      {"clock_sync.primary_clocks.0.poll", false},
      {"clock_sync.primary_clocks.x.ip", false},
      {"clock_sync.adjust_clock.extra", false},
      {"clock_sync.advanced.linux_specific.pps_config.0.deeper", false},
      {"elsewhere", false},
  };
  // Adds the key to a failure, since the two compared flags would not tell which row went wrong.
  for (const auto& [key, known] : cases) EXPECT_EQ(KnowsConfigKey(key), known) << key;
}

}  // namespace
}  // namespace velkarin::core
