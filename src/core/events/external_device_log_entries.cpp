#include "core/events/external_device_log_entries.h"

#include <fmt/format.h>

#include <limits>

namespace velkarin::core {

namespace {

// |x|, with the most negative value held at the largest one.
std::int64_t Magnitude(std::int64_t x) {
  if (x == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return x < 0 ? -x : x;
}

nlohmann::json GmBody(const ExternalGMDeviceLogEntry& e) {
  nlohmann::json body = {{"uri", e.DeviceName},
                         {"host", e.Host},
                         {"type", e.Type},
                         {"displayname", fmt::format("{} ({})", e.DeviceName, e.Host)}};
  if (e.Osc) {
    body["osc"] = {{"state", e.Osc->State},
                   {"state_id", e.Osc->StateID},
                   {"offset", e.Osc->PhaseError},
                   {"description", e.Osc->Description}};
  }
  if (e.Ptp) {
    body["ptp"] = {{"state", e.Ptp->State},
                   {"state_id", e.Ptp->StateID},
                   {"clockid", e.Ptp->ClockID},
                   {"serving_unicast", e.Ptp->ServingUnicast},
                   {"serving_multicast", e.Ptp->ServingMulticast},
                   {"unicast_clients", e.Ptp->UnicastClients}};
  }
  if (e.Gnss) {
    body["gnss"] = {
        {"mode", e.Gnss->Mode}, {"sats_in_view", e.Gnss->SatsInView}, {"description", e.Gnss->Description}};
  }
  return body;
}

}  // namespace

void ExternalDeviceLogEntry::Log() const { Log(ProcessEventSink()); }

void ExternalDeviceLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, URI,
                {{"external_device",
                  {{"uri", URI},
                   {"host", Host},
                   {"clockid", ClockID},
                   {"protocol", Protocol},
                   {"displayname", DisplayName},
                   {"type", Type},
                   {"offset", Offset},
                   {"absoffset", Magnitude(Offset)},
                   {"oneway_delay", OnewayDelay},
                   {"master_ports", MasterPorts},
                   {"slave_ports", SlavePorts},
                   {"gm_clockid", GMClockID},
                   {"ports", nlohmann::json(Ports)}}}});
}

void ExternalGMDeviceLogEntry::Log() const { Log(ProcessEventSink()); }

void ExternalGMDeviceLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, DeviceName, {{"external_device", GmBody(*this)}});
}

void ExternalDeviceOcpTapTempSensorLogEntry::Log() const { Log(ProcessEventSink()); }

void ExternalDeviceOcpTapTempSensorLogEntry::Log(EventSink& sink) const {
  PublishPruned(sink, DeviceName,
                {{"external_device",
                  {{"uri", DeviceName},
                   {"device", SerialPortPath},
                   {"interface", Iface},
                   {"temp", Temperature},
                   {"freq", Frequency}}}});
}

}  // namespace velkarin::core
