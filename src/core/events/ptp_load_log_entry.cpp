#include "core/events/ptp_load_log_entry.h"

#include <algorithm>

#include "base/text.h"

namespace velkarin::core {

namespace {

// The origin's optional parts are present only when they say something.
nlohmann::json Origin(const PTPLoadLogEntry& e) {
  nlohmann::json origin = {{"type", e.ClientType}};
  if (!e.ClientDescription.empty()) origin["description"] = e.ClientDescription;
  if (e.ClientVlan != 0) origin["vlan"] = e.ClientVlan;
  if (!e.ClientIface.empty()) origin["interface"] = e.ClientIface;
  if (!e.ClientIdentifier.empty()) origin["identifier"] = e.ClientIdentifier;
  return origin;
}

}  // namespace

nlohmann::json InOutPackets::MapStr() const { return {{"in", In}, {"out", Out}}; }

nlohmann::json PTPPackets::MapStr() const {
  return {{"announce", Announce.MapStr()},
          {"sync", Sync.MapStr()},
          {"follow_up", FollowUp.MapStr()},
          {"delay_req", DelayRequest.MapStr()},
          {"delay_resp", DelayResponse.MapStr()},
          {"signalling", Signalling.MapStr()},
          {"management", Management.MapStr()},
          {"irrelevant_multicast", IrrelevantMulticast.MapStr()}};
}

nlohmann::json PTPSubscriptions::MapStr() const {
  return {{"announce", AnnounceSubscriptions}, {"sync", SyncSubscriptions}, {"delay_req", DelayRequestSubscriptions}};
}

std::int64_t PTPSubscriptions::GetMaxSubscriptions() const {
  return std::max({AnnounceSubscriptions, SyncSubscriptions, DelayRequestSubscriptions});
}

void PTPLoadLogEntry::Log() const { Log(ProcessEventSink()); }

void PTPLoadLogEntry::Log(EventSink& sink) const {
  nlohmann::json stats = {{"uri", base::TitleCase(URI)},
                          {"domain", Domain},
                          {"is_bmc", IsBMC},
                          {"serve_multicast", ServeMulticast},
                          {"serve_unicast", ServeUnicast},
                          {"packets", Packets.MapStr()},
                          {"lost_transmit_stamps", LostTransmitStamps},
                          {"subscriptions", Subscriptions.MapStr()}};
  if (!ClientType.empty()) stats["origin"] = Origin(*this);
  PublishPruned(sink, URI, {{"host", {{"ptpstats", std::move(stats)}}}});
}

}  // namespace velkarin::core
