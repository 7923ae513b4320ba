#pragma once
// The typed show commands the switch monitor runs, and the switch
// configuration tables the client's module carries.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devices/eapi/eapi.h"

namespace velkarin::devices::eapi {

struct ShowHostname final : EapiCommand {
  std::string FQDN;      // "fqdn"
  std::string Hostname;  // "hostname"

  std::string GetCmd() const override { return "show hostname"; }
  base::Status Decode(const nlohmann::json& result) override;
};

struct PtpClockSummary {
  std::string ClockIdentity;            // "clockIdentity"
  std::int64_t MeanPathDelay = 0;       // "meanPathDelay"
  std::int64_t StepsRemoved = 0;        // "stepsRemoved"
  double Skew = 0;                      // "skew"
  std::string GmClockIdentity;          // "gmClockIdentity"
  std::string SlavePort;                // "slavePort"
  std::int64_t NumberOfMasterPorts = 0;  // "numberOfMasterPorts"
  std::int64_t NumberOfSlavePorts = 0;   // "numberOfSlavePorts"
  std::int64_t CurrentPtpSystemTime = 0;  // "currentPtpSystemTime"
  std::int64_t OffsetFromMaster = 0;      // "offsetFromMaster"
  std::int64_t LastSyncTime = 0;          // "lastSyncTime"
};

struct PtpIntf {
  std::string PortState;       // "portState"
  std::string DelayMechanism;  // "delayMechanism"
  std::string TransportMode;   // "transportMode"
};

struct ShowPTP final : EapiCommand {
  std::string PtpMode;                               // "ptpMode"
  eapi::PtpClockSummary PtpClockSummary;             // "ptpClockSummary"
  std::map<std::string, PtpIntf> PtpIntfSummaries;  // "ptpIntfSummaries"

  std::string GetCmd() const override { return "show ptp"; }
  base::Status Decode(const nlohmann::json& result) override;
};

// The switch configuration tables: interface-name prefixes, password
// encryption names to the switch's type codes, and the patterns that pick
// lines out of a running configuration.
const std::vector<std::string_view>& InterfacePrefixes();
const std::map<std::string_view, std::string_view>& PasswordEncryptionTypes();
struct RunningConfigPatterns {
  std::string_view user_privilege;
  std::string_view user_role;
  std::string_view user_password;
  std::string_view user_sshkey;
  std::string_view name;
  std::string_view state;
  std::string_view trunk_group;
  std::string_view vlan_number;
};
const RunningConfigPatterns& RunningConfigLinePatterns();

}  // namespace velkarin::devices::eapi
