/*
 * Turns the configuration texts into a TAI strategy and per-interface offsets, then decides which
 * submitted offsets replace the current one. parseTAIStrategy has to run first, because the
 * arbitration compares each NMEA or PTP submission with the configured strategy it stores.
 * Accepted values land in the shared TAIConfig, from which getPHCOffsetAndStrategy later answers
 * for devices kept on TAI. Nothing here locks, so callers have to serialise access to that record.
 */
#include "discipline/hostclocks/tai.h"

#include <fmt/format.h>

#include "base/go_duration.h"
#include "core/config/time_string.h"

namespace velkarin::discipline::hostclocks {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Keeps empty pieces: "eth0:" gives "eth0" and "", and an empty text gives one empty piece.
// Callers can therefore rely on the count being the number of colons plus one.
std::vector<std::string> SplitAtColons(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.emplace_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// Takes the offset as the first of its strategy.
bool Take(TAIConfig& tai, base::Duration offset, int strategy, const std::string& source, const std::string& name,
          const core::Logger& logger) {
  // Leaves the configured strategy alone; the constant true lets callers return this result
  // directly as "accepted".
  tai.taiOffsetFromUtc = offset;
  tai.activeTAIStrategy = strategy;
  logger.Info(fmt::format("TAI set from {} ({}) to: {}", name, source, base::FormatDuration(offset)));
  return true;
}

}  // namespace

// The words are looked for anywhere in the text, in list order, so a text holding both "auto" and
// "ptp" selects auto. An empty answer means either a source strategy or an unusable text; only
// configuredTAIStrategy tells the two apart.
std::optional<base::Duration> parseTAIStrategy(TAIConfig& tai, const std::string& text, const core::Logger& logger) {
  const std::string lower = Lower(text);
  for (const auto& [word, strategy] : {std::pair<std::string_view, int>{"auto", kTAIStrategyAuto},
                                       {"nmea", kTAIStrategyNmea},
                                       {"ptp", kTAIStrategyPtp}}) {
    if (Contains(lower, word)) {
      tai.configuredTAIStrategy = strategy;
      logger.Info(fmt::format("TAI offset config: {}", word));
      return std::nullopt;
    }
  }
  auto offset = core::ParseTimeString(lower);
  if (!offset) {
    tai.configuredTAIStrategy = kTAIStrategyNone;
    logger.Error(fmt::format("Unknown TAI offset config: {}", text));
    return std::nullopt;
  }
  tai.configuredTAIStrategy = kTAIStrategyStatic;
  return *offset;
}

// The static case skips the arbitration and is accepted even when the offset is unchanged. Auto
// and none are configuration values, not sources, so a submission carrying them is refused.
bool AcceptTAISubmission(TAIConfig& tai, base::Duration offset, int strategy, const std::string& source,
                         const core::Logger& logger) {
  switch (strategy) {
    case kTAIStrategyStatic:
      tai.taiOffsetFromUtc = offset;
      tai.activeTAIStrategy = kTAIStrategyStatic;
      logger.Info("TAI set from static configuration to: " + base::FormatDuration(offset));
      return true;
    case kTAIStrategyNmea: return processTAISubmission(tai, offset, strategy, source, "nmea", logger);
    case kTAIStrategyPtp: return processTAISubmission(tai, offset, strategy, source, "ptp", logger);
    default: return false;
  }
}

bool processTAISubmission(TAIConfig& tai, base::Duration offset, int strategy, const std::string& source,
                          const std::string& name, const core::Logger& logger) {
  const int configured = tai.configuredTAIStrategy;
  const int active = tai.activeTAIStrategy;
  const base::Duration old = tai.taiOffsetFromUtc;
  const std::string text = base::FormatDuration(offset);

  // The configured source needs no ranking: its first offset is taken as it is, and later ones
  // count only when they differ.
  if (strategy == configured) {
    if (active == kTAIStrategyNone) return Take(tai, offset, strategy, source, name, logger);
    if (offset == old) return false;
    tai.taiOffsetFromUtc = offset;
    logger.Warn(fmt::format("Changing TAI set from {} ({}) to: {}", name, source, text));
    return true;
  }
  if (configured != kTAIStrategyAuto) return false;

  if (active == kTAIStrategyNone) return Take(tai, offset, strategy, source, name, logger);
  if (strategy == active) {
    if (offset == old) return false;
    tai.taiOffsetFromUtc = offset;
    logger.Warn(fmt::format("Changing TAI offset. Set from {} ({}) to: {}", strategy, source, text));
    return true;
  }
  // With auto configured and PTP (4) active, an NMEA offset (3) passes this test and takes over;
  // from then on PTP submissions stop here, since 4 > 3.
  if (strategy > active) return false;  // a less preferred source
  tai.activeTAIStrategy = strategy;
  logger.Warn("Changing TAI strategy to " + name);
  tai.taiOffsetFromUtc = offset;
  // The strategy has already changed at this point, but the result speaks only for the offset:
  // NMEA repeating PTP's 37 s becomes the active source and still answers false.
  if (offset == old) return false;
  logger.Warn(fmt::format("Changing TAI offset. Set from {} ({}) to: {}", name, source, text));
  return true;
}

void parseConfiguredPHCOffsets(const std::vector<std::string>& entries,
                               std::map<std::string, base::Duration>& phcExplicitOffsets,
                               std::map<std::string, bool>& ifacesSetToTAI, const core::Logger& logger) {
  // A later entry for the same name overwrites an earlier one of its kind. One name may end up in
  // both maps; the lookup then prefers the explicit offset.
  for (const std::string& entry : entries) {
    const std::vector<std::string> parts = SplitAtColons(entry);
    if (parts.size() != 2) {
      logger.Error("phc_offsets definition improperly formatted (not two components): " + entry);
      continue;
    }
    if (Contains(parts[1], "tai")) {
      ifacesSetToTAI[parts[0]] = true;
      continue;
    }
    auto offset = core::ParseTimeString(parts[1]);
    if (!offset) {
      logger.Error("phc_offsets definition improperly formatted (not valid time interval): " + entry);
      continue;
    }
    phcExplicitOffsets[parts[0]] = *offset;
  }
}

std::pair<base::Duration, int> getPHCOffsetAndStrategy(const phc::PHCDevice& device,
                                                       const std::map<std::string, base::Duration>& phcExplicitOffsets,
                                                       const TAIConfig& tai) {
  // A TAI match is only remembered while the walk goes on, because an explicit offset on a later
  // name outranks it. With "eth0:tai" and "eth1:-37s", a device named eth0 and eth1 gets -37 s and
  // strategy 2.
  const auto look = [&](const std::vector<std::string>& names) -> std::pair<base::Duration, int> {
    bool on_tai = false;
    for (const std::string& name : names) {
      if (auto it = phcExplicitOffsets.find(name); it != phcExplicitOffsets.end()) return {it->second, kPHCOffsetExplicit};
      if (auto it = tai.ifacesSetToTAI.find(name); it != tai.ifacesSetToTAI.end() && it->second) on_tai = true;
    }
    if (on_tai) return {tai.taiOffsetFromUtc, kPHCOffsetTAI};
    return {base::Duration{0}, kPHCOffsetNone};
  };
  // "all" is consulted only when the device's own names give nothing, so "eth0:tai" wins over an
  // explicit offset for "all".
  if (auto found = look(device.GetDeviceNames()); found.second != kPHCOffsetNone) return found;
  return look({"all"});
}

}  // namespace velkarin::discipline::hostclocks
