#include "core/profiles/profile_rules.h"

#include <fmt/format.h>

namespace velkarin::core::profiles {

namespace {

// Logs the warning and applies the fix when the condition holds.
template <class Fix>
void Correct(const Logger& logger, bool condition, std::string_view warning, Fix fix) {
  if (!condition) return;
  logger.Warn(warning);
  fix();
}

void ClearLayer2(ClockConfig& e, const Logger& logger, std::string_view warning) {
  Correct(logger, e.use_layer2, warning, [&] { e.use_layer2 = false; });
}

void EndToEndOnly(ClockConfig& e, const Logger& logger, std::string_view profile) {
  Correct(logger, e.delay_strategy == "p2p",
          fmt::format("{}: peer-to-peer delay strategy is not supported. Setting to end-to-end.", profile),
          [&] { e.delay_strategy = "e2e"; });
}

template <class T>
void AtMost(T& value, T limit, const Logger& logger, std::string_view warning) {
  Correct(logger, value > limit, warning, [&] { value = limit; });
}

template <class T>
void AtLeast(T& value, T limit, const Logger& logger, std::string_view warning) {
  Correct(logger, value < limit, warning, [&] { value = limit; });
}

// The profile's domain range and its counter of automatic domains.
struct DomainRange {
  std::string_view profile;
  std::uint8_t first;
  std::uint8_t last;
  std::uint8_t& counter;
};

// Keeps a domain inside the range, else gives the source the next free
// automatic one. The counter never wraps: with the range used up the
// process ends instead.
void AssignDomain(ClockConfig& e, ProfileContext& ctx, const DomainRange& range) {
  if (e.domain >= range.first && e.domain <= range.last) return;
  unsigned next = range.counter;
  while (next <= range.last && ctx.domains_in_use.count(static_cast<std::uint8_t>(next)) != 0) ++next;
  if (next > range.last) {
    EndThroughCritical(ctx.critical, ctx.logger,
                       fmt::format("{}: no free domain left in {}-{}. Heading for the exit.", range.profile,
                                   range.first, range.last));
  }
  const auto domain = static_cast<std::uint8_t>(next);
  range.counter = domain;
  if (e.domain != 0) {
    ctx.logger.Warn(fmt::format("{}: only domains {}-{} are supported. Assigning domain {}", range.profile,
                                range.first, range.last, domain));
    ctx.domains_in_use.erase(e.domain);
  } else {
    ctx.logger.Info(fmt::format("{}: assigning domain {}", range.profile, domain));
  }
  e.domain = domain;
  ctx.domains_in_use.insert(domain);
}

void NeedMasters(const ClockConfig& e, ProfileContext& ctx, std::string_view message) {
  if (e.unicast_master_table.empty()) EndThroughCritical(ctx.critical, ctx.logger, message);
}

}  // namespace

void EndThroughCritical(const CriticalHook& hook, const Logger& logger, std::string_view msg) {
  if (hook) hook(logger, msg);
  logger.Critical(msg);
}

void AdjustFor_Enterprise_Draft(ClockConfig& e, const Logger& logger) {
  ClearLayer2(e, logger, "enterprise-draft: layer 2 transport not allowed. Setting use_layer2 to false.");
  EndToEndOnly(e, logger, "enterprise-draft");
  Correct(logger, !e.hybrid_e2e,
          "enterprise-draft: Velkarin uses hybrid E2E  in this profile. Delay requests will be sent as unicast.",
          [&] { e.hybrid_e2e = true; });
  Correct(logger, e.announce_interval != 0, "enterprise-draft: announce interval must be 0. Setting to 0.",
          [&] { e.announce_interval = 0; });
}

void AdjustFor_G_8265_1(ClockConfig& e, ProfileContext& ctx) {
  const Logger& log = ctx.logger;
  ClearLayer2(e, log, "G.8265.1: layer 2 ptp not allowed. Setting use_layer2 to false.");
  NeedMasters(e, ctx, "G.8265.1: unicast only but unicast_master_table is empty. Heading for the exit.");
  Correct(log, e.serve_multicast,
          "G.8265.1: only unicast allow. Cannot serve multicast. Setting serve_multicast to false.",
          [&] { e.serve_multicast = false; });
  AtMost<std::int8_t>(e.sync_interval, 4, log, "G.8265.1: sync interval must be less than 5. Setting to 4.");
  AtMost<std::int8_t>(e.delayrequest_interval, 4, log,
                      "G.8265.1: delay request interval must be less than 5. Setting to 4.");
  AtMost<std::int8_t>(e.announce_interval, 4, log, "G.8265.1: announce interval must be less than 5. Setting to 4.");
  AtLeast<std::int8_t>(e.announce_interval, -3, log,
                       "G.8265.1: announce interval must not be less than -3. Setting to -3.");
  // The flag stays: delay requests go unicast under this profile anyway.
  if (e.hybrid_e2e) log.Warn("G.8265.1: hybrid E2E is meaningless in this profile. Delay requests are unicast already.");
  EndToEndOnly(e, log, "G.8265.1");
  AssignDomain(e, ctx, {"G.8265.1", 4, 23, ctx.auto_domains.telecomProfile[0]});
}

void AdjustFor_G_8275_2(ClockConfig& e, ProfileContext& ctx) {
  const Logger& log = ctx.logger;
  ClearLayer2(e, log, "G.8275.2: layer 2 transport not allowed. Setting use_layer2 to false.");
  NeedMasters(e, ctx, "G.8275.2: unicast only but unicast_master_table is empty. Heading for the exit...");
  Correct(log, e.serve_multicast,
          "G.8275.2: unicast only. We cannot serve multicast. Setting serve_multicast to false.",
          [&] { e.serve_multicast = false; });
  Correct(log, e.serve_unicast && !e.server_only,
          "G.8275.2: gm OR slave_only allowed. serve_unicast is set to true, so setting server_only to true.",
          [&] { e.server_only = true; });
  AtMost<std::int8_t>(e.sync_interval, 0, log, "G.8275.2: sync interval must be less than 1. Setting to 0.");
  AtMost<std::int8_t>(e.delayrequest_interval, 0, log,
                      "G.8275.2: delay request interval must be less than 1. Setting to 0.");
  AtMost<std::int8_t>(e.announce_interval, 0, log, "G.8275.2: announce interval must be less than 1. Setting to 0.");
  AtLeast<std::int8_t>(e.announce_interval, -3, log,
                       "G.8275.2 announce interval must not be less than -3. Setting to -3.");
  Correct(log, e.hybrid_e2e,
          "G.8275.2: hybrid E2E is meaningless in this profile. Delay requests are unicast already.",
          [&] { e.hybrid_e2e = false; });
  EndToEndOnly(e, log, "G.8275.2");
  AssignDomain(e, ctx, {"G.8275.2", 44, 63, ctx.auto_domains.telecomProfile[2]});
}

void adjustForProfile(ClockConfig& e, ProfileContext& ctx) {
  const std::string& profile = e.profile;
  if (profile == "hybrid" || profile == "enterprise-draft") {
    AdjustFor_Enterprise_Draft(e, ctx.logger);
  } else if (profile == "G.8265.1") {
    AdjustFor_G_8265_1(e, ctx);
  } else if (profile == "G.8275.2") {
    AdjustFor_G_8275_2(e, ctx);
  } else if (profile == "G.8275.1") {
    ctx.logger.Error("G.8275.1: PTP-over-ethernet is not supported on Windows. Removing PTP profile setting.");
    e.profile.clear();
  } else if (profile == "iec-ieee-61850-9-3") {
    ctx.logger.Error(
        "IEC/IEEE 61850-9-3: PTP-over-ethernet is not supported on Windows. Removing PTP profile setting.");
    e.profile.clear();
  }
}

}  // namespace velkarin::core::profiles
