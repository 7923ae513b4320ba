#pragma once
// The time-source store: turns the configured clock lists into numbered
// time sources, applies the target platform's refusals and the PTP profile
// rules, records which protocols and device variants are in use, and
// collects the PTP multicast interfaces. The PTP and NTP controllers walk
// its sources; PTP auto-discovery asks it for more at run time.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/logging/logger.h"
#include "core/profiles/profile_rules.h"
#include "core/sources/time_source_configuration.h"
#include "platform/net_interfaces.h"

namespace velkarin::core::sources {

// An interface named by a source, for the PTP multicast sockets.
struct MulticastIface {
  platform::NetInterface Iface;
  bool PeerDelay = false;  // the first source naming it uses delay strategy "p2p"
};

// Source numbers from here on are refused to auto-discovery.
inline constexpr int kAutoDiscoveryIndexLimit = 10;

class TimeSourceStore {
 public:
  // The configuration and the interfaces must outlive the store. The hook
  // replaces Critical for tests (see profiles::CriticalHook).
  TimeSourceStore(const Config& config, const platform::NetInterfaces& interfaces,
                  profiles::CriticalHook critical = {});

  // Generates the primary, then the secondary clocks of the configuration.
  // Called once, at start-up, before any reader exists.
  void GenerateTimeSourcesFromConfig();

  // Makes one source record and marks its protocol, device variant and
  // multicast interface. Ends the process for an unknown protocol name and
  // for an interface the system does not know.
  TimeSourceConfiguration CreateSource(int index, int clock_type, const ClockConfig& entry);

  // A secondary "ptp" source for a master heard in a domain no source
  // covers; none once its number would reach kAutoDiscoveryIndexLimit (the
  // number is used up all the same). The source is not kept in the store.
  std::optional<TimeSourceConfiguration> AutoCreatePTPSource(std::uint8_t domain);

  // The generated sources, ordered by number.
  std::vector<TimeSourceConfiguration> GetSources() const;
  // Interface name -> interface, for the PTP controller.
  std::map<std::string, MulticastIface> MulticastIfnames() const;

  bool ProtocolEnabled(int protocol) const;
  bool DeviceVariantEnabled(int variant) const;
  bool PTPPeerDelayMulticastEnabled() const;

  // The answer of "show configuration timesources" (listing.cpp).
  std::string GetSourcesForCLI() const;

 private:
  void GenerateList(const std::vector<ClockConfig>& entries, int clock_type);
  void ApplyPlatformRefusals(ClockConfig& entry) const;
  void adjustForProfile(ClockConfig& entry);
  void MarkEnabled(int protocol, int variant);
  void AddMulticastInterface(const ClockConfig& entry);
  void CheckInterface(const ClockConfig& entry) const;
  int NextIndex();

  const Config& config_;
  const platform::NetInterfaces& interfaces_;
  profiles::CriticalHook critical_;
  Logger logger_{"Sources/Store"};
  Logger sources_logger_{"Sources"};

  // Guards everything below: auto-discovery runs on PTP tasks while the
  // controllers read.
  mutable std::mutex mu_;
  std::map<Sha1Digest, TimeSourceConfiguration> timeSources_;
  std::map<std::string, MulticastIface> multicast_ifnames_;
  std::set<int> enabled_protocols_;
  std::set<int> enabled_variants_;
  bool enabledPTPPeerDelayMulticast_ = false;
  int index_ = 0;
  // Only generation reads these, on the start-up task.
  profiles::AutoDomains auto_domains_;
  std::set<std::uint8_t> ptp_domains_;
};

// The process's store, made once with the application configuration and
// the host's interfaces; making it registers "show configuration
// timesources".
TimeSourceStore& GetStore();

}  // namespace velkarin::core::sources
