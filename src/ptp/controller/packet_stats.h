#pragma once
// The controller's received-packet statistics: while an operator has them
// on, every dispatched datagram is counted by source and message type.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "core/events/ptp_load_log_entry.h"
#include "ptp/sockets/message_data.h"

namespace velkarin::ptp {

struct MessageSrcRecord {
  std::string Iface;
  std::string TsIfname;
  std::uint8_t Domain = 0;
  std::string SrcIP;  // empty without a source address
  std::string TsType;  // "HW" or "SW"
  base::WallTime LastTimeUpdated{};
  core::PTPPackets Packets{};
};

class PacketStats {
 public:
  // Sources kept; the next new one empties the map first.
  static constexpr std::size_t kMaxSources = 500;

  explicit PacketStats(std::function<base::WallTime()> now) : now_(std::move(now)) {}

  bool Enabled() const;
  // The clock the records are stamped with.
  base::WallTime Now() const { return now_(); }
  // On empties the map; off keeps it.
  void SetEnabled(bool on);
  // Counts one dispatched datagram (whatever Enabled says; the caller
  // checks it).
  void Record(const Message& message);
  // The records, ordered by their key text (interface, domain, source IP,
  // timestamping interface and stamp type joined without separators).
  std::vector<std::pair<std::string, MessageSrcRecord>> Snapshot() const;

 private:
  // The key's parts kept apart: joined, "eth1"+"24" and "eth12"+"4" meet.
  using Key = std::tuple<std::string, std::uint8_t, std::string, std::string, std::string>;

  mutable std::mutex mu_;
  bool enabled_ = false;
  std::map<Key, MessageSrcRecord> records_;
  std::function<base::WallTime()> now_;
};

// The counter pair of a datagram by its whole first byte; transport bits
// set count as irrelevant multicast.
core::InOutPackets& PacketPairFor(core::PTPPackets& packets, std::uint8_t first_byte);

// "%20s %10s %10s\n" with the titles, then "%20s %10d %10d\n" for every
// pair (Announce, Sync, Follow-up, Delay-request, Delay-response,
// Signalling, Management, Other) with a count that is not 0.
std::string FormatPacketStats(const std::string& first_title, const std::string& second_title,
                              const core::PTPPackets& packets);

}  // namespace velkarin::ptp
