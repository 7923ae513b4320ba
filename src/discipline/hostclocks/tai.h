#pragma once
// The offset between TAI and UTC that the agent announces as a PTP master
// and applies to clocks kept on TAI. It comes from the configuration (a
// fixed value) or from time sources; the configured strategy decides which
// sources may set it and which wins (a lower number wins among sources).
// The controller runs every submission under its lock and hands each
// accepted offset on a rendezvous queue without waiting.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/time.h"
#include "core/logging/logger.h"
#include "discipline/phc/phc_device.h"

namespace velkarin::discipline::hostclocks {

enum TAIStrategy : int {
  kTAIStrategyNone = 0,    // an unusable tai_offset text
  kTAIStrategyAuto = 1,    // NMEA or PTP sources, NMEA preferred
  kTAIStrategyStatic = 2,  // the configured value
  kTAIStrategyNmea = 3,    // NMEA sources only
  kTAIStrategyPtp = 4,     // PTP masters only
};

// The strategies of a clock device's offset (getPHCOffsetAndStrategy).
enum PHCOffsetStrategy : int {
  kPHCOffsetNone = 0,
  kPHCOffsetTAI = 1,
  kPHCOffsetExplicit = 2,
};

struct TAIConfig {
  base::Duration taiOffsetFromUtc{0};
  int configuredTAIStrategy = kTAIStrategyNone;
  int activeTAIStrategy = kTAIStrategyNone;  // 0 until a first offset is accepted
  std::map<std::string, bool> ifacesSetToTAI;
  base::Channel<base::Duration> taiNotificationChannel{0};
};

// Sets the configured strategy from the tai_offset text and logs it; for a
// duration text, answers the offset to submit 5 s after start.
std::optional<base::Duration> parseTAIStrategy(TAIConfig& tai, const std::string& text,
                                               const core::Logger& logger);

// Steps 1-2 of a submission: the static value, or the arbitration of NMEA
// and PTP; true when accepted.
bool AcceptTAISubmission(TAIConfig& tai, base::Duration offset, int strategy, const std::string& source,
                         const core::Logger& logger);
bool processTAISubmission(TAIConfig& tai, base::Duration offset, int strategy, const std::string& source,
                          const std::string& name, const core::Logger& logger);

// The per-interface offsets of phc_offsets ("eth0:tai", "eth1:-37s"); bad
// entries are logged and skipped.
void parseConfiguredPHCOffsets(const std::vector<std::string>& entries,
                               std::map<std::string, base::Duration>& phcExplicitOffsets,
                               std::map<std::string, bool>& ifacesSetToTAI, const core::Logger& logger);

// (offset, strategy) of a clock device: an explicit offset (2) of the first
// name that has one, else TAI (1) for a name set to TAI, else the same for
// "all", else (0, 0).
std::pair<base::Duration, int> getPHCOffsetAndStrategy(const phc::PHCDevice& device,
                                                       const std::map<std::string, base::Duration>& phcExplicitOffsets,
                                                       const TAIConfig& tai);

}  // namespace velkarin::discipline::hostclocks
