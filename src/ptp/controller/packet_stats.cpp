#include "ptp/controller/packet_stats.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>

namespace velkarin::ptp {

bool PacketStats::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

void PacketStats::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (on) records_.clear();
  enabled_ = on;
}

void PacketStats::Record(const Message& message) {
  const auto& info = message.Data.CMsgData;
  const auto ip = message.GetSrcNetIP();
  Key key{info.Ifname, message.Header.DomainNumber, ip ? ip->String() : std::string(), info.ScmTsIfname,
          info.ExtTSSource == 2 ? "HW" : "SW"};
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (records_.size() > kMaxSources) records_.clear();
    MessageSrcRecord record;
    std::tie(record.Iface, record.Domain, record.SrcIP, record.TsIfname, record.TsType) = key;
    it = records_.emplace(key, std::move(record)).first;
  }
  it->second.LastTimeUpdated = now_();
  auto& pair = PacketPairFor(it->second.Packets, message.Data.DataBuffer.Data.empty()
                                                     ? std::uint8_t{0xFF}
                                                     : message.Data.DataBuffer.Data[0]);
  ++(message.Data.MsgQueue == 0 ? pair.In : pair.Out);
}

std::vector<std::pair<std::string, MessageSrcRecord>> PacketStats::Snapshot() const {
  std::vector<std::pair<std::string, MessageSrcRecord>> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, record] : records_) {
      const auto& [iface, domain, ip, ts_iface, ts_type] = key;
      out.emplace_back(fmt::format("{}{}{}{}{}", iface, domain, ip, ts_iface, ts_type), record);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

core::InOutPackets& PacketPairFor(core::PTPPackets& packets, std::uint8_t first_byte) {
  switch (first_byte) {
    case 0: return packets.Sync;
    case 1: return packets.DelayRequest;
    case 8: return packets.FollowUp;
    case 9: return packets.DelayResponse;
    case 11: return packets.Announce;
    case 12: return packets.Signalling;
    case 13: return packets.Management;
    default: return packets.IrrelevantMulticast;
  }
}

std::string FormatPacketStats(const std::string& first_title, const std::string& second_title,
                              const core::PTPPackets& packets) {
  std::string out = fmt::sprintf("%20s %10s %10s\n", "Packet statistics", first_title, second_title);
  const std::pair<const char*, const core::InOutPackets*> rows[] = {
      {"Announce", &packets.Announce},
      {"Sync", &packets.Sync},
      {"Follow-up", &packets.FollowUp},
      {"Delay-request", &packets.DelayRequest},
      {"Delay-response", &packets.DelayResponse},
      {"Signalling", &packets.Signalling},
      {"Management", &packets.Management},
      {"Other", &packets.IrrelevantMulticast},
  };
  for (const auto& [name, pair] : rows) {
    if (pair->In == 0 && pair->Out == 0) continue;
    out += fmt::sprintf("%20s %10d %10d\n", name, pair->In, pair->Out);
  }
  return out;
}

}  // namespace velkarin::ptp
