/*
 * Answers to show commands are copied field by field from JSON into typed records, and constant
 * switch tables are served by reference. A record's Decode names its fields through JsonFields,
 * hands nested objects to the helpers and returns the first error met. The tables are built on
 * first use and live until the process ends.
 */
#include "devices/eapi/module.h"

#include "devices/json/json_fields.h"

namespace velkarin::devices::eapi {
namespace {

// Absent or null fields leave the members of out as they were, so a fresh record shows zeros and
// empty strings for them.
base::Status DecodeClockSummary(const nlohmann::json& v, PtpClockSummary& out) {
  JsonFields f(v, "PtpClockSummary");
  f.Text("clockIdentity", out.ClockIdentity)
      .Int("meanPathDelay", out.MeanPathDelay)
      .Int("stepsRemoved", out.StepsRemoved)
      .Real("skew", out.Skew)
      .Text("gmClockIdentity", out.GmClockIdentity)
      .Text("slavePort", out.SlavePort)
      .Int("numberOfMasterPorts", out.NumberOfMasterPorts)
      .Int("numberOfSlavePorts", out.NumberOfSlavePorts)
      .Int("currentPtpSystemTime", out.CurrentPtpSystemTime)
      .Int("offsetFromMaster", out.OffsetFromMaster)
      .Int("lastSyncTime", out.LastSyncTime);
  return f.status();
}

base::Status DecodeIntf(const nlohmann::json& v, PtpIntf& out) {
  JsonFields f(v, "PtpIntf");
  f.Text("portState", out.PortState).Text("delayMechanism", out.DelayMechanism).Text("transportMode", out.TransportMode);
  return f.status();
}

}  // namespace

base::Status ShowHostname::Decode(const nlohmann::json& result) {
  JsonFields f(result, "ShowHostname");
  f.Text("fqdn", FQDN).Text("hostname", Hostname);
  return f.status();
}

base::Status ShowPTP::Decode(const nlohmann::json& result) {
  JsonFields f(result, "ShowPTP");
  f.Text("ptpMode", PtpMode)
      .Object("ptpClockSummary", [&](const nlohmann::json& v) { return DecodeClockSummary(v, PtpClockSummary); })
      .Members("ptpIntfSummaries", [&](const std::string& name, const nlohmann::json& v) {
        // The map entry is created before its value is decoded, so an interface whose fields are
        // bad still appears under its name.
        return DecodeIntf(v, PtpIntfSummaries[name]);
      });
  return f.status();
}

const std::vector<std::string_view>& InterfacePrefixes() {
  static const std::vector<std::string_view> prefixes{"Ethernet", "Management", "Loopback",
                                                      "Vlan",     "Port-Channel", "Vxlan"};
  return prefixes;
}

const std::map<std::string_view, std::string_view>& PasswordEncryptionTypes() {
  static const std::map<std::string_view, std::string_view> types{
      {"cleartext", "0"}, {"md5", "5"}, {"sha512", "sha512"}};
  return types;
}

// "username ops privilege 15" gives "ops" and "15"; "username ops secret sha512 HASH" gives "ops",
// "sha512" and "HASH". The name, state and trunk group patterns demand leading white space, so
// they match indented lines only, while "vlan 10" must start its line. The initializers have to
// stay in the order in which the struct declares its members.
const RunningConfigPatterns& RunningConfigLinePatterns() {
  static const RunningConfigPatterns patterns{
      .user_privilege = R"(^username\s+(\S+)\s+privilege\s+(\d+))",
      .user_role = R"(^username\s+(\S+)\s+.*role\s+(\S+))",
      .user_password = R"(^username\s+(\S+)\s+.*(?:secret|password)\s+(\S+)\s+(\S+))",
      .user_sshkey = R"(^username\s+(\S+)\s+sshkey\s+(.+)$)",
      .name = R"(^\s+name\s+(.+)$)",
      .state = R"(^\s+state\s+(\S+)$)",
      .trunk_group = R"(^\s+trunk\s+group\s+(\S+)$)",
      .vlan_number = R"(^vlan\s+(\d+)$)",
  };
  return patterns;
}

}  // namespace velkarin::devices::eapi
