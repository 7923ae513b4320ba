#pragma once
// The two status registers the HTTP status server reads: the unicast master
// table (filled by the PTP engine) and the time-source status list (filled by
// the servo). A writer replaces a list whole, never edits a stored one, so a
// reader can keep the list it got while newer ones are stored.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/events/time_source_log_entry.h"

namespace velkarin::core {

struct UnicastMaster {
  std::string SrcIP;                      // "src_ip"
  std::string Iface;                      // "src_interface"
  std::uint8_t PTPDomain = 0;             // "ptp_domain"
  bool BestMaster = false;                // "is_master"
  std::string PortID;                     // "port_id"
  std::uint8_t ClockClass = 0;            // "clock_class"
  std::uint8_t ClockAccuracy = 0;         // "clock_accuracy"
  std::uint16_t OffsetScaledLogVarinace = 0;  // "offset_scaled_log_varinace", spelled so

  nlohmann::ordered_json ToJSON() const;
};

using UnicastMasterList = std::shared_ptr<const std::vector<UnicastMaster>>;
using TimeSourceStatusList = std::shared_ptr<const std::vector<TimeSourceLogEntry>>;

void SetHTTPUMT(std::vector<UnicastMaster> masters);
// Empty list until something is stored.
UnicastMasterList GetHTTPUMT();
void SetHTTPTimeSourcesStatus(std::vector<TimeSourceLogEntry> sources);
TimeSourceStatusList GetHTTPTimeSourcesStatus();

}  // namespace velkarin::core
