#include "core/sources/protocols.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace velkarin::core::sources {

namespace {

constexpr std::array<std::string_view, 9> kProtocolNames = {
    "unknown", "ptp", "ntp", "pps", "nmea", "tessarin", "phc", "oscillator", "fallback"};

constexpr std::array<std::string_view, 7> kVariantNames = {
    "generic",        "sorvane_timecard", "ocp_timecard",   "velkarin_birch",
    "velkarin_alder", "velkarin_cedar",   "velkarin_damson"};

struct NamedKind {
  std::string_view name;
  SourceKind kind;
};

// Every name a configured source may carry. "velkarin_rowan" is a second
// name of the birch variant.
constexpr std::array<NamedKind, 14> kConfigurableNames = {{
    {"ptp", {kProtocolPTP, kVariantGeneric}},
    {"ntp", {kProtocolNTP, kVariantGeneric}},
    {"pps", {kProtocolPPS, kVariantGeneric}},
    {"nmea", {kProtocolNMEA, kVariantGeneric}},
    {"phc", {kProtocolPHC, kVariantGeneric}},
    {"oscillator", {kProtocolOscillator, kVariantGeneric}},
    {"fallback", {kProtocolOscillator, kVariantGeneric}},
    {"sorvane_timecard", {kProtocolNMEA, kVariantSorvaneTimecard}},
    {"ocp_timecard", {kProtocolNMEA, kVariantOcpTimecard}},
    {"velkarin_birch", {kProtocolNMEA, kVariantVelkarinBirch}},
    {"velkarin_rowan", {kProtocolNMEA, kVariantVelkarinBirch}},
    {"velkarin_alder", {kProtocolNMEA, kVariantVelkarinAlder}},
    {"velkarin_cedar", {kProtocolNMEA, kVariantVelkarinCedar}},
    {"velkarin_damson", {kProtocolNMEA, kVariantVelkarinDamson}},
}};

std::string DescribePTP(int index, const ClockConfig& e) {
  if (e.use_layer2) return fmt::format("Index {}. Protocol: ptp. Domain: {}. Using layer 2", index, e.domain);
  std::string text = fmt::format("Index {}. Protocol: ptp. Domain: {}.", index, e.domain);
  if (!e.unicast_master_table.empty()) {
    text += fmt::format(" Unicast master table: {}", fmt::join(e.unicast_master_table, ", "));
  }
  return text;
}

std::string DescribeProtocol(int index, const ClockConfig& e, int protocol) {
  switch (protocol) {
    case kProtocolPTP: return DescribePTP(index, e);
    case kProtocolNTP: return fmt::format("Index {}. Protocol: ntp. Host(s): {}", index, e.ip);
    case kProtocolPPS:
      return fmt::format("Index {}. Protocol: pps. Interface: {}/{}/{}", index, e.interface, e.pin, e.index);
    case kProtocolNMEA:
      return fmt::format("Index {}. Protocol: nmea. DeviceName: {}. Baud {}", index, e.device, e.baud);
    case kProtocolPHC: return fmt::format("Index {}. Protocol: phc. DeviceName: {}", index, e.device);
    default:
      return fmt::format("Index {}. Protocol: oscillator. Config: in/{}/{}/{}-out/{}/{}/{}", index,
                         e.pps.input.interface, e.pps.input.pin, e.pps.input.index, e.pps.output.interface,
                         e.pps.output.pin, e.pps.output.index);
  }
}

std::string DescribeVariant(int index, const ClockConfig& e, int variant) {
  const std::string head = fmt::format("Index {}. Protocol: nmea ({})", index, DeviceVariantName(variant));
  switch (variant) {
    case kVariantSorvaneTimecard:
    case kVariantVelkarinBirch: return fmt::format("{}. DeviceName: {}. Baud {}", head, e.device, e.baud);
    case kVariantOcpTimecard: return fmt::format("{}. Device Directory: /sys/class/timecard/ocp{}.", head, e.ocp_device);
    case kVariantVelkarinAlder: return head;
    default: {
      std::string text = head;
      if (!e.device.empty()) text += fmt::format(". DeviceName: {}", e.device);
      if (e.baud != 0) text += fmt::format(". Baud {}", e.baud);
      return text;
    }
  }
}

}  // namespace

std::string_view ProtocolName(int protocol) {
  if (protocol < 0 || protocol >= static_cast<int>(kProtocolNames.size())) return kProtocolNames[0];
  return kProtocolNames[static_cast<std::size_t>(protocol)];
}

std::string_view DeviceVariantName(int variant) {
  if (variant < 0 || variant >= static_cast<int>(kVariantNames.size())) return kVariantNames[0];
  return kVariantNames[static_cast<std::size_t>(variant)];
}

std::string_view DeviceVariantUri(int variant) {
  switch (variant) {
    case kVariantVelkarinAlder: return "Alder/Client";
    case kVariantVelkarinCedar: return "Cedar/Client";
    case kVariantVelkarinDamson: return "Damson/Client";
    default: return {};
  }
}

std::optional<SourceKind> ClassifyProtocol(std::string_view name) {
  for (const auto& named : kConfigurableNames) {
    if (named.name == name) return named.kind;
  }
  return std::nullopt;
}

std::string DescribeSource(int index, const ClockConfig& entry, SourceKind kind) {
  if (kind.variant > kVariantGeneric) return DescribeVariant(index, entry, kind.variant);
  return DescribeProtocol(index, entry, kind.protocol);
}

}  // namespace velkarin::core::sources
